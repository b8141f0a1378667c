/*
 * Converts failure counts to and from JSON and sums them up, in total or as one sentence for a
 * provider.
 */
#include "intake/helper_failure_summary.h"

#include <nlohmann/json.hpp>

namespace velmoran::intake {

nlohmann::json HelperFailureSummary::Entry::toJson() const {
  return nlohmann::json{{"provider", provider}, {"code", code}, {"count", count}};
}

std::optional<HelperFailureSummary::Entry> HelperFailureSummary::Entry::fromJson(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto provider = value.find("provider");
  const auto code = value.find("code");
  const auto count = value.find("count");
  if (provider == value.end() || !provider->is_string() || code == value.end() || !code->is_string() ||
      count == value.end() || !count->is_number_integer()) {
    return std::nullopt;
  }
  // Refused before get() converts it: an unsigned count above INT64_MAX does not fit the signed
  // field.
  if (count->is_number_unsigned() && count->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return Entry{provider->get<std::string>(), code->get<std::string>(), count->get<std::int64_t>()};
}

std::int64_t HelperFailureSummary::totalCount() const {
  std::int64_t total = 0;
  for (const auto& entry : entries) total += entry.count;
  return total;
}

std::optional<std::string> HelperFailureSummary::statusText(std::string_view provider) const {
  std::int64_t total = 0;
  std::string reasons;
  // Builds the sum and the reason list in one pass: codes a with 1 and b with 2 give 3 and "a 1
  // 次、b 2 次", in entry order.
  for (const auto& entry : entries) {
    if (entry.provider != provider) continue;
    total += entry.count;
    if (!reasons.empty()) reasons += "、";
    reasons += entry.code + " " + std::to_string(entry.count) + " 次";
  }
  // Empty exactly when no entry matched, since a match adds text even with a count of 0.
  if (reasons.empty()) return std::nullopt;
  return "最近 24 小时有 " + std::to_string(total) + " 次事件未送达（原因：" + reasons + "）";
}

}  // namespace velmoran::intake
