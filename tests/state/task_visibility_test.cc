#include <gtest/gtest.h>

#include <functional>

#include "state/companion_preferences.h"
#include "state/app_state.h"
#include "state_test_support.h"

namespace velmoran::state {
namespace {

using namespace testing;
using ledger::AgentSession;
using S = ledger::AgentSessionState;

// ---------------------------------------------------------------- demo outcomes

TEST(DemoOutcomesTest, EachOutcomeOfASubmittedOrOpenDemoAnswer) {
  struct Case {
    const char* name;
    SimulationScenario scenario;
    const char* answer;  // submitted first; none leaves the interaction idle
    void (AppState::*outcome)();
    std::optional<DeliveryState> want;  // none: nothing changes
    TaskStatus status;
    std::optional<std::string> failureReason;
    std::optional<IslandReminderKind> reminder;
    std::optional<std::string> notice;
  };
  const std::string failedDemo = "模拟工具失败：构建步骤返回非零状态";
  const Case cases[] = {
      {"confirm a denial", SimulationScenario::Approval, "拒绝", &AppState::confirmInteraction,
       DeliveryState::Confirmed, TaskStatus::Failed, "你拒绝了这次模拟审批；任务已停止",
       IslandReminderKind::Failure, "模拟 provider 已确认收到拒绝选择"},
      {"confirm an allowance", SimulationScenario::Approval, "允许一次", &AppState::confirmInteraction,
       DeliveryState::Confirmed, TaskStatus::Working, std::nullopt, std::nullopt, "模拟 provider 已确认送达"},
      {"confirm a question's answer", SimulationScenario::Question, "先优化视觉", &AppState::confirmInteraction,
       DeliveryState::Confirmed, TaskStatus::Working, std::nullopt, std::nullopt, "模拟 provider 已确认送达"},
      {"unconfirmed", SimulationScenario::Approval, "允许一次", &AppState::markUnconfirmed,
       DeliveryState::Unconfirmed, TaskStatus::Waiting, std::nullopt, std::nullopt, "已演示未确认送达"},
      {"expire an unanswered request", SimulationScenario::Question, nullptr, &AppState::expireInteraction,
       DeliveryState::Expired, TaskStatus::Failed, "交互已过期，模拟任务未继续执行",
       IslandReminderKind::Failure, "已演示过期状态"},
      {"expire a submitted answer", SimulationScenario::Approval, "允许一次", &AppState::expireInteraction,
       DeliveryState::Expired, TaskStatus::Failed, "交互已过期，模拟任务未继续执行",
       IslandReminderKind::Failure, "已演示过期状态"},
      {"reject", SimulationScenario::Approval, "允许一次", &AppState::rejectInteraction, DeliveryState::Rejected,
       TaskStatus::Failed, "用户拒绝了这次模拟请求", IslandReminderKind::Failure, "已拒绝模拟请求"},
      {"confirm an idle request", SimulationScenario::Approval, nullptr, &AppState::confirmInteraction,
       std::nullopt, TaskStatus::Waiting, std::nullopt, std::nullopt, std::nullopt},
      {"reject an idle request", SimulationScenario::Approval, nullptr, &AppState::rejectInteraction,
       std::nullopt, TaskStatus::Waiting, std::nullopt, std::nullopt, std::nullopt},
      {"mark an idle request unconfirmed", SimulationScenario::Question, nullptr, &AppState::markUnconfirmed,
       std::nullopt, TaskStatus::Waiting, std::nullopt, std::nullopt, std::nullopt},
      {"no interaction", SimulationScenario::Failure, nullptr, &AppState::expireInteraction, std::nullopt,
       TaskStatus::Failed, failedDemo, std::nullopt, std::nullopt},
  };
  velmoran::testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState store{scheduler, defaults};
    store.setSelectedScenario(c.scenario);
    store.startScenario();
    if (c.answer) store.interactions().submitOption(c.answer);
    const TaskCard before = store.task().get();
    const auto noticeBefore = store.notice().get();
    const auto reminderBefore = store.reminders().shown().get();
    (store.*c.outcome)();
    const TaskCard& after = store.task().get();
    if (!c.want) {
      EXPECT_EQ(after, before);
      EXPECT_EQ(store.notice().get(), noticeBefore);
      EXPECT_EQ(store.reminders().shown().get(), reminderBefore);
      continue;
    }
    ASSERT_TRUE(after.interaction);
    EXPECT_EQ(after.interaction->delivery, *c.want);
    EXPECT_EQ(after.interaction->selectedOption, before.interaction->selectedOption);  // what was answered stays
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.failureReason, c.failureReason);
    EXPECT_EQ(store.notice().get(), c.notice);
    const auto& reminder = store.reminders().shown().get();
    EXPECT_EQ(reminder ? std::optional(reminder->kind) : std::nullopt, c.reminder);
    if (reminder) {
      EXPECT_EQ(reminder->title, "任务遇到问题");
      EXPECT_EQ(reminder->detail, c.failureReason);
    }
    // Final: the same outcome again changes nothing.
    const TaskCard settled = after;
    (store.*c.outcome)();
    EXPECT_EQ(store.task().get(), settled);
  }
}

TEST(DemoOutcomesTest, AFailureReminderNeedsInIslandRemindersAndOutcomesNeverTouchLiveSessions) {
  velmoran::testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  AppState store{scheduler, defaults};
  auto off = CompanionPreferences::capture(store);
  off.reminderEnabled = false;
  store.setSelectedScenario(SimulationScenario::Approval);
  store.startScenario();
  store.interactions().submitOption("允许一次");
  // Reminders switched off through the stored preferences.
  FakeStateLedger ledger(scheduler);
  ledger.settings[std::string(CompanionPreferences::kSettingsKey)] = off.encode().value_or("");
  store.attachPersistence(ledger);
  scheduler.runPending();
  ASSERT_FALSE(store.preferences().isReminderEnabled().get());
  store.rejectInteraction();
  EXPECT_EQ(store.task().get().status, TaskStatus::Failed);
  EXPECT_FALSE(store.reminders().shown().get());
  EXPECT_TRUE(store.interactions().live().get().empty());
}

// ---------------------------------------------------------------- ignoring and hiding

class TaskVisibilityTest : public ::testing::Test {
 protected:
  TaskVisibilityTest() {
    store.setHost(host);
    host.onSessionHiddenChanged = [this](const AgentSession& s, bool hidden) {
      calls.push_back("visible:" + s.id() + (hidden ? ":hidden" : ":shown"));
    };
    host.onSessionIgnoredChanged = [this](const AgentSession& s, bool ignored) {
      calls.push_back("ignore:" + s.id() + (s.isIgnored ? ":is-ignored" : ":not-ignored") + (ignored ? ":on" : ":off"));
    };
  }

  velmoran::testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  CallbackHost host;
  AppState store{scheduler, defaults};
  std::vector<std::string> calls;
};

TEST_F(TaskVisibilityTest, IgnoringTheOnlySessionLeavesNoCard) {
  store.restoreLiveSessions({sessionFor("codex", "a", S::Working)});
  store.setMoreMenuPresented(true);
  store.ignoreTask();
  EXPECT_EQ(calls, std::vector<std::string>{"ignore:codex:a:is-ignored:on"});
  EXPECT_FALSE(store.selectedLiveSessionID().get());
  EXPECT_FALSE(store.isTaskVisible().get());
  EXPECT_FALSE(store.isTaskIgnored().get());
  EXPECT_FALSE(store.isMoreMenuPresented().get());
  EXPECT_TRUE(store.liveSessions().get()[0].isIgnored);
  EXPECT_TRUE(store.liveIgnoreOverrides().get().at("codex:a"));
  EXPECT_FALSE(store.notice().get());  // ignoring shows nothing
  // Nothing left to ignore or hide.
  store.ignoreTask();
  store.toggleVisibility();
  EXPECT_EQ(calls.size(), 1u);
  // A refresh from a ledger that has not caught up keeps it ignored.
  store.restoreLiveSessions({sessionFor("codex", "a", S::Working)});
  EXPECT_TRUE(store.liveSessions().get()[0].isIgnored);
  EXPECT_TRUE(store.liveRootSessions().empty());
}

TEST_F(TaskVisibilityTest, IgnoringMovesToTheFirstShownRootAndClearsTheNotice) {
  auto hidden = sessionFor("codex", "h", S::Working);
  hidden.isHidden = true;
  store.restoreLiveSessions({hidden, sessionFor("workbuddy", "b", S::Working), sessionFor("codex", "c", S::Working)});
  store.selectLiveSession("codex:c");
  store.setBackendNotice("注意");
  store.ignoreTask();
  EXPECT_EQ(store.selectedLiveSessionID().get(), "workbuddy:b");
  EXPECT_EQ(store.task().get().title, "title of b");
  EXPECT_TRUE(store.isTaskVisible().get());
  EXPECT_FALSE(store.isTaskIgnored().get());
  EXPECT_FALSE(store.notice().get());
}

TEST_F(TaskVisibilityTest, CollapsingALiveCardHidesItsSessionAndNamesItsTool) {
  store.restoreLiveSessions({sessionFor("workbuddy", "a", S::Working), sessionFor("codex", "b", S::Working)});
  store.toggleVisibility();
  EXPECT_EQ(calls, std::vector<std::string>{"visible:workbuddy:a:hidden"});
  EXPECT_TRUE(store.liveSessions().get()[0].isHidden);
  // Named after the collapsed card although the next one is now selected.
  EXPECT_EQ(store.notice().get(), "任务卡已收起；WorkBuddy任务仍会继续");
  EXPECT_EQ(store.selectedLiveSessionID().get(), "codex:b");
}

TEST_F(TaskVisibilityTest, CollapsingTheOnlyCardLeavesNoSelectionToRestore) {
  store.restoreLiveSessions({sessionFor("codex", "a", S::Working)});
  store.toggleVisibility();
  EXPECT_EQ(store.notice().get(), "任务卡已收起；Codex任务仍会继续");
  EXPECT_FALSE(store.selectedLiveSessionID().get());
  EXPECT_FALSE(store.isTaskVisible().get());
  // The hidden list of the settings window brings it back; the toggle has
  // no card left to act on.
  store.toggleVisibility();
  EXPECT_EQ(calls, std::vector<std::string>{"visible:codex:a:hidden"});
  EXPECT_FALSE(store.isTaskVisible().get());
}

TEST(DemoVisibilityTest, CollapseIgnoreAndShowAgain) {
  velmoran::testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  AppState store{scheduler, defaults};
  store.toggleVisibility();
  EXPECT_FALSE(store.isTaskVisible().get());
  EXPECT_EQ(store.notice().get(), "任务已收起；状态仍在模拟数据中保留");
  store.toggleVisibility();
  EXPECT_TRUE(store.isTaskVisible().get());
  EXPECT_EQ(store.notice().get(), "任务已恢复显示");

  // A pending reminder goes with the ignored card.
  store.setSelectedScenario(SimulationScenario::Approval);
  store.startScenario();
  store.interactions().submitOption("允许一次");
  store.rejectInteraction();
  ASSERT_TRUE(store.reminders().shown().get());
  const auto card = store.task().get();
  store.setMoreMenuPresented(true);
  store.ignoreTask();
  EXPECT_FALSE(store.reminders().shown().get());
  EXPECT_TRUE(store.isTaskIgnored().get());
  EXPECT_FALSE(store.isTaskVisible().get());
  EXPECT_FALSE(store.isMoreMenuPresented().get());
  EXPECT_FALSE(store.notice().get());
  EXPECT_EQ(store.task().get(), card);  // the demo card stays in the store
  store.toggleVisibility();
  EXPECT_TRUE(store.isTaskVisible().get());
  EXPECT_FALSE(store.isTaskIgnored().get());
}

}  // namespace
}  // namespace velmoran::state
