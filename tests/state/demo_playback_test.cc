/*
 * Drives the simulated task card of an AppState and checks what playback does to the card, the
 * notice text, the reminder banner and demo mode. Time comes from a ManualScheduler, so a timer
 * step happens when a test advances the clock and not before. A scenario takes two calls:
 * setSelectedScenario picks it, then startScenario puts its card up, and auto-play, reset or an
 * outcome call acts on that card afterwards. Once live sessions are restored the card belongs to
 * them, and the same calls must leave it alone.
 */
#include <gtest/gtest.h>

#include "state/companion_preferences.h"
#include "state/app_state.h"
#include "state/demo_playback.h"
#include "state_test_support.h"

namespace velmoran::state {
namespace {

using namespace testing;
using S = ledger::AgentSessionState;

// The store is built from the scheduler and the defaults, so both are declared above it; as
// members are destroyed in reverse, the store also goes first. A new store is in demo mode with a
// working card at 0.48 progress, which several tests use without starting a scenario.
class DemoPlaybackTest : public ::testing::Test {
 protected:
  velmoran::testing::ManualScheduler scheduler{Instant::fromMillis(1'740'823'200'000)};
  MemoryUserDefaults defaults;
  AppState store{scheduler, defaults};

  // The reminder switches as the settings window sets them.
  void setReminderSwitches(bool reminders, bool onComplete, bool onQuestion) {
    auto preferences = CompanionPreferences::capture(store);
    preferences.reminderEnabled = reminders;
    preferences.notifyOnComplete = onComplete;
    preferences.notifyOnQuestion = onQuestion;
    preferences.apply(store);
  }
  void goLive() { store.live().restore({sessionFor("codex", "a", S::Working)}); }
};

TEST_F(DemoPlaybackTest, AutoPlayStepsEveryThreeSecondsUntilTheCardCompletes) {
  store.demo().toggleAutoPlayback();
  EXPECT_TRUE(store.demo().isAutoPlaying().get());
  EXPECT_EQ(store.notice().get(), "已开始自动推进本地模拟事件");
  scheduler.advance(2.999);
  EXPECT_DOUBLE_EQ(store.task().get().progress, 0.48);
  scheduler.advance(0.001);
  // Each step adds 0.16: 0.48 becomes 0.64 at 3 s, 0.80 at 6 s and 0.96 at 9 s. The wait at the
  // end of the third round reaches 12 s, where another 0.16 would pass 1, and the card completes
  // instead. Adding 0.16 repeatedly is not exact in binary, hence the tolerance.
  for (const double want : {0.64, 0.80, 0.96}) {
    SCOPED_TRACE(want);
    EXPECT_NEAR(store.task().get().progress, want, 1e-9);
    EXPECT_EQ(store.notice().get(), "模拟事件已推进");
    EXPECT_TRUE(store.demo().isAutoPlaying().get());
    scheduler.advance(3);
  }
  // 12 s after the start.
  EXPECT_EQ(store.task().get().status, TaskStatus::Completed);
  EXPECT_EQ(store.notice().get(), "模拟任务已完成");
  ASSERT_TRUE(store.reminders().shown().get());
  EXPECT_EQ(store.reminders().shown().get()->kind, IslandReminderKind::Completion);
  EXPECT_EQ(store.reminders().shown().get()->title, "任务已完成");
  EXPECT_EQ(store.reminders().shown().get()->detail, store.task().get().title);
  EXPECT_FALSE(store.demo().isAutoPlaying().get());
  const auto card = store.task().get();
  // Thirty seconds would hold ten more steps if the timer still ran, so an unchanged progress
  // shows that completing the card ended auto-play.
  scheduler.advance(30);
  EXPECT_EQ(store.task().get().progress, card.progress);
}

TEST_F(DemoPlaybackTest, AutoPlayNeedsAWorkingDemoCardAndStopsOnRequest) {
  // The toggle is both start and stop. One step has run by the second call, so the progress stands
  // at 0.64, and the 10 s that follow would be enough for three more.
  store.demo().toggleAutoPlayback();
  scheduler.advance(3);
  store.demo().toggleAutoPlayback();
  EXPECT_FALSE(store.demo().isAutoPlaying().get());
  EXPECT_EQ(store.notice().get(), "已停止自动推进模拟事件");
  scheduler.advance(10);
  EXPECT_NEAR(store.task().get().progress, 0.64, 1e-9);  // no step after stopping

  store.demo().setSelectedScenario(SimulationScenario::Failure);
  store.demo().startScenario();
  store.demo().toggleAutoPlayback();
  EXPECT_FALSE(store.demo().isAutoPlaying().get());
  EXPECT_EQ(store.notice().get(), "只有工作中的模拟任务可以自动推进");
  store.demo().advanceSimulation();
  EXPECT_EQ(store.notice().get(), "当前状态不需要继续推进");

  // Starting a scenario or resetting ends auto-play.
  store.demo().setSelectedScenario(SimulationScenario::Normal);
  store.demo().startScenario();
  store.demo().toggleAutoPlayback();
  store.demo().startScenario();
  EXPECT_FALSE(store.demo().isAutoPlaying().get());
  store.demo().toggleAutoPlayback();
  store.demo().reset();
  EXPECT_FALSE(store.demo().isAutoPlaying().get());
  // If either timer had survived, a step would fall within these 3 s and lift the reset card from
  // 0.48 to 0.64.
  scheduler.advance(3);
  EXPECT_DOUBLE_EQ(store.task().get().progress, 0.48);
}

TEST_F(DemoPlaybackTest, StartingAScenarioRaisesTheReminderItsSwitchAllows) {
  // One row is a scenario with the switches in force when it starts. A failure asks for the main
  // reminder switch alone, approvals and questions also need onQuestion, and a normal or idle
  // start raises nothing even with all three on. In a row without a kind, title and detail are not
  // read.
  const struct {
    const char* name;
    SimulationScenario scenario;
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
    store.demo().setSelectedScenario(SimulationScenario::Failure);
    // With the three switches on, the failure scenario puts a banner up, so each row starts from a
    // visible reminder. Rows that expect none therefore prove that the old one was removed, not
    // merely that none was raised.
    setReminderSwitches(true, true, true);
    store.demo().startScenario();
    ASSERT_TRUE(store.reminders().shown().get());

    setReminderSwitches(c.reminders, c.onComplete, c.onQuestion);
    store.demo().setSelectedScenario(c.scenario);
    store.demo().startScenario();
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

TEST_F(DemoPlaybackTest, TheSameReminderAgainIsANewBanner) {
  store.demo().setSelectedScenario(SimulationScenario::Failure);
  store.demo().startScenario();
  // Taken by value, because the next start replaces the shown reminder. Both banners come from the
  // same scenario, so the id is what tells them apart.
  const auto first = store.reminders().shown().get();
  store.demo().startScenario();
  ASSERT_TRUE(first && store.reminders().shown().get());
  EXPECT_NE(store.reminders().shown().get()->id, first->id);
}

TEST_F(DemoPlaybackTest, ResetBringsBackTheNormalDemoCard) {
  // Builds up the state that reset has to undo: an island that was hidden after 15 idle minutes, a
  // failure card with its banner, another selected scenario and demo mode switched off. On a new
  // store, a reset that forgets one of them would still pass.
  store.live().setHideIslandWhenIdle(true);
  store.demo().setSelectedScenario(SimulationScenario::Idle);
  store.demo().startScenario();
  scheduler.advance(15 * 60);
  ASSERT_FALSE(store.isTaskVisible().get());
  store.demo().setSelectedScenario(SimulationScenario::Failure);
  store.demo().startScenario();
  ASSERT_TRUE(store.reminders().shown().get());
  store.setDemoMode(false);

  store.demo().reset();
  EXPECT_EQ(store.notice().get(), "已重置为模拟任务");
  EXPECT_EQ(store.demo().selectedScenario().get(), SimulationScenario::Normal);
  EXPECT_EQ(store.task().get().status, TaskStatus::Working);
  EXPECT_DOUBLE_EQ(store.task().get().progress, 0.48);
  EXPECT_FALSE(store.reminders().shown().get());
  EXPECT_TRUE(store.isDemoMode().get());
  EXPECT_TRUE(store.isTaskVisible().get());
  EXPECT_FALSE(store.isTaskIgnored().get());
  EXPECT_TRUE(store.interactions().draft().get().empty());
}

TEST_F(DemoPlaybackTest, LiveSessionsTakePrecedence) {
  goLive();
  // The copy of the live card is what the later checks compare with, as none of the demo calls
  // below may alter it. Picking a scenario is still accepted while live and survives the ignored
  // reset, so the selection stays at Question.
  const auto card = store.task().get();
  store.demo().setSelectedScenario(SimulationScenario::Question);
  NotifyCounter notices(store.notice());
  store.demo().reset();  // ignored without a word
  EXPECT_EQ(notices.count, 0);
  EXPECT_EQ(store.task().get(), card);
  EXPECT_EQ(store.demo().selectedScenario().get(), SimulationScenario::Question);
  store.demo().startScenario();
  EXPECT_EQ(store.notice().get(), "实时工具连接中，不能启动模拟演示");
  EXPECT_EQ(store.task().get(), card);
  store.demo().advanceSimulation();
  EXPECT_EQ(store.notice().get(), "当前状态不需要继续推进");
  store.setDemoMode(true);
  EXPECT_FALSE(store.isDemoMode().get());
}

TEST_F(DemoPlaybackTest, AutoPlayEndsQuietlyWhenLiveSessionsArrive) {
  store.demo().toggleAutoPlayback();
  goLive();  // the live card is working too, but it is not the demo's
  const auto card = store.task().get();
  scheduler.advance(3);
  EXPECT_FALSE(store.demo().isAutoPlaying().get());
  EXPECT_EQ(store.task().get(), card);
  EXPECT_EQ(store.notice().get(), "已开始自动推进本地模拟事件");  // no refusal every few seconds
}

TEST_F(DemoPlaybackTest, SwitchingDemoModeTouchesNothingElse) {
  store.demo().setSelectedScenario(SimulationScenario::Failure);
  store.demo().startScenario();
  // Both values are copied before the switch. Leaving demo mode by hand keeps the failure card and
  // its banner in place, unlike live sessions, which take the card over.
  const auto card = store.task().get();
  const auto reminder = store.reminders().shown().get();
  store.setDemoMode(false);
  EXPECT_FALSE(store.isDemoMode().get());
  EXPECT_EQ(store.task().get(), card);
  EXPECT_EQ(store.reminders().shown().get(), reminder);
  store.setDemoMode(true);
  EXPECT_TRUE(store.isDemoMode().get());
}

TEST_F(DemoPlaybackTest, AutoPlayDiesWithTheStore) {
  // The second store queues its own runtime tick and the auto-play step on the shared scheduler.
  // Destroying it has to cancel both, because a task left behind would run during the 10 s advance
  // and reach into freed memory.
  auto owned = std::make_unique<AppState>(scheduler, defaults);
  owned->demo().toggleAutoPlayback();
  owned.reset();
  EXPECT_EQ(scheduler.pendingCount(), 1u);  // only the fixture's own store ticks
  scheduler.advance(10);
}

TEST_F(DemoPlaybackTest, TheRuntimeTimerTicksOnlyAWorkingDemoCard) {
  // A scheduler of its own, so the fixture's store does not tick on it.
  velmoran::testing::ManualScheduler own{Instant::fromMillis(1'740'823'200'000)};
  auto owned = std::make_unique<AppState>(own, defaults);
  // The demo card starts at 00:18, so 3 s of work show 00:21. Starting the failure scenario puts
  // 00:18 back, and as that card is not working, another 3 s leave it there.
  own.advance(3);
  EXPECT_EQ(owned->task().get().elapsed, "00:21");
  owned->demo().setSelectedScenario(SimulationScenario::Failure);
  owned->demo().startScenario();
  own.advance(3);
  EXPECT_EQ(owned->task().get().elapsed, "00:18");
  owned->demo().setSelectedScenario(SimulationScenario::Normal);
  owned->demo().startScenario();
  owned->live().restore({sessionFor("codex", "a", S::Working)});  // live mode: the card is "—"
  own.advance(3);
  EXPECT_EQ(owned->task().get().elapsed, "—");
  owned.reset();
  EXPECT_EQ(own.pendingCount(), 0u);  // the store's tasks go with it
}

TEST_F(DemoPlaybackTest, EachOutcomeOfASubmittedOrOpenDemoAnswer) {
  // The outcome column is a pointer to one of DemoPlayback's methods, called on a new store in
  // each row. When want is empty, the loop compares the whole card, the notice and the reminder
  // with their earlier values, and the other expectation columns of the row are not read.
  struct Case {
    const char* name;
    SimulationScenario scenario;
    const char* answer;  // submitted first; none leaves the interaction idle
    void (DemoPlayback::*outcome)();
    std::optional<DeliveryState> want;  // none: nothing changes
    TaskStatus status;
    std::optional<std::string> failureReason;
    std::optional<IslandReminderKind> reminder;
    std::optional<std::string> notice;
  };
  const std::string failedDemo = "模拟工具失败：构建步骤返回非零状态";
  // Confirming, rejecting and marking unconfirmed need a submitted answer; on an idle request they
  // change nothing. Expiring works from both idle and submitted. A confirmed denial still ends in
  // Failed, since the delivery succeeded but the answer stopped the task, whereas a confirmed
  // allowance or question answer puts the card back to Working.
  const Case cases[] = {
      {"confirm a denial", SimulationScenario::Approval, "拒绝", &DemoPlayback::confirmInteraction,
       DeliveryState::Confirmed, TaskStatus::Failed, "你拒绝了这次模拟审批；任务已停止",
       IslandReminderKind::Failure, "模拟 provider 已确认收到拒绝选择"},
      {"confirm an allowance", SimulationScenario::Approval, "允许一次", &DemoPlayback::confirmInteraction,
       DeliveryState::Confirmed, TaskStatus::Working, std::nullopt, std::nullopt, "模拟 provider 已确认送达"},
      {"confirm a question's answer", SimulationScenario::Question, "先优化视觉", &DemoPlayback::confirmInteraction,
       DeliveryState::Confirmed, TaskStatus::Working, std::nullopt, std::nullopt, "模拟 provider 已确认送达"},
      {"unconfirmed", SimulationScenario::Approval, "允许一次", &DemoPlayback::markUnconfirmed,
       DeliveryState::Unconfirmed, TaskStatus::Waiting, std::nullopt, std::nullopt, "已演示未确认送达"},
      {"expire an unanswered request", SimulationScenario::Question, nullptr, &DemoPlayback::expireInteraction,
       DeliveryState::Expired, TaskStatus::Failed, "交互已过期，模拟任务未继续执行",
       IslandReminderKind::Failure, "已演示过期状态"},
      {"expire a submitted answer", SimulationScenario::Approval, "允许一次", &DemoPlayback::expireInteraction,
       DeliveryState::Expired, TaskStatus::Failed, "交互已过期，模拟任务未继续执行",
       IslandReminderKind::Failure, "已演示过期状态"},
      {"reject", SimulationScenario::Approval, "允许一次", &DemoPlayback::rejectInteraction, DeliveryState::Rejected,
       TaskStatus::Failed, "用户拒绝了这次模拟请求", IslandReminderKind::Failure, "已拒绝模拟请求"},
      {"confirm an idle request", SimulationScenario::Approval, nullptr, &DemoPlayback::confirmInteraction,
       std::nullopt, TaskStatus::Waiting, std::nullopt, std::nullopt, std::nullopt},
      {"reject an idle request", SimulationScenario::Approval, nullptr, &DemoPlayback::rejectInteraction,
       std::nullopt, TaskStatus::Waiting, std::nullopt, std::nullopt, std::nullopt},
      {"mark an idle request unconfirmed", SimulationScenario::Question, nullptr, &DemoPlayback::markUnconfirmed,
       std::nullopt, TaskStatus::Waiting, std::nullopt, std::nullopt, std::nullopt},
      {"no interaction", SimulationScenario::Failure, nullptr, &DemoPlayback::expireInteraction, std::nullopt,
       TaskStatus::Failed, failedDemo, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState fresh{scheduler, defaults};
    fresh.demo().setSelectedScenario(c.scenario);
    fresh.demo().startScenario();
    if (c.answer) fresh.interactions().submitOption(c.answer);
    const TaskCard before = fresh.task().get();
    const auto noticeBefore = fresh.notice().get();
    const auto reminderBefore = fresh.reminders().shown().get();
    (fresh.demo().*c.outcome)();
    const TaskCard& after = fresh.task().get();
    if (!c.want) {
      EXPECT_EQ(after, before);
      EXPECT_EQ(fresh.notice().get(), noticeBefore);
      EXPECT_EQ(fresh.reminders().shown().get(), reminderBefore);
      continue;
    }
    ASSERT_TRUE(after.interaction);
    EXPECT_EQ(after.interaction->delivery, *c.want);
    EXPECT_EQ(after.interaction->selectedOption, before.interaction->selectedOption);  // what was answered stays
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.failureReason, c.failureReason);
    EXPECT_EQ(fresh.notice().get(), c.notice);
    const auto& reminder = fresh.reminders().shown().get();
    // Turning the shown reminder into an optional kind lets one comparison cover a wrong kind as
    // well as a banner that is missing or should not be there.
    EXPECT_EQ(reminder ? std::optional(reminder->kind) : std::nullopt, c.reminder);
    if (reminder) {
      EXPECT_EQ(reminder->title, "任务遇到问题");
      EXPECT_EQ(reminder->detail, c.failureReason);
    }
    // Final: the same outcome again changes nothing.
    const TaskCard settled = after;
    (fresh.demo().*c.outcome)();
    EXPECT_EQ(fresh.task().get(), settled);
  }
}

TEST_F(DemoPlaybackTest, AFailureReminderNeedsInIslandRemindersAndOutcomesNeverTouchLiveSessions) {
  auto off = CompanionPreferences::capture(store);
  off.reminderEnabled = false;
  store.demo().setSelectedScenario(SimulationScenario::Approval);
  store.demo().startScenario();
  store.interactions().submitOption("允许一次");
  // Reminders switched off through the stored preferences.
  FakeStateLedger ledger(scheduler);
  ledger.settings[std::string(CompanionPreferences::kSettingsKey)] = off.encode().value_or("");
  store.attachPersistence(ledger);
  // Lets the queued work of attaching run before the switch is read. The assert after it guards
  // the point of the test: without it, a missing banner could not be put down to the switch.
  scheduler.runPending();
  ASSERT_FALSE(store.preferences().isReminderEnabled().get());
  // The answer was submitted before the ledger was attached, so there is a delivery to reject and
  // the card does fail; only the banner is held back.
  store.demo().rejectInteraction();
  EXPECT_EQ(store.task().get().status, TaskStatus::Failed);
  EXPECT_FALSE(store.reminders().shown().get());
  EXPECT_TRUE(store.interactions().live().get().empty());
}

}  // namespace
}  // namespace velmoran::state
