/*
 * Turns an app-server rate-limit response into a quota snapshot and converts window lengths to and
 * from text. The byte form of parseRateLimits parses within the default limits and hands over to
 * the JSON form, which picks one limits object and runs parseWindow on its two windows. Input of
 * the wrong shape yields none or an absent field. storedWindowName builds the ledger's name, which
 * storedWindowSlot and storedWindowDurationMinutes take apart again.
 */
#include "catalogs/codex_quota_snapshot_codec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/canonical_json.h"

namespace velmoran::catalogs {
namespace {

struct ParsedQuotaWindow {
  int remainingPercent = 0;
  std::optional<int> durationMinutes;
  std::optional<Instant> resetsAt;
};

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The integer part of a JSON number, cut toward zero and saturated at the
// int64 range (NaN is impossible in parsed JSON but counts as 0).
std::int64_t truncatedInteger(const nlohmann::json& number) {
  if (number.is_number_integer()) return number.get<std::int64_t>();
  if (number.is_number_unsigned()) {
    const auto value = number.get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(value);
  }
  const double value = std::trunc(number.get<double>());
  if (std::isnan(value)) return 0;
  // 2^63 is about 9.223e18, so cutting off at 9.2e18 keeps the cast below in range; casting a
  // double beyond int64 is undefined.
  if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// Only a numeric used percent is required. A bad duration or reset time leaves that field absent
// and keeps the window.
std::optional<ParsedQuotaWindow> parseWindow(const nlohmann::json* window) {
  if (!window || !window->is_object()) return std::nullopt;
  const auto* used = member(*window, "usedPercent");
  if (!used || !used->is_number()) return std::nullopt;
  ParsedQuotaWindow parsed;
  // Clamping the used percent first keeps 100 - u from overflowing.
  const std::int64_t u = std::clamp<std::int64_t>(truncatedInteger(*used), 0, 100);
  // A used percent of 12.7 is cut to 12 and leaves 88; 130 leaves 0 and -5 leaves 100.
  parsed.remainingPercent = static_cast<int>(100 - u);
  if (const auto* minutes = member(*window, "windowDurationMins"); minutes && minutes->is_number()) {
    const std::int64_t value = truncatedInteger(*minutes);
    // The range is tested before narrowing to int. A length of 0.5 has been cut to 0 and is
    // dropped.
    if (value >= 1 && value <= std::numeric_limits<int>::max()) parsed.durationMinutes = static_cast<int>(value);
  }
  if (const auto* resets = member(*window, "resetsAt"); resets && resets->is_number()) {
    parsed.resetsAt = Instant::fromSeconds(resets->get<double>());
  }
  return parsed;
}

}  // namespace

std::optional<CodexQuotaSnapshot> CodexQuotaSnapshotCodec::parseRateLimits(std::string_view responseBytes) {
  const auto parsed = CanonicalJson::parseBounded(responseBytes, CanonicalJson::kDefaultParseLimits);
  if (!parsed) return std::nullopt;
  return parseRateLimits(*parsed);
}

std::optional<CodexQuotaSnapshot> CodexQuotaSnapshotCodec::parseRateLimits(const nlohmann::json& response) {
  const auto* result = member(response, "result");
  if (!result || !result->is_object()) return std::nullopt;
  const nlohmann::json* limits = nullptr;
  if (const auto* byId = member(*result, "rateLimitsByLimitId"); byId && byId->is_object()) {
    // When this entry is an object it wins, even if neither of its windows can be read; rateLimits
    // is then not tried.
    if (const auto* codex = member(*byId, "codex"); codex && codex->is_object()) limits = codex;
  }
  if (!limits) {
    if (const auto* plain = member(*result, "rateLimits"); plain && plain->is_object()) limits = plain;
  }
  if (!limits) return std::nullopt;
  const auto primary = parseWindow(member(*limits, "primary"));
  const auto secondary = parseWindow(member(*limits, "secondary"));
  if (!primary && !secondary) return std::nullopt;
  CodexQuotaSnapshot snapshot;
  if (primary) {
    snapshot.primaryRemainingPercent = primary->remainingPercent;
    snapshot.primaryWindowDurationMinutes = primary->durationMinutes;
    snapshot.primaryResetAt = primary->resetsAt;
  }
  if (secondary) {
    snapshot.secondaryRemainingPercent = secondary->remainingPercent;
    snapshot.secondaryWindowDurationMinutes = secondary->durationMinutes;
    snapshot.secondaryResetAt = secondary->resetsAt;
  }
  return snapshot;
}

std::string CodexQuotaSnapshotCodec::displayWindowName(std::optional<int> minutes) {
  // Also keeps 0 away from the tests below, where 0 % 1440 == 0 would label it as zero days.
  if (!minutes || *minutes < 1) return "周期";
  const int m = *minutes;
  if (m == 300) return "5小时";
  if (m == 10080) return "7天";
  // Days go before hours because every multiple of 1440 is also one of 60: 2880 gives 2天, not
  // 48小时, while 90 divides by neither and gives 90分钟.
  if (m % 1440 == 0) return std::to_string(m / 1440) + "天";
  if (m % 60 == 0) return std::to_string(m / 60) + "小时";
  return std::to_string(m) + "分钟";
}

std::string CodexQuotaSnapshotCodec::storedWindowName(std::string_view slot, std::optional<int> durationMinutes) {
  return std::string(slot) + ":" + (durationMinutes ? std::to_string(*durationMinutes) : std::string("unknown"));
}

std::optional<std::string> CodexQuotaSnapshotCodec::storedWindowSlot(std::string_view name) {
  if (name == "primary" || name == "secondary") return std::string(name);
  // Split at the first ":" with empty pieces dropped: ":300" gives "300".
  while (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  return std::string(name.substr(0, name.find(':')));
}

// A name ending in ":unknown" gives none here, so a missing length survives the round trip through
// storedWindowName.
std::optional<int> CodexQuotaSnapshotCodec::storedWindowDurationMinutes(std::string_view name) {
  const auto colon = name.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(colon + 1);
  if (rest.empty()) return std::nullopt;
  // from_chars takes a minus sign but not a plus, so a plus is removed first.
  if (rest.front() == '+') rest.remove_prefix(1);
  int value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // The number must fill the whole rest: "300x" and a value beyond int both give none.
  if (error != std::errc() || end != rest.data() + rest.size() || rest.empty()) return std::nullopt;
  return value;
}

}  // namespace velmoran::catalogs
