/*
 * Checks the conversion between instants, kept as signed milliseconds since 1970, and ISO 8601
 * text, along with the arithmetic on instants. Formatting gives one fixed form in UTC, while
 * parsing takes several and returns an empty optional for anything else. The round trip ties the
 * two together.
 */
#include "platform/iso8601.h"

#include <gtest/gtest.h>

namespace velmoran {
namespace {

TEST(Iso8601Test, FormatsUtcWithMilliseconds) {
  EXPECT_EQ(Iso8601::format(Instant::fromMillis(1740816930250)), "2025-03-01T08:15:30.250Z");
  EXPECT_EQ(Iso8601::format(Instant::fromMillis(0)), "1970-01-01T00:00:00.000Z");
  // One millisecond before the epoch must round down to the previous second with 999 ms; C++
  // integer division alone would give second 0 and a remainder of -1.
  EXPECT_EQ(Iso8601::format(Instant::fromMillis(-1)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Iso8601::format(Instant::fromMillis(951782400000)), "2000-02-29T00:00:00.000Z");
}

TEST(Iso8601Test, ParsesTheInternetForms) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> millis;
  };
  // An offset is subtracted to reach UTC: 16:15:30+08:00 and 03:15:30-0500 are both 08:15:30Z. A
  // fraction is read by place, so .2 is 200 ms.
  const Case kCases[] = {
      {"2025-03-01T08:15:30.250Z", 1740816930250},
      {"2025-03-01T08:15:30Z", 1740816930000},
      {"2025-03-01T16:15:30.250+08:00", 1740816930250},
      {"2025-03-01T03:15:30-0500", 1740816930000},
      {"2025-03-01T08:15:30.2Z", 1740816930200},
      {"2025-03-01T08:15:30.123456789Z", 1740816930123},  // finer than ms is truncated
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2025-03-01 08:15:30", std::nullopt},  // blank instead of T, no zone
      {"2025-03-01T08:15:30", std::nullopt},  // zone required
      {"2025-03-01T08:15:30.Z", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},  // not a leap year
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T08:15:30Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto parsed = Iso8601::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.millis.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->millis, *c.millis);
    }
  }
}

TEST(Iso8601Test, RoundTripKeepsTheMillisecond) {
  // Small values such as 1 show whether the fraction keeps its leading zeros (.001), and the
  // negative one lies before 1970.
  for (std::int64_t ms : {0LL, 1LL, 999LL, 1740816930001LL, -62135596800000LL, 253402300799999LL}) {
    SCOPED_TRACE(ms);
    const auto back = Iso8601::parse(Iso8601::format(Instant::fromMillis(ms)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->millis, ms);
  }
}

TEST(InstantTest, ConvertsSecondsAndReferenceSeconds) {
  EXPECT_EQ(Instant::fromSeconds(1740816930.25)->millis, 1740816930250);
  EXPECT_EQ(Instant::fromReferenceSeconds(0)->millis, Instant::kReferenceOffsetMillis);
  // 1.5 seconds here puts the reference point at 978307200000 ms.
  EXPECT_DOUBLE_EQ(Instant::fromMillis(978307201500).referenceSeconds(), 1.5);
  EXPECT_FALSE(Instant::fromSeconds(std::numeric_limits<double>::infinity()).has_value());
  // Neither value fits in 64-bit milliseconds, and casting such a double would be undefined, so
  // the result is empty.
  EXPECT_FALSE(Instant::fromSeconds(1e300).has_value());
  EXPECT_EQ(Instant::fromMillis(1000).plusSeconds(4.9).millis, 5900);
  // Adding, unlike converting, has no way to fail: it stops at the largest value.
  EXPECT_EQ(Instant::fromMillis(0).plusSeconds(1e300).millis, std::numeric_limits<std::int64_t>::max());
  EXPECT_DOUBLE_EQ(Instant::fromMillis(5000).secondsSince(Instant::fromMillis(9000)), -4.0);
}

}  // namespace
}  // namespace velmoran
