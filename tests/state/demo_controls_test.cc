/*
 * Drives the simulated task card of AppState with a manual clock, so that time moves when a test
 * advances it. A scenario is selected first and takes effect with startScenario, which sets up the
 * card and raises or clears a reminder. Auto-play steps a working card every three seconds until
 * it completes, is stopped, or gives way to live sessions. Live sessions also block starting a
 * scenario, resetting and turning demo mode on. The last tests check that the demo switch leaves
 * card and reminder alone and that a destroyed store leaves no timer behind.
 */
#include <gtest/gtest.h>

#include "state/companion_preferences.h"
#include "state/app_state.h"
#include "state_test_support.h"

namespace velmoran::state {
namespace {

using namespace testing;
using S = ledger::AgentSessionState;

// Declared last, the store is destroyed before the scheduler and defaults it uses. It starts with
// a working demo card at progress 0.48, which the auto-play tests count from.
class DemoControlsTest : public ::testing::Test {
 protected:
  velmoran::testing::ManualScheduler scheduler{Instant::fromMillis(1'740'823'200'000)};
  MemoryUserDefaults defaults;
  AppState store{scheduler, defaults};

  // The reminder switches as the settings window sets them.
  void setReminderSwitches(bool reminders, bool onComplete, bool onQuestion) {
    // apply writes a whole record, so capturing the current one first keeps the other settings as
    // they are.
    auto preferences = CompanionPreferences::capture(store);
    preferences.reminderEnabled = reminders;
    preferences.notifyOnComplete = onComplete;
    preferences.notifyOnQuestion = onQuestion;
    preferences.apply(store);
  }
  void goLive() { store.restoreLiveSessions({sessionFor("codex", "a", S::Working)}); }
};

TEST_F(DemoControlsTest, AutoPlayStepsEveryThreeSecondsUntilTheCardCompletes) {
  store.toggleAutoPlayback();
  EXPECT_TRUE(store.isAutoPlaying().get());
  EXPECT_EQ(store.notice().get(), "已开始自动推进本地模拟事件");
  // One millisecond short of the interval, so no step may have happened yet; the next 0.001 s
  // completes it.
  scheduler.advance(2.999);
  EXPECT_DOUBLE_EQ(store.task().get().progress, 0.48);
  scheduler.advance(0.001);
  // Each step adds 0.16 to the starting 0.48, and the sums are compared with a tolerance because
  // they round. The advance at the end of the third round is the fourth step: 0.96 + 0.16 would
  // pass 1, so the card completes.
  for (const double want : {0.64, 0.80, 0.96}) {
    SCOPED_TRACE(want);
    EXPECT_NEAR(store.task().get().progress, want, 1e-9);
    EXPECT_EQ(store.notice().get(), "模拟事件已推进");
    EXPECT_TRUE(store.isAutoPlaying().get());
    scheduler.advance(3);
  }
  // 12 s after the start.
  EXPECT_EQ(store.task().get().status, TaskStatus::Completed);
  EXPECT_EQ(store.notice().get(), "模拟任务已完成");
  ASSERT_TRUE(store.reminders().shown().get());
  EXPECT_EQ(store.reminders().shown().get()->kind, IslandReminderKind::Completion);
  EXPECT_EQ(store.reminders().shown().get()->title, "任务已完成");
  EXPECT_EQ(store.reminders().shown().get()->detail, store.task().get().title);
  EXPECT_FALSE(store.isAutoPlaying().get());
  const auto card = store.task().get();
  // Long enough for ten more steps if the timer were still running.
  scheduler.advance(30);
  EXPECT_EQ(store.task().get().progress, card.progress);
}

TEST_F(DemoControlsTest, AutoPlayNeedsAWorkingDemoCardAndStopsOnRequest) {
  store.toggleAutoPlayback();
  scheduler.advance(3);
  store.toggleAutoPlayback();
  EXPECT_FALSE(store.isAutoPlaying().get());
  EXPECT_EQ(store.notice().get(), "已停止自动推进模拟事件");
  scheduler.advance(10);
  EXPECT_NEAR(store.task().get().progress, 0.64, 1e-9);  // no step after stopping

  store.setSelectedScenario(SimulationScenario::Failure);
  store.startScenario();
  // A failed card is refused at the toggle itself, so the flag stays off and the notice gives the
  // reason.
  store.toggleAutoPlayback();
  EXPECT_FALSE(store.isAutoPlaying().get());
  EXPECT_EQ(store.notice().get(), "只有工作中的模拟任务可以自动推进");
  store.advanceSimulation();
  EXPECT_EQ(store.notice().get(), "当前状态不需要继续推进");

  // Starting a scenario or resetting ends auto-play.
  store.setSelectedScenario(SimulationScenario::Normal);
  store.startScenario();
  store.toggleAutoPlayback();
  store.startScenario();
  EXPECT_FALSE(store.isAutoPlaying().get());
  store.toggleAutoPlayback();
  store.reset();
  EXPECT_FALSE(store.isAutoPlaying().get());
  // Another full interval: a timer left over from either round would move the card to 0.64.
  scheduler.advance(3);
  EXPECT_DOUBLE_EQ(store.task().get().progress, 0.48);
}

TEST_F(DemoControlsTest, StartingAScenarioRaisesTheReminderItsSwitchAllows) {
  const struct {
    const char* name;
    SimulationScenario scenario;
    // reminders is the master switch. A failure needs nothing more, while an approval also needs
    // onQuestion, whatever that name suggests.
    bool reminders, onComplete, onQuestion;
    std::optional<IslandReminderKind> kind;
    std::string title;
    std::string detail;
  } kCases[] = {
      {"failure, other switches off", SimulationScenario::Failure, true, false, false, IslandReminderKind::Failure,
       "任务遇到问题", "模拟工具失败：构建步骤返回非零状态"},
      {"failure, reminders off", SimulationScenario::Failure, false, true, true, std::nullopt, "", ""},
      {"approval", SimulationScenario::Approval, true, false, true, IslandReminderKind::Approval,
       "有一项审批等你处理", "模拟命令：cmake --build build --target velmoran。允许后只改变演示状态，不会执行真实命令。"},
      {"approval, question switch off", SimulationScenario::Approval, true, true, false, std::nullopt, "", ""},
      {"question", SimulationScenario::Question, true, false, true, IslandReminderKind::Question, "有问题等你回答",
       "任务方案已经准备好。接下来优先整理记录，还是先复查状态？"},
      {"normal", SimulationScenario::Normal, true, true, true, std::nullopt, "", ""},
      {"idle", SimulationScenario::Idle, true, true, true, std::nullopt, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A reminder left from before is replaced or cleared.
    store.setSelectedScenario(SimulationScenario::Failure);
    // All switches on with a failure guarantees a banner to begin with, so the rows without a kind
    // prove that it is cleared and not just never raised.
    setReminderSwitches(true, true, true);
    store.startScenario();
    ASSERT_TRUE(store.reminders().shown().get());

    setReminderSwitches(c.reminders, c.onComplete, c.onQuestion);
    store.setSelectedScenario(c.scenario);
    store.startScenario();
    EXPECT_EQ(store.notice().get(), "已切换到“" + std::string(SimulationScenarioInfo::rawValue(c.scenario)) + "”场景");
    EXPECT_TRUE(store.isTaskVisible().get());
    EXPECT_TRUE(store.isPanelExpanded().get());
    const auto& reminder = store.reminders().shown().get();
    ASSERT_EQ(reminder.has_value(), c.kind.has_value());
    if (!reminder) continue;
    EXPECT_EQ(reminder->kind, *c.kind);
    EXPECT_EQ(reminder->title, c.title);
    EXPECT_EQ(reminder->detail, c.detail);
  }
}

TEST_F(DemoControlsTest, TheSameReminderAgainIsANewBanner) {
  store.setSelectedScenario(SimulationScenario::Failure);
  store.startScenario();
  // A copy, so the second start cannot change it. The scenario is the same both times, and the id
  // is what tells the banners apart.
  const auto first = store.reminders().shown().get();
  store.startScenario();
  ASSERT_TRUE(first && store.reminders().shown().get());
  EXPECT_NE(store.reminders().shown().get()->id, first->id);
}

TEST_F(DemoControlsTest, ResetBringsBackTheNormalDemoCard) {
  store.setHideIslandWhenIdle(true);
  store.setSelectedScenario(SimulationScenario::Idle);
  store.startScenario();
  // 900 s is the default idle retention of 15 minutes, after which the idle card is hidden. A
  // failure, its banner and demo mode off then follow, so that reset has each of them to undo.
  scheduler.advance(15 * 60);
  ASSERT_FALSE(store.isTaskVisible().get());
  store.setSelectedScenario(SimulationScenario::Failure);
  store.startScenario();
  ASSERT_TRUE(store.reminders().shown().get());
  store.setDemoMode(false);

  store.reset();
  EXPECT_EQ(store.notice().get(), "已重置为模拟任务");
  EXPECT_EQ(store.selectedScenario().get(), SimulationScenario::Normal);
  EXPECT_EQ(store.task().get().status, TaskStatus::Working);
  EXPECT_DOUBLE_EQ(store.task().get().progress, 0.48);
  EXPECT_FALSE(store.reminders().shown().get());
  EXPECT_TRUE(store.isDemoMode().get());
  EXPECT_TRUE(store.isTaskVisible().get());
  EXPECT_FALSE(store.isTaskIgnored().get());
  EXPECT_TRUE(store.interactions().draft().get().empty());
}

TEST_F(DemoControlsTest, LiveSessionsTakePrecedence) {
  goLive();
  const auto card = store.task().get();
  store.setSelectedScenario(SimulationScenario::Question);
  // Counting starts after goLive, so a notice raised by going live would not matter.
  NotifyCounter notices(store.notice());
  store.reset();  // ignored without a word
  EXPECT_EQ(notices.count, 0);
  EXPECT_EQ(store.task().get(), card);
  EXPECT_EQ(store.selectedScenario().get(), SimulationScenario::Question);
  store.startScenario();
  EXPECT_EQ(store.notice().get(), "实时工具连接中，不能启动模拟演示");
  EXPECT_EQ(store.task().get(), card);
  store.advanceSimulation();
  EXPECT_EQ(store.notice().get(), "当前状态不需要继续推进");
  store.setDemoMode(true);
  EXPECT_FALSE(store.isDemoMode().get());
}

TEST_F(DemoControlsTest, AutoPlayEndsQuietlyWhenLiveSessionsArrive) {
  store.toggleAutoPlayback();
  goLive();  // the live card is working too, but it is not the demo's
  const auto card = store.task().get();
  // The step comes due while a working card is in place, so checking the status alone is not
  // enough; it has to notice the live session and stop.
  scheduler.advance(3);
  EXPECT_FALSE(store.isAutoPlaying().get());
  EXPECT_EQ(store.task().get(), card);
  EXPECT_EQ(store.notice().get(), "已开始自动推进本地模拟事件");  // no refusal every few seconds
}

TEST_F(DemoControlsTest, SwitchingDemoModeTouchesNothingElse) {
  store.setSelectedScenario(SimulationScenario::Failure);
  store.startScenario();
  const auto card = store.task().get();
  const auto reminder = store.reminders().shown().get();
  store.setDemoMode(false);
  EXPECT_FALSE(store.isDemoMode().get());
  EXPECT_EQ(store.task().get(), card);
  EXPECT_EQ(store.reminders().shown().get(), reminder);
  store.setDemoMode(true);
  EXPECT_TRUE(store.isDemoMode().get());
}

TEST_F(DemoControlsTest, AutoPlayDiesWithTheStore) {
  auto owned = std::make_unique<AppState>(scheduler, defaults);
  owned->toggleAutoPlayback();
  owned.reset();
  // The destroyed store must have cancelled its auto-play timer along with its regular tick. Had
  // the timer survived, the 10 s below would fire it at 3 s on a store that no longer exists.
  EXPECT_EQ(scheduler.pendingCount(), 1u);  // only the fixture's own store ticks
  scheduler.advance(10);
}

}  // namespace
}  // namespace velmoran::state
