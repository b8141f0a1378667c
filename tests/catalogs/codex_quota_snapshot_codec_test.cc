/*
 * Feeds literal response bytes to the codec and compares the whole snapshot it returns, then
 * checks the window names it shows and stores. Used percentages go in and remaining ones come out,
 * with reset times turned from seconds into millisecond instants. A response without a usable
 * window gives no snapshot, while a senseless duration or reset time that still parses is merely
 * left out.
 */
#include "catalogs/codex_quota_snapshot_codec.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmoran::catalogs {
namespace {

using Codec = CodexQuotaSnapshotCodec;

// Splices `result` in unescaped, so it must itself be JSON text: "[]" gives {"id":1,"result":[]}.
std::string response(const std::string& result) { return R"({"id":1,"result":)" + result + "}"; }

TEST(CodexQuotaSnapshotCodecTest, ParsesWindows) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<CodexQuotaSnapshot> want;
  };
  // Snapshot values run primary percent, secondary percent, the two durations, then the two reset
  // times. Remaining is 100 minus used, with the fraction going to the remainder: 12.7 used leaves
  // 88, not 87. Results stay within 0 to 100, so 130 used gives 0 and -5 gives 100. A window
  // without usedPercent counts as missing, which is why the primary duration of 300 is dropped in
  // the secondary-only case.
  const std::vector<Case> kCases = {
      {"both windows",
       response(R"({"rateLimits":{"primary":{"usedPercent":12.7,"windowDurationMins":300,"resetsAt":1740816930.25},)"
                R"("secondary":{"usedPercent":40,"windowDurationMins":10080,"resetsAt":1741000000}}})"),
       CodexQuotaSnapshot{88, 60, 300, 10080, Instant::fromMillis(1740816930250), Instant::fromMillis(1741000000000)}},
      {"clamped above and below",
       response(R"({"rateLimits":{"primary":{"usedPercent":130},"secondary":{"usedPercent":-5}}})"),
       CodexQuotaSnapshot{0, 100, {}, {}, {}, {}}},
      {"huge and tiny used percents do not overflow",
       response(R"({"rateLimits":{"primary":{"usedPercent":-9223372036854775808},)"
                R"("secondary":{"usedPercent":1e300}}})"),
       CodexQuotaSnapshot{100, 0, {}, {}, {}, {}}},
      // The parser refuses such a number, so the whole response is unusable.
      {"numbers beyond double range",
       response(R"({"rateLimits":{"primary":{"usedPercent":-1e400,"windowDurationMins":1e400,"resetsAt":1e400},)"
                R"("secondary":{"usedPercent":1e400,"resetsAt":-1e400}}})"),
       std::nullopt},
      {"duration 0 and negative are absent; bad reset times are absent",
       response(R"({"rateLimits":{"primary":{"usedPercent":1,"windowDurationMins":0,"resetsAt":"1741000000"},)"
                R"("secondary":{"usedPercent":1,"windowDurationMins":-60,"resetsAt":1e300}}})"),
       CodexQuotaSnapshot{99, 99, {}, {}, {}, {}}},
      {"only a secondary window",
       response(R"({"rateLimits":{"primary":{"windowDurationMins":300},"secondary":{"usedPercent":10}}})"),
       CodexQuotaSnapshot{{}, 90, {}, {}, {}, {}}},
      {"the codex entry wins over rateLimits",
       response(R"({"rateLimitsByLimitId":{"codex":{"primary":{"usedPercent":20}}},)"
                R"("rateLimits":{"primary":{"usedPercent":70}}})"),
       CodexQuotaSnapshot{80, {}, {}, {}, {}, {}}},
      {"no codex entry: rateLimits",
       response(R"({"rateLimitsByLimitId":{"other":{"primary":{"usedPercent":20}}},)"
                R"("rateLimits":{"primary":{"usedPercent":70}}})"),
       CodexQuotaSnapshot{30, {}, {}, {}, {}, {}}},
      {"neither window", response(R"({"rateLimits":{"primary":null}})"), std::nullopt},
      {"no limits", response(R"({"other":{}})"), std::nullopt},
      {"result not an object", response("[]"), std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Codec::parseRateLimits(std::string_view(c.bytes)), c.want);
  }
}

TEST(CodexQuotaSnapshotCodecTest, SnapshotsDifferingOnlyInAResetInstantAreNotEqual) {
  CodexQuotaSnapshot a{50, 50, 300, 10080, Instant::fromMillis(1000), Instant::fromMillis(2000)};
  auto b = a;
  // Equality has to cover the last field too, down to one millisecond: 2000 against 2001.
  b.secondaryResetAt = Instant::fromMillis(2001);
  EXPECT_NE(a, b);
}

TEST(CodexQuotaSnapshotCodecTest, NamesWindows) {
  // The largest unit that divides evenly names the window: 2880 is 2 times 1440, so 2 days and not
  // 48 hours, while 90 is no whole hour and stays in minutes. Zero, negative and absent durations
  // share one generic label.
  const std::pair<std::optional<int>, std::string> kLabels[] = {
      {300, "5小时"}, {10080, "7天"}, {1440, "1天"}, {2880, "2天"}, {120, "2小时"},
      {90, "90分钟"}, {0, "周期"}, {-5, "周期"}, {std::nullopt, "周期"},
  };
  for (const auto& [minutes, label] : kLabels) EXPECT_EQ(Codec::displayWindowName(minutes), label);

  EXPECT_EQ(Codec::storedWindowName("primary", 300), "primary:300");
  EXPECT_EQ(Codec::storedWindowName("primary", std::nullopt), "primary:unknown");
  struct Stored {
    const char* name;
    std::optional<std::string> slot;
    std::optional<int> minutes;
  };
  // Slot and minutes are read separately, so a number too large for int loses the minutes but
  // keeps the slot. An empty piece before the colon is skipped, so ":300" yields 300 as both slot
  // and minutes.
  const Stored kStored[] = {
      {"secondary:10080", "secondary", 10080}, {"primary", "primary", std::nullopt},
      {"primary:", "primary", std::nullopt},   {"primary:unknown", "primary", std::nullopt},
      {"primary:-30", "primary", -30},         {"primary:+30", "primary", 30},
      {"", std::nullopt, std::nullopt},        {":300", "300", 300},
      {"primary:99999999999", "primary", std::nullopt},
  };
  for (const auto& s : kStored) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(Codec::storedWindowSlot(s.name), s.slot);
    EXPECT_EQ(Codec::storedWindowDurationMinutes(s.name), s.minutes);
  }
}

}  // namespace
}  // namespace velmoran::catalogs
