#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmoran::intake {

// How many hook events of the last 24 hours the helper failed to deliver,
// per provider and failure code, as read from the helper failure log. A
// plain value; the application refreshes it periodically and shows one
// sentence per tool. Any thread.
struct HelperFailureSummary {
  struct Entry {
    std::string provider;
    std::string code;
    std::int64_t count = 0;

    // {"code":…,"count":…,"provider":…} for the diagnostics export.
    nlohmann::json toJson() const;
    // All three keys are required, with those JSON types.
    static std::optional<Entry> fromJson(const nlohmann::json& value);

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Ordered by provider, then by code, both in byte order.
  std::vector<Entry> entries;

  static HelperFailureSummary empty() { return {}; }

  std::int64_t totalCount() const;
  // "最近 24 小时有 3 次事件未送达（原因：projection_failed 1 次、socket_unavailable:61 2 次）",
  // or none when the provider has no entries.
  std::optional<std::string> statusText(std::string_view provider) const;

  friend bool operator==(const HelperFailureSummary&, const HelperFailureSummary&) = default;
};

}  // namespace velmoran::intake
