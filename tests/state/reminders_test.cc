/*
 * Checks which reminder a session's state produces, how the switches hold back or clear reminders,
 * and what jump requests and the demo tool list do. A session is passed straight to the store: its
 * state picks the kind, the switches decide whether it is shown, and a new reminder takes the
 * place of the one before. Effects outside the store are seen through host callbacks that record
 * replans, permission requests and opened sessions. The checked effects are immediate, so no test
 * here runs the scheduler.
 */
#include <gtest/gtest.h>

#include "state/demo_tool_catalog.h"
#include "state/app_state.h"
#include "state_test_support.h"

namespace velmoran::state {
namespace {

using namespace testing;
using S = ledger::AgentSessionState;
using K = IslandReminderKind;

class RemindersTest : public ::testing::Test {
 protected:
  velmoran::testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  CallbackHost host;
  AppState store{scheduler, defaults};
  std::vector<bool> quotaReplans;

  void SetUp() override {
    // Some tests add further callbacks to this host after SetUp, so they rely on the store seeing
    // later changes to it.
    host.onReplanQuotaReminders = [this](bool checkLow) { quotaReplans.push_back(checkLow); };
    store.setHost(host);
  }

  // Passing {} leaves a field unset, which is not the same as an empty string. The table below
  // uses this to reach the fallback texts.
  static AgentSession session(S state, std::optional<std::string> project = "velmoran",
                              std::optional<std::string> tool = "Bash", std::optional<std::string> error = {}) {
    auto s = sessionFor("codex", "a", state);
    s.projectName = std::move(project);
    s.lastToolName = std::move(tool);
    s.errorCode = std::move(error);
    return s;
  }
};

// Waiting reminders show project and tool, with "Codex" and "任务请求" standing in for unset ones. A
// failure shows the error code, else the project, else "Codex", and appears even with both
// switches off. A row without a kind expects the shown reminder to stay as it was.
TEST_F(RemindersTest, EachStateGivesItsReminderUnderItsSwitches) {
  struct Case {
    const char* name;
    AgentSession session;
    bool question, complete;
    std::optional<K> kind;
    const char* title;
    const char* detail;
  };
  const Case cases[] = {
      {"question", session(S::WaitingQuestion), true, true, K::Question, "Codex 有请求等你处理", "velmoran · Bash"},
      {"approval", session(S::WaitingApproval), true, true, K::Approval, "Codex 有审批等你处理", "velmoran · Bash"},
      {"plan", session(S::WaitingPlan), true, true, K::Plan, "Codex 等待计划反馈", "velmoran · Bash"},
      {"waiting without project or tool", session(S::WaitingQuestion, {}, {}), true, true, K::Question,
       "Codex 有请求等你处理", "Codex · 任务请求"},
      {"completed", session(S::Completed), true, true, K::Completion, "Codex 本轮任务已结束", "velmoran"},
      {"completed without project", session(S::Completed, {}), true, true, K::Completion, "Codex 本轮任务已结束",
       "Codex"},
      {"failed with an error code", session(S::Failed, "velmoran", "Bash", "exit_1"), false, false, K::Failure,
       "Codex 任务遇到问题", "exit_1"},
      {"failed without error code", session(S::Failed), false, false, K::Failure, "Codex 任务遇到问题", "velmoran"},
      {"failed without anything", session(S::Failed, {}), true, true, K::Failure, "Codex 任务遇到问题", "Codex"},
      {"question reminders off", session(S::WaitingApproval), false, true, std::nullopt, "", ""},
      {"completion reminders off", session(S::Completed), true, false, std::nullopt, "", ""},
      {"working", session(S::Working), true, true, std::nullopt, "", ""},
      {"cancelled", session(S::Cancelled), true, true, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState reminders{scheduler, defaults};
    reminders.setQuestionReminderEnabled(c.question);
    reminders.setCompletionReminderEnabled(c.complete);
    reminders.presentLiveReminder(session(S::WaitingPlan));  // shown before: replaced or left in place
    // This has to be a copy: the next call can replace the shown reminder, and a reference could
    // then end up compared with itself.
    const auto before = reminders.reminder().get();
    reminders.presentLiveReminder(c.session);
    const auto& shown = reminders.reminder().get();
    if (!c.kind) {
      EXPECT_EQ(shown, before);
      continue;
    }
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->kind, *c.kind);
    EXPECT_EQ(shown->title, c.title);
    EXPECT_EQ(shown->detail, c.detail);
    // The row's switches may have kept the first reminder from being shown, and then there is no
    // earlier id to compare.
    if (before) {
      EXPECT_NE(shown->id, before->id);
    }
  }
}

// Repeating the same session and state still gives a new id, so a repeat can be told from the
// reminder before it.
TEST_F(RemindersTest, NothingWhileRemindersAreOffAndEveryReminderIsNew) {
  store.setReminderEnabled(false);
  store.presentLiveReminder(session(S::Failed));
  EXPECT_FALSE(store.reminder().get());
  store.setReminderEnabled(true);
  store.presentLiveReminder(session(S::Completed));
  const Uuid first = store.reminder().get()->id;
  store.presentLiveReminder(session(S::Completed));
  EXPECT_NE(store.reminder().get()->id, first);
  store.dismissReminder();
  EXPECT_FALSE(store.reminder().get());
}

// The question switch takes back questions and approvals but leaves a plan, and the completion
// switch leaves a failure. The main switch clears even the plan. Each row uses its own store, so a
// switch turned off in one does not affect the next.
TEST_F(RemindersTest, SwitchingAKindOffClearsOnlyItsShownReminder) {
  struct Case {
    const char* name;
    S shown;
    void (AppState::*setter)(bool);
    bool cleared;
  };
  const Case cases[] = {
      {"reminders off clear any", S::WaitingPlan, &AppState::setReminderEnabled, true},
      {"questions off clear a question", S::WaitingQuestion, &AppState::setQuestionReminderEnabled, true},
      {"questions off clear an approval", S::WaitingApproval, &AppState::setQuestionReminderEnabled, true},
      {"questions off keep a plan", S::WaitingPlan, &AppState::setQuestionReminderEnabled, false},
      {"questions off keep a completion", S::Completed, &AppState::setQuestionReminderEnabled, false},
      {"completions off clear a completion", S::Completed, &AppState::setCompletionReminderEnabled, true},
      {"completions off keep a failure", S::Failed, &AppState::setCompletionReminderEnabled, false},
      {"start off keeps anything", S::Completed, &AppState::setStartReminderEnabled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState reminders{scheduler, defaults};
    reminders.presentLiveReminder(session(c.shown));
    // With nothing shown at the start, the rows that expect a clear would pass without testing it.
    ASSERT_TRUE(reminders.reminder().get());
    (reminders.*c.setter)(false);
    EXPECT_EQ(!reminders.reminder().get(), c.cleared);
  }
}

// The first four calls must not ask for a replan. The next six ask once each: the main switch, low
// quota, quota reset, and system notifications three times.
TEST_F(RemindersTest, SwitchesThatChangeQuotaRemindersAskForAReplan) {
  int permissionRequests = 0;
  host.onRequestNotificationPermission = [&] { ++permissionRequests; };
  store.setStartReminderEnabled(true);
  store.setCompletionReminderEnabled(false);
  store.setQuestionReminderEnabled(false);
  store.setSystemNotificationStatus("已允许");
  EXPECT_TRUE(quotaReplans.empty());

  store.setReminderEnabled(true);  // also when unchanged
  store.setQuotaLowReminderEnabled(true);
  store.setQuotaResetReminderEnabled(true);
  store.setSystemNotificationsEnabled(true, false);  // restoring: no permission prompt
  EXPECT_EQ(permissionRequests, 0);
  // A prompt needs both arguments true. (true, false) and (false, true) ask for nothing, so the
  // three calls give one permission request.
  store.setSystemNotificationsEnabled(true, true);
  store.setSystemNotificationsEnabled(false, true);
  EXPECT_EQ(permissionRequests, 1);
  EXPECT_EQ(quotaReplans, std::vector<bool>(6, false));  // a switch never checks low quota by itself
  EXPECT_TRUE(store.preferences().notifyOnStart().get());
  EXPECT_TRUE(store.preferences().notifyOnQuotaLow().get());
  EXPECT_TRUE(store.preferences().notifyOnQuotaReset().get());
  EXPECT_FALSE(store.preferences().systemNotificationsEnabled().get());
  EXPECT_EQ(store.systemNotificationStatus().get(), "已允许");
}

// Without live sessions a jump only writes a notice. With them it opens the given session or else
// the selected card, here the first one restored. The host receives ids as provider and session
// joined by a colon, and its list stays at two entries because neither the simulated nor the
// disabled jump reaches it.
TEST_F(RemindersTest, JumpRequests) {
  std::vector<std::string> opened;
  host.onJumpToSession = [&opened](const AgentSession& s) { opened.push_back(s.id()); };

  store.requestJump();
  EXPECT_EQ(store.notice().get(), "已生成模拟跳转请求：Codex · IDE 窗口；不会启动真实工具");

  store.live().restore({sessionFor("workbuddy", "w", S::Working), sessionFor("deepseek", "d", S::Working)});
  store.requestJump();  // the selected card
  EXPECT_EQ(store.notice().get(), "正在打开WorkBuddy…");
  store.requestJump(sessionFor("deepseek", "d", S::Working));
  EXPECT_EQ(store.notice().get(), "正在打开DeepSeek Harness…");
  EXPECT_EQ(opened, (std::vector<std::string>{"workbuddy:w", "deepseek:d"}));

  store.preferences().settings().disableTaskJump.set(true);
  store.requestJump(sessionFor("deepseek", "d", S::Working));
  EXPECT_EQ(store.notice().get(), "任务卡跳转已禁用；请在设置 → 界面中重新开启");
  EXPECT_EQ(opened.size(), 2u);
}

// Live mode and a selection are separate things: a hidden session turns live mode on but is not
// selected. The jump then reports that there is nothing to open and does not fall back to the
// simulated answer.
TEST_F(RemindersTest, AJumpWithNothingSelectedOpensNothing) {
  std::vector<std::string> opened;
  host.onJumpToSession = [&opened](const AgentSession& s) { opened.push_back(s.id()); };
  auto hidden = sessionFor("codex", "h", S::Working);
  hidden.isHidden = true;
  store.live().restore({hidden});  // live, but no card to select
  ASSERT_TRUE(store.live().isLiveMode().get());
  ASSERT_FALSE(store.live().selectedID().get());
  store.requestJump();
  EXPECT_EQ(store.notice().get(), "暂无可打开的进行中会话");
  EXPECT_TRUE(opened.empty());
}

// The counter follows changes to the set, not calls. Connecting everything twice counts once,
// removing Cursor makes two, and the refused Zcode adds nothing.
TEST_F(RemindersTest, DemoToolsAreMarkedConnectedOnlyOnAChange) {
  NotifyCounter tools(store.connectedTools());
  store.connectAllToolsForDemo();
  store.connectAllToolsForDemo();
  EXPECT_EQ(tools.count, 1);  // the notice twice, the set once
  EXPECT_EQ(store.notice().get(), "已模拟配置 13 个连接器；没有扫描本机应用或安装 Hook");
  EXPECT_EQ(store.connectedTools().get(), DemoToolCatalog::connectableNameSet());

  store.setDemoToolConnected("Cursor", false);
  store.setDemoToolConnected("Zcode", true);  // not connectable: unchanged
  EXPECT_EQ(tools.count, 2);
  EXPECT_FALSE(store.connectedTools().get().contains("Cursor"));
  EXPECT_FALSE(store.connectedTools().get().contains("Zcode"));

  // This replaces the set and does not add to it: before the call it held every connectable tool
  // but Cursor, and afterwards exactly these four, Cursor included.
  store.connectCommonToolsForDemo();
  EXPECT_EQ(store.connectedTools().get(), (std::set<std::string>{"Codex", "Cursor", "Gemini", "WorkBuddy"}));
}

}  // namespace
}  // namespace velmoran::state
