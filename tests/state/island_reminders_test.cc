/*
 * Checks which reminder an AppState shows for an agent session and what its switches do to it.
 * Tests hand sessions to presentLive, flip switches on reminders() and read the current reminder
 * back from shown(). The table tests build a new AppState per row so that switches and a shown
 * reminder don't carry over, while the others use the fixture's store. Requests to replan quota
 * reminders leave that store through the host callback and are collected in quotaReplans.
 */
#include <gtest/gtest.h>

#include "state/app_state.h"
#include "state_test_support.h"

namespace velmoran::state {
namespace {

using namespace testing;
using S = ledger::AgentSessionState;
using K = IslandReminderKind;

class IslandRemindersTest : public ::testing::Test {
 protected:
  velmoran::testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  CallbackHost host;
  AppState store{scheduler, defaults};
  std::vector<bool> quotaReplans;

  void SetUp() override {
    host.onReplanQuotaReminders = [this](bool checkLow) { quotaReplans.push_back(checkLow); };
    store.setHost(host);
  }

  // Builds sessions that share the identity codex:a, so rows differ only in state and texts.
  // Passing {} for an optional means the value is absent, not an empty string.
  static AgentSession session(S state, std::optional<std::string> project = "velmoran",
                              std::optional<std::string> tool = "Bash", std::optional<std::string> error = {}) {
    auto s = sessionFor("codex", "a", state);
    s.projectName = std::move(project);
    s.lastToolName = std::move(tool);
    s.errorCode = std::move(error);
    return s;
  }
};

// The detail line falls back step by step: a failure uses its error code, then the project, then
// the agent name; a completion uses the project, then the name. Failure rows pass with both
// switches off because neither switch governs failures.
TEST_F(IslandRemindersTest, EachStateGivesItsReminderUnderItsSwitches) {
  struct Case {
    const char* name;
    AgentSession session;
    bool question, complete;
    // Empty means the presented session must not change what is shown: in the working row the plan
    // reminder from before stays up instead of being dismissed.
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
    AppState each{scheduler, defaults};
    IslandReminders& reminders = each.reminders();
    reminders.setQuestionEnabled(c.question);
    reminders.setCompletionEnabled(c.complete);
    reminders.presentLive(session(S::WaitingPlan));  // shown before: replaced or left in place
    // Copied by value, so it still holds the earlier reminder after the next presentLive replaces
    // it.
    const auto before = reminders.shown().get();
    reminders.presentLive(c.session);
    const auto& shown = reminders.shown().get();
    if (!c.kind) {
      EXPECT_EQ(shown, before);
      continue;
    }
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->kind, *c.kind);
    EXPECT_EQ(shown->title, c.title);
    EXPECT_EQ(shown->detail, c.detail);
    if (before) {
      EXPECT_NE(shown->id, before->id);
    }
  }
}

// Uses a failure for the disabled case because the per-kind switches don't hold failures back, so
// the main switch has to be what keeps the reminder away.
TEST_F(IslandRemindersTest, NothingWhileRemindersAreOffAndEveryReminderIsNew) {
  store.reminders().setEnabled(false);
  store.reminders().presentLive(session(S::Failed));
  EXPECT_FALSE(store.reminders().shown().get());
  store.reminders().setEnabled(true);
  store.reminders().presentLive(session(S::Completed));
  // The id is copied before the same session is presented again; an equal session must still yield
  // a new reminder instead of being treated as a duplicate.
  const Uuid first = store.reminders().shown().get()->id;
  store.reminders().presentLive(session(S::Completed));
  EXPECT_NE(store.reminders().shown().get()->id, first);
  store.reminders().dismiss();
  EXPECT_FALSE(store.reminders().shown().get());
}

// The question switch covers questions and approvals but spares a plan that is already up. Each
// row shows one reminder, turns one switch off and looks whether the reminder survived.
TEST_F(IslandRemindersTest, SwitchingAKindOffClearsOnlyItsShownReminder) {
  struct Case {
    const char* name;
    S shown;
    void (IslandReminders::*setter)(bool);
    bool cleared;
  };
  const Case cases[] = {
      {"reminders off clear any", S::WaitingPlan, &IslandReminders::setEnabled, true},
      {"questions off clear a question", S::WaitingQuestion, &IslandReminders::setQuestionEnabled, true},
      {"questions off clear an approval", S::WaitingApproval, &IslandReminders::setQuestionEnabled, true},
      {"questions off keep a plan", S::WaitingPlan, &IslandReminders::setQuestionEnabled, false},
      {"questions off keep a completion", S::Completed, &IslandReminders::setQuestionEnabled, false},
      {"completions off clear a completion", S::Completed, &IslandReminders::setCompletionEnabled, true},
      {"completions off keep a failure", S::Failed, &IslandReminders::setCompletionEnabled, false},
      {"start off keeps anything", S::Completed, &IslandReminders::setStartEnabled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one defaults object, yet a new store has to show its reminder even after an
    // earlier row turned reminders off.
    AppState each{scheduler, defaults};
    IslandReminders& reminders = each.reminders();
    reminders.presentLive(session(c.shown));
    ASSERT_TRUE(reminders.shown().get());
    (reminders.*c.setter)(false);
    EXPECT_EQ(!reminders.shown().get(), c.cleared);
  }
}

TEST_F(IslandRemindersTest, SwitchesThatChangeQuotaRemindersAskForAReplan) {
  int permissionRequests = 0;
  host.onRequestNotificationPermission = [&] { ++permissionRequests; };
  store.reminders().setStartEnabled(true);
  store.reminders().setCompletionEnabled(false);
  store.reminders().setQuestionEnabled(false);
  store.reminders().setSystemNotificationStatus("已允许");
  EXPECT_TRUE(quotaReplans.empty());

  store.reminders().setEnabled(true);  // also when unchanged
  store.reminders().setQuotaLowEnabled(true);
  store.reminders().setQuotaResetEnabled(true);
  store.reminders().setSystemNotificationsEnabled(true, false);  // restoring: no permission prompt
  EXPECT_EQ(permissionRequests, 0);
  // Permission is asked for only when turning on with the second argument true: of (true, false),
  // (true, true) and (false, true), just the middle call counts.
  store.reminders().setSystemNotificationsEnabled(true, true);
  store.reminders().setSystemNotificationsEnabled(false, true);
  EXPECT_EQ(permissionRequests, 1);
  // Six entries for the six calls since the empty check: setEnabled, the two quota switches and
  // three system notification calls.
  EXPECT_EQ(quotaReplans, std::vector<bool>(6, false));  // a switch never checks low quota by itself
  EXPECT_TRUE(store.preferences().notifyOnStart().get());
  EXPECT_TRUE(store.preferences().notifyOnQuotaLow().get());
  EXPECT_TRUE(store.preferences().notifyOnQuotaReset().get());
  EXPECT_FALSE(store.preferences().systemNotificationsEnabled().get());
  EXPECT_EQ(store.reminders().systemNotificationStatus().get(), "已允许");
}

}  // namespace
}  // namespace velmoran::state
