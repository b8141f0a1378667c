/*
 * Moves a manual scheduler through simulated hours and checks when a finished or idle card leaves
 * the list, when it returns and which notice appears. The live tests hand whole session lists to
 * restore, advance the time, then read the shown roots, the selection and the notice; the demo
 * tests start a scenario instead. Store and scheduler share one clock, so an expected time is the
 * start plus whatever was advanced or slept. Without a changed setting, a finished root is due one
 * hour after its end. The later tests separate time that ran from time asleep and from jumps of
 * the wall clock.
 */
#include <gtest/gtest.h>

#include "state/app_state.h"
#include "state_test_support.h"

namespace velmoran::state {
namespace {

using namespace testing;
using ledger::AgentSession;
using S = ledger::AgentSessionState;

// Looks only at the roots the store shows now, so false means hidden or never restored alike. The
// id carries the source as a prefix: session "done" of "codex" is found as "codex:done".
bool listed(const AppState& store, const std::string& id) {
  for (const auto& root : store.live().rootSessions()) {
    if (root.id() == id) return true;
  }
  return false;
}

// Members are built in the order written: the scheduler needs tenOClock, and the store needs the
// scheduler and the defaults. Keep that order, which also makes the store go first at teardown.
class RetentionTest : public ::testing::Test {
 protected:
  // 10:00:00 UTC on 2025-03-01.
  const Instant tenOClock = Instant::fromMillis(1'740'823'200'000);
  // Each test begins at 10:00:00, so advance(3600) means 11:00:00.
  velmoran::testing::ManualScheduler scheduler{tenOClock};
  MemoryUserDefaults defaults;
  AppState store{scheduler, defaults};

  // Despite the name, this also builds working sessions, for which the time is just the last
  // activity. For a finished one it is the moment the retention counts from, except for the stale
  // case tested below. A parent id makes the session a sub-agent of that root.
  AgentSession endedAt(std::string id, S state, Instant at, std::optional<std::string> parent = std::nullopt) {
    auto session = sessionFor("codex", std::move(id), state, std::move(parent));
    session.lastActivityAt = at;
    return session;
  }
};

TEST_F(RetentionTest, AFinishedRootIsHiddenExactlyAtItsDueTime) {
  store.live().restore({endedAt("done", S::Completed, tenOClock), endedAt("busy", S::Working, tenOClock)});
  // The first root in the list gets the selection. The notice checked at the end depends on the
  // hidden card being the selected one, so the test stops here if it is not.
  ASSERT_EQ(store.live().selectedID().get(), "codex:done");
  // 59 * 60 + 59 is 3599 seconds, one short of the hour, which pins the due time to the exact
  // second together with the next advance.
  scheduler.advance(59 * 60 + 59);  // 10:59:59
  EXPECT_TRUE(listed(store, "codex:done"));
  EXPECT_TRUE(store.isTaskVisible().get());
  EXPECT_FALSE(store.notice().get());
  scheduler.advance(1);  // 11:00:00
  EXPECT_FALSE(listed(store, "codex:done"));
  EXPECT_TRUE(store.live().autoHiddenIDs().get().contains("codex:done"));
  // The selected card was the one hidden: the next root takes its place, with a notice.
  EXPECT_EQ(store.live().selectedID().get(), "codex:busy");
  EXPECT_EQ(store.task().get().title, "title of busy");
  EXPECT_EQ(store.notice().get(), "终止任务超过保留时间，已收起卡片");
}

// Same two sessions as the test before, but with the working one first, so it holds the selection.
// The finished card then goes without disturbing what the user sees, and no notice is due.
TEST_F(RetentionTest, HidingAnotherCardShowsNoNotice) {
  store.live().restore({endedAt("busy", S::Working, tenOClock), endedAt("done", S::Completed, tenOClock)});
  scheduler.advance(3600);
  EXPECT_FALSE(listed(store, "codex:done"));
  EXPECT_FALSE(store.notice().get());
}

// Three different reasons keep a finished root: a pin, a sub-agent that still works, and the
// Failed state. Their ends all lie at 10:00, so each would otherwise be due at 11:00.
TEST_F(RetentionTest, RootsThatMustStayAreNeverHidden) {
  auto pinned = endedAt("pinned", S::Completed, tenOClock);
  pinned.isPinned = true;
  store.live().restore({endedAt("busy", S::Working, tenOClock), pinned,
                             endedAt("parent", S::Completed, tenOClock),
                             endedAt("child", S::Working, tenOClock, "parent"),
                             endedAt("failed", S::Failed, tenOClock)});
  scheduler.advance(24 * 3600);
  EXPECT_TRUE(listed(store, "codex:pinned"));
  EXPECT_TRUE(listed(store, "codex:parent"));
  EXPECT_TRUE(listed(store, "codex:failed"));
  // An empty set also covers the working root, which the three checks above leave out.
  EXPECT_TRUE(store.live().autoHiddenIDs().get().empty());
}

// The parent ends at 10:00 and its sub-agent at 10:10, so the later end gives a due time of
// 11:10:00. Advancing 3600 + 599 seconds stops at 11:09:59.
TEST_F(RetentionTest, TheCountStartsAtTheLatestEndAmongParentAndSubAgents) {
  const Instant childEnd = tenOClock.plusSeconds(600);
  store.live().restore({endedAt("busy", S::Working, tenOClock), endedAt("parent", S::Completed, tenOClock),
                             endedAt("child", S::Completed, childEnd, "parent")});
  scheduler.advance(3600 + 599);
  EXPECT_TRUE(listed(store, "codex:parent"));
  scheduler.advance(1);
  EXPECT_FALSE(listed(store, "codex:parent"));
}

TEST_F(RetentionTest, ANewerRevisionBringsAHiddenRootBackAndRestartsTheCount) {
  store.live().restore({endedAt("busy", S::Working, tenOClock), endedAt("done", S::Completed, tenOClock)});
  scheduler.advance(3600);
  ASSERT_FALSE(listed(store, "codex:done"));
  // Same revision again: keeps the first date, stays hidden.
  store.live().restore({endedAt("busy", S::Working, tenOClock), endedAt("done", S::Completed, tenOClock)});
  EXPECT_FALSE(listed(store, "codex:done"));
  // The clock stands at 11:00:00 here, so the rerun is due at 12:00:00 and not at once, as it
  // would be if the first end still counted.
  auto rerun = endedAt("done", S::Completed, scheduler.clock().now());
  rerun.revision = 2;
  store.live().restore({endedAt("busy", S::Working, tenOClock), rerun});
  EXPECT_TRUE(listed(store, "codex:done"));
  EXPECT_EQ(store.live().terminalDates().get().at("codex:done"), scheduler.clock().now());
  scheduler.advance(3600);
  EXPECT_FALSE(listed(store, "codex:done"));
}

// A working sub-agent holds its finished root. Once it ends at 10:30 the root counts from the
// later of 10:00 and 10:30, which makes it due at 11:30.
TEST_F(RetentionTest, ASubAgentThatChangesLaterMovesItsRootsDueTime) {
  // Only the sub-agent's record changes; its root is planned again all the same.
  store.live().restore({endedAt("busy", S::Working, tenOClock), endedAt("parent", S::Completed, tenOClock),
                             endedAt("child", S::Working, tenOClock, "parent")});
  scheduler.advance(30 * 60);  // 10:30
  auto finished = endedAt("child", S::Completed, scheduler.clock().now(), "parent");
  finished.revision = 2;
  store.live().restore({endedAt("busy", S::Working, tenOClock), endedAt("parent", S::Completed, tenOClock),
                             finished});
  scheduler.advance(30 * 60);  // 11:00, an hour after the parent ended
  EXPECT_TRUE(listed(store, "codex:parent"));
  scheduler.advance(30 * 60);  // 11:30, an hour after the sub-agent ended
  EXPECT_FALSE(listed(store, "codex:parent"));
}

TEST_F(RetentionTest, ASubAgentThatLeavesTheListLetsItsRootGo) {
  store.live().restore({endedAt("busy", S::Working, tenOClock), endedAt("parent", S::Completed, tenOClock),
                             endedAt("child", S::Working, tenOClock, "parent")});
  scheduler.advance(2 * 3600);
  ASSERT_TRUE(listed(store, "codex:parent"));
  // restore replaces the whole list, so leaving the child out removes it. Only the parent's own
  // end at 10:00 counts then, and the root goes inside this call, with no further advance of the
  // scheduler.
  store.live().restore({endedAt("busy", S::Working, tenOClock), endedAt("parent", S::Completed, tenOClock)});
  EXPECT_FALSE(listed(store, "codex:parent")) << "due since 11:00";
}

TEST_F(RetentionTest, EventsOfOtherSessionsLeaveADueRootToItsTime) {
  store.live().restore({endedAt("busy", S::Working, tenOClock), endedAt("done", S::Completed, tenOClock)});
  scheduler.advance(59 * 60);
  // The events arrive at 10:59, one minute before the due time. They must neither hide the
  // finished root early nor push its hour back.
  for (int i = 0; i < 3; ++i) {
    store.live().observeEvent(eventFor("codex", "busy", ledger::AgentEventType::ToolStarted, {{"tool_name", "Bash"}}));
  }
  EXPECT_TRUE(listed(store, "codex:done"));
  scheduler.advance(60);
  EXPECT_FALSE(listed(store, "codex:done"));
}

TEST_F(RetentionTest, ASessionThatWorksAgainLosesItsTerminalDate) {
  store.live().restore({endedAt("done", S::Completed, tenOClock)});
  ASSERT_TRUE(store.live().terminalDates().get().contains("codex:done"));
  // Revision and activity time are the same as before; the change to Working alone is enough to
  // erase the date.
  store.live().restore({endedAt("done", S::Working, tenOClock)});
  EXPECT_FALSE(store.live().terminalDates().get().contains("codex:done"));
}

// The end of the old session at 08:00 made it due at 09:00, so the restore at 10:00 already leaves
// it out. The stale one has the same activity time, yet its terminal date becomes the current
// time, 10:00, which gives it a full hour on the list.
TEST_F(RetentionTest, AnOldFinishedSessionIsDueAtOnceAndAStaleOneCountsFromNow) {
  auto old = endedAt("old", S::Completed, tenOClock.plusSeconds(-2 * 3600));
  auto stale = endedAt("stale", S::Closed, tenOClock.plusSeconds(-2 * 3600));
  stale.errorCode = "stale_no_activity";
  store.live().restore({endedAt("busy", S::Working, tenOClock), old, stale});
  EXPECT_FALSE(listed(store, "codex:old"));
  EXPECT_TRUE(listed(store, "codex:stale"));
  EXPECT_EQ(store.live().terminalDates().get().at("codex:stale"), tenOClock);
}

TEST_F(RetentionTest, SwitchingAutoHideOffBringsCardsBackAndOnHidesWhatIsDue) {
  store.live().restore({endedAt("busy", S::Working, tenOClock), endedAt("done", S::Completed, tenOClock)});
  scheduler.advance(3600);
  ASSERT_FALSE(listed(store, "codex:done"));
  // Turning the setting off undoes earlier hiding and stops further hiding, but the end at 10:00
  // still counts. Turning it on again at 14:00 therefore hides the card in the same call.
  store.live().setAutoHideCompleted(false);
  EXPECT_TRUE(listed(store, "codex:done"));
  scheduler.advance(3 * 3600);
  EXPECT_TRUE(listed(store, "codex:done"));
  store.live().setAutoHideCompleted(true);
  EXPECT_FALSE(listed(store, "codex:done"));
}

// The restore plans for 11:00:00 and the shorter retention moves that to 10:01:00, so the new
// setting has to replace a wait already running.
TEST_F(RetentionTest, ShorterRetentionRearmsTheTimer) {
  store.live().restore({endedAt("busy", S::Working, tenOClock), endedAt("done", S::Completed, tenOClock)});
  store.live().setCompletedRetentionMinutes(0.2);  // clamped to one minute
  EXPECT_EQ(store.preferences().settings().completedRetentionMinutes.get(), 1);
  scheduler.advance(59);
  EXPECT_TRUE(listed(store, "codex:done"));
  scheduler.advance(1);
  EXPECT_FALSE(listed(store, "codex:done"));
  // NaN compares false with both bounds, so an ordinary clamp would let it through. The setting
  // takes 60 instead.
  store.live().setCompletedRetentionMinutes(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(store.preferences().settings().completedRetentionMinutes.get(), 60);
}

TEST_F(RetentionTest, NoLiveRootLeftCancelsTheTimer) {
  store.live().restore({endedAt("done", S::Completed, tenOClock)});
  // Compared as a difference, because the scheduler may hold other work besides the retention
  // timer.
  const auto pendingWithTimer = scheduler.pendingCount();
  store.live().restore({});
  EXPECT_EQ(scheduler.pendingCount(), pendingWithTimer - 1);
  EXPECT_TRUE(store.live().autoHiddenIDs().get().empty());
}

TEST_F(RetentionTest, DemoCardIsHiddenAfterItsOwnRetention) {
  // The setting is made through the live part but also governs the demo card: two minutes, so it
  // is still there after 119 seconds and gone after 120.
  store.live().setCompletedRetentionMinutes(2);
  for (int step = 0; step < 4; ++step) store.demo().advanceSimulation();
  // Four steps must have brought the simulation to Completed, or the two minutes would not be
  // counting.
  ASSERT_EQ(store.task().get().status, TaskStatus::Completed);
  scheduler.advance(119);
  EXPECT_TRUE(store.isTaskVisible().get());
  scheduler.advance(1);
  EXPECT_FALSE(store.isTaskVisible().get());
  EXPECT_EQ(store.notice().get(), "终止任务超过保留时间，已在模拟中收起");
}

// A null notice in the table means that retention says nothing and the message from starting the
// scenario is still there after 15 minutes.
TEST_F(RetentionTest, DemoCardRules) {
  struct Case {
    const char* name;
    SimulationScenario scenario;
    bool hideWhenIdle;
    bool hidden;
    const char* notice;
  };
  const Case cases[] = {
      {"idle card with idle hiding on", SimulationScenario::Idle, true, true, "空闲任务超过保留时间，已在模拟中收起"},
      {"idle card with idle hiding off", SimulationScenario::Idle, false, false, nullptr},
      {"failed card", SimulationScenario::Failure, true, false, nullptr},
      {"card waiting for an answer", SimulationScenario::Question, true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own clock and store, so no timer or selection carries over. The defaults
    // object is shared, which is why each case sets both idle settings itself.
    velmoran::testing::ManualScheduler clock{tenOClock};
    AppState demo{clock, defaults};
    demo.live().setIdleRetentionMinutes(15);
    demo.live().setHideIslandWhenIdle(c.hideWhenIdle);
    demo.demo().setSelectedScenario(c.scenario);
    demo.demo().startScenario();
    clock.advance(15 * 60);
    EXPECT_EQ(!demo.isTaskVisible().get(), c.hidden);
    // Without a retention notice the start message stays.
    EXPECT_EQ(demo.notice().get(),
              c.notice ? c.notice : "已切换到“" + std::string(SimulationScenarioInfo::rawValue(c.scenario)) + "”场景");
  }
}

// Ten minutes of an idle card are followed by a scenario that works. The count begun for the idle
// card must not take away the one that replaced it.
TEST_F(RetentionTest, ADemoCardThatChangedWhileTheTimerSleptStays) {
  store.live().setHideIslandWhenIdle(true);
  store.demo().setSelectedScenario(SimulationScenario::Idle);
  store.demo().startScenario();
  scheduler.advance(10 * 60);
  store.demo().setSelectedScenario(SimulationScenario::Normal);
  store.demo().startScenario();  // now working: re-armed to nothing
  scheduler.advance(10 * 60);
  EXPECT_TRUE(store.isTaskVisible().get());
}

TEST_F(RetentionTest, TimeAsleepCountsTowardsRetentionToTheSecond) {
  store.live().restore({endedAt("done", S::Completed, tenOClock), endedAt("busy", S::Working, tenOClock)});
  scheduler.advance(20 * 60);
  // suspend moves the clock on without running scheduled work. Here 20 minutes awake, 30 asleep
  // and 9:59 awake make 59:59, while a timer that counted only waking time would be half an hour
  // late.
  scheduler.fakeClock().suspend(30 * 60);  // wakes at 10:50:00
  scheduler.advance(9 * 60 + 59);          // 10:59:59
  EXPECT_TRUE(listed(store, "codex:done"));
  scheduler.advance(1);  // 11:00:00
  EXPECT_FALSE(listed(store, "codex:done"));
}

TEST_F(RetentionTest, ACardDueWhileAsleepGoesSoonAfterWaking) {
  store.live().restore({endedAt("done", S::Completed, tenOClock), endedAt("busy", S::Working, tenOClock)});
  scheduler.advance(20 * 60);
  scheduler.fakeClock().suspend(2 * 3600);  // wakes at 12:20, long past 11:00
  EXPECT_TRUE(listed(store, "codex:done"));  // nothing ran while asleep
  // One slice after waking is enough to notice that 11:00 has passed; the card need not wait out
  // the 40 minutes that were left when sleep began.
  scheduler.advance(ContinuousTimer::kSliceSeconds);
  EXPECT_FALSE(listed(store, "codex:done"));
  EXPECT_EQ(store.notice().get(), "终止任务超过保留时间，已收起卡片");
}

// The first card is due at 11:00 and the second, ending at 10:30, at 11:30. The clock wakes at
// 11:10, so hiding the overdue card must also plan for the next one.
TEST_F(RetentionTest, TheTimerChainsFromOneDueCardToTheNextAcrossASuspend) {
  store.live().restore({endedAt("busy", S::Working, tenOClock), endedAt("first", S::Completed, tenOClock),
                             endedAt("second", S::Cancelled, tenOClock.plusSeconds(30 * 60))});
  scheduler.advance(40 * 60);
  scheduler.fakeClock().suspend(30 * 60);  // asleep over the first card's 11:00
  scheduler.advance(ContinuousTimer::kSliceSeconds);
  EXPECT_FALSE(listed(store, "codex:first"));
  EXPECT_TRUE(listed(store, "codex:second"));
  // Counted from 11:10 with the slice already spent taken off. This needs kSliceSeconds to stay
  // below 20 minutes, or the step would be negative.
  scheduler.advance(20 * 60 - ContinuousTimer::kSliceSeconds - 1);  // 11:29:59
  EXPECT_TRUE(listed(store, "codex:second"));
  scheduler.advance(1);  // 11:30:00
  EXPECT_FALSE(listed(store, "codex:second"));
  EXPECT_TRUE(listed(store, "codex:busy"));
}

// The due time is a wall clock time, 11:00:00, and not a fixed wait. After the jump to 09:30 it
// takes another 90 minutes to reach it, two hours of running time in all.
TEST_F(RetentionTest, AWallClockSetBackDelaysHidingToTheNewDueTime) {
  store.live().restore({endedAt("done", S::Completed, tenOClock), endedAt("busy", S::Working, tenOClock)});
  scheduler.advance(30 * 60);
  scheduler.fakeClock().jumpWall(-3600);  // 10:30 becomes 09:30
  scheduler.advance(30 * 60);             // the timer fires at 10:00 wall time: not due yet
  EXPECT_TRUE(listed(store, "codex:done"));
  scheduler.advance(59 * 60 + 59);  // 10:59:59
  EXPECT_TRUE(listed(store, "codex:done"));
  scheduler.advance(1);  // 11:00:00
  EXPECT_FALSE(listed(store, "codex:done"));
}

TEST_F(RetentionTest, TheDemoTimerCountsTimeAsleep) {
  store.live().setHideIslandWhenIdle(true);
  store.live().setIdleRetentionMinutes(15);
  store.demo().setSelectedScenario(SimulationScenario::Idle);
  store.demo().startScenario();
  // 5 minutes awake, 9 asleep and 59 seconds awake make 14:59, one second short of the idle
  // retention of 15 minutes.
  scheduler.advance(5 * 60);
  scheduler.fakeClock().suspend(9 * 60);
  scheduler.advance(59);
  EXPECT_TRUE(store.isTaskVisible().get());
  scheduler.advance(1);
  EXPECT_FALSE(store.isTaskVisible().get());
  EXPECT_EQ(store.notice().get(), "空闲任务超过保留时间，已在模拟中收起");
}

}  // namespace
}  // namespace velmoran::state
