/*
 * Checks when CodexMonitoringSchedule hands out each of its four jobs. A scenario is a list of
 * timed steps run in order against one schedule: a Take step asks what is due and compares the
 * answer, while the other steps make a request or record a sync and so shift what later Take steps
 * get. takeDue and recordDirectorySync are handed their time, so nothing waits on a real clock.
 */
#include "catalogs/codex_monitoring_schedule.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmoran::catalogs {
namespace {

// Far enough from zero that the step at -3600 still gives an ordinary time.
constexpr Instant kStart = Instant::fromMillis(1'765'000'000'000);

// One step of a scenario at `at` seconds from the start.
struct Step {
  enum Kind { Take, TakeWithCandidates, Request, RequestImmediate, RecordFull, RecordIncremental } kind;
  double at;
  CodexMonitoringCycleDue want{};  // for the two Take kinds: local, refresh, full, inspect
};

constexpr CodexMonitoringCycleDue kNone{false, false, false, false};
constexpr CodexMonitoringCycleDue kLocal{true, false, false, false};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// Waits run from a job's own last stamp. In the full-sync scenario the incremental sync at 300
// doesn't move the full one's stamp, so at 1800 the 1800 s since time 0 are up and the refresh is
// full again. In the clock scenario the time since the stamp is negative at -3600, so the check
// and the refresh wait; the inspection was never stamped, for lack of candidates, and goes out.
// The other stamps stay at 0, so the check returns at 30 and not at 29.
const Scenario kScenarios[] = {
    {"a fresh schedule hands out everything but an inspection without candidates",
     {{Step::Take, 0, {true, true, true, false}}}},
    {"a fresh schedule with candidates inspects",
     {{Step::TakeWithCandidates, 0, {true, true, true, true}}}},
    {"29.9 s later nothing is due, exactly 30 s later the check and the inspection are",
     {{Step::TakeWithCandidates, 0, {true, true, true, true}},
      {Step::TakeWithCandidates, 29.9, kNone},
      {Step::TakeWithCandidates, 30, {true, false, false, true}}}},
    {"candidates appearing later are inspected at once",
     {{Step::Take, 0, {true, true, true, false}}, {Step::TakeWithCandidates, 10, {false, false, false, true}}}},
    {"a spaced request waits for 30 s after the last refresh",
     {{Step::Take, 0, {true, true, true, false}},
      {Step::Request, 10},
      {Step::Take, 20, kNone},
      {Step::Take, 30, {true, true, true, false}},
      {Step::Take, 60, kLocal}}},
    {"an immediate request is served by the next call",
     {{Step::Take, 0, {true, true, true, false}}, {Step::RequestImmediate, 1}, {Step::Take, 2, {false, true, true, false}}}},
    {"a later spaced request keeps an immediate one",
     {{Step::Take, 0, {true, true, true, false}},
      {Step::RequestImmediate, 1},
      {Step::Request, 1},
      {Step::Take, 2, {false, true, true, false}}}},
    {"the 300 s refresh clears a pending request",
     {{Step::Take, 0, {true, true, true, false}},
      {Step::Take, 290, kLocal},
      {Step::Request, 295},
      {Step::Take, 300, {false, true, true, false}},
      {Step::Take, 320, kLocal}}},
    {"after a recorded full sync refreshes are incremental for 1800 s",
     {{Step::Take, 0, {true, true, true, false}},
      {Step::RecordFull, 0},
      {Step::Take, 300, {true, true, false, false}},
      {Step::RecordIncremental, 300},
      {Step::Take, 1500, {true, true, false, false}},
      {Step::Take, 1800, {true, true, true, false}}}},
    {"without a recorded sync every refresh is full",
     {{Step::Take, 0, {true, true, true, false}}, {Step::Take, 300, {true, true, true, false}}}},
    {"a clock set back an hour makes stamped jobs wait",
     {{Step::Take, 0, {true, true, true, false}},
      {Step::TakeWithCandidates, -3600, {false, false, false, true}},
      {Step::Take, 29, kNone},
      {Step::Take, 30, kLocal}}},
};

TEST(CodexMonitoringScheduleTest, HandsOutJobsOnTheirSpacing) {
  for (const auto& scenario : kScenarios) {
    SCOPED_TRACE(scenario.name);
    // One schedule serves the whole scenario; a new one per step would lose the stamps and
    // requests.
    CodexMonitoringSchedule schedule;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      const Instant at = kStart.plusSeconds(step.at);
      switch (step.kind) {
        case Step::Take:
        case Step::TakeWithCandidates: {
          const auto due = schedule.takeDue(at, step.kind == Step::TakeWithCandidates);
          EXPECT_EQ(due.checkLocalFiles, step.want.checkLocalFiles);
          EXPECT_EQ(due.refreshDirectory, step.want.refreshDirectory);
          EXPECT_EQ(due.fullDirectorySync, step.want.fullDirectorySync);
          EXPECT_EQ(due.inspectRetries, step.want.inspectRetries);
          // Serving a refresh uses up both kinds of request. The table alone would miss one left
          // over after the 300 s refresh: the next Take, at 320, comes only 20 s later, too early
          // for a spaced request anyway.
          if (due.refreshDirectory) {
            EXPECT_FALSE(schedule.refreshRequested);
            EXPECT_FALSE(schedule.immediateDirectoryRefreshRequested);
          }
          break;
        }
        case Step::Request:
        case Step::RequestImmediate:
          schedule.requestDirectoryRefresh(step.kind == Step::RequestImmediate);
          EXPECT_TRUE(schedule.refreshRequested);
          break;
        case Step::RecordFull:
        case Step::RecordIncremental:
          schedule.recordDirectorySync(at, step.kind == Step::RecordFull);
          // Either kind of sync moves this stamp, so it doesn't tell when a full one is due.
          EXPECT_EQ(schedule.lastSuccessfulDirectorySyncAt, at);
          break;
      }
    }
  }
}

// No takeDue comes between the two requests, so the flag is checked directly and not through what
// is handed out.
TEST(CodexMonitoringScheduleTest, KeepsAnImmediateRequestAcrossASpacedOne) {
  CodexMonitoringSchedule schedule;
  schedule.requestDirectoryRefresh(true);
  schedule.requestDirectoryRefresh(false);
  EXPECT_TRUE(schedule.immediateDirectoryRefreshRequested);
}

}  // namespace
}  // namespace velmoran::catalogs
