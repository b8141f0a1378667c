/*
 * Covers the arithmetic of work intervals and the equality of apply results. Both interval tests
 * place times relative to a fixed instant and pass "now" in, so open intervals have a predictable
 * length.
 */
#include "ledger/ledger_records.h"

#include <gtest/gtest.h>

namespace velmoran::ledger {
namespace {

const Instant kNow = Instant::fromMillis(1'740'816'930'250);

Instant at(std::int64_t millisFromNow) { return Instant::fromMillis(kNow.millis + millisFromNow); }

TEST(WorkIntervalRecordTest, DurationCutsTheEndAtThePeriod) {
  struct Case {
    const char* name;
    std::int64_t start;
    std::optional<std::int64_t> end;
    std::int64_t periodEnd;
    std::int64_t want;
  };
  // The length runs from the start to the earlier of the end (now, if open) and the period end, in
  // whole seconds and never negative. An interval from -600 s to -60 s with a period end at -300 s
  // counts 300 s; one starting after the period end counts 0.
  const Case kCases[] = {
      {"open, started 90 s ago, period ends later", -90'000, std::nullopt, 3'600'000, 90},
      {"open, period ended 30 s ago", -90'000, std::nullopt, -30'000, 60},
      {"ended after the period end", -600'000, -60'000, -300'000, 300},
      {"ended before the period end", -600'000, -540'000, 0, 60},
      {"starts after the period end", 10'000, 20'000, 0, 0},
      {"0.9 s long", -900, 0, 0, 0},
      {"1.999 s long", -1'999, 0, 0, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WorkIntervalRecord record;
    record.startAt = at(c.start);
    if (c.end) record.endAt = at(*c.end);
    record.periodEnd = at(c.periodEnd);
    EXPECT_EQ(record.durationSeconds(kNow), c.want);
  }
}

TEST(WorkIntervalTimingTest, ElapsedIsMinutesAndSeconds) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> end;  // relative to the start
    std::int64_t at;                  // relative to the start
    const char* want;
  };
  // Minutes do not roll over into hours: 3,725 s is 62 × 60 + 5 and shows as "62:05". Fractions
  // are cut off, and an instant before the start gives zero.
  const Case kCases[] = {
      {"closed 3725 s, whatever the instant", 3'725'000, 10, "62:05"},
      {"closed 0.9 s", 900, 100'000, "00:00"},
      {"open 2 h 5 s", std::nullopt, 7'205'000, "120:05"},
      {"open, instant before the start", std::nullopt, -5'000, "00:00"},
      {"open 59.999 s", std::nullopt, 59'999, "00:59"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The interval starts at kNow, so offsets passed to at() are also offsets from the start.
    WorkIntervalTiming timing{kNow, std::nullopt};
    if (c.end) timing.end = at(*c.end);
    EXPECT_EQ(timing.elapsed(at(c.at)), c.want);
  }
}

TEST(EventApplyResultTest, EqualityComparesCaseAndSessions) {
  AgentSession session;
  session.provider = "codex";
  session.sessionID = "s1";
  AgentSession before = session;
  before.revision = 1;
  session.revision = 2;

  EXPECT_EQ(EventApplyResult::applied(session, before), EventApplyResult::applied(session, before));
  EXPECT_NE(EventApplyResult::applied(session, before), EventApplyResult::applied(session, std::nullopt));
  // Same session and no previous one on either side, so only the kind can tell these two apart.
  EXPECT_NE(EventApplyResult::applied(session, std::nullopt), EventApplyResult::stale(session));
  // Only the revision differs here, which is enough to make the results unequal.
  EXPECT_NE(EventApplyResult::stale(session), EventApplyResult::stale(before));
  EXPECT_EQ(EventApplyResult::duplicate(), EventApplyResult::duplicate());
  EXPECT_NE(EventApplyResult::duplicate(), EventApplyResult::stale(session));
}

}  // namespace
}  // namespace velmoran::ledger
