#pragma once

#include <optional>

#include "platform/instant.h"

namespace velmoran::catalogs {

// The Codex quota windows read from the app-server: the primary window (the
// five-hour quota) and the secondary one (the seven-day quota). At least one
// window is present; a missing window has all its fields absent. A value.
struct CodexQuotaSnapshot {
  std::optional<int> primaryRemainingPercent;    // 0 to 100
  std::optional<int> secondaryRemainingPercent;  // 0 to 100
  std::optional<int> primaryWindowDurationMinutes;    // at least 1
  std::optional<int> secondaryWindowDurationMinutes;  // at least 1
  std::optional<Instant> primaryResetAt;
  std::optional<Instant> secondaryResetAt;

  friend bool operator==(const CodexQuotaSnapshot&, const CodexQuotaSnapshot&) = default;
};

}  // namespace velmoran::catalogs
