#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "catalogs/codex_quota_snapshot.h"

namespace velmoran::catalogs {

// The Codex rate-limit response and the text forms of a quota window: the
// name under which the ledger stores a window ("primary:300",
// "secondary:unknown") and the label of a window length ("5小时", "7天").
// Pure; any thread.
struct CodexQuotaSnapshotCodec {
  // The "account/rateLimits/read" response; none when it is not an object
  // with a "result" object holding a primary or a secondary window.
  static std::optional<CodexQuotaSnapshot> parseRateLimits(const nlohmann::json& response);
  static std::optional<CodexQuotaSnapshot> parseRateLimits(std::string_view responseBytes);

  static std::string displayWindowName(std::optional<int> minutes);
  static std::string storedWindowName(std::string_view slot, std::optional<int> durationMinutes);
  // "primary" and "secondary" as they are (older stored names); otherwise
  // the text before the first ":"; none when that is empty.
  static std::optional<std::string> storedWindowSlot(std::string_view name);
  // The decimal number after the first ":" (a sign allowed); none otherwise.
  static std::optional<int> storedWindowDurationMinutes(std::string_view name);
};

}  // namespace velmoran::catalogs
