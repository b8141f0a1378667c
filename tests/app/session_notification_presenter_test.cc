/*
 * Checks what a session state turns into when it is notified: an identifier, a title and a body,
 * the key for an event, and a theme sound. Tables pair states with expected results, and each row
 * goes straight through the presenter's static calls, so no state passes between tests. The sound
 * test also reads the machine's sound theme directory, so it fails where those files are not
 * installed.
 */
#include "app/session_notification_presenter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "app_test_support.h"

namespace velmoran::app {
namespace {

using ledger::AgentSessionState;

TEST(SessionNotificationPresenterTest, AnnouncesEachStateOnlyWithItsSwitch) {
  // The braces fill the switches by position. As the rows below show, the first governs Working,
  // the second WaitingApproval and the third Completed: {true, false, true} silences only the
  // approval among these.
  const SessionNotificationSwitches allOn{true, true, true};
  const SessionNotificationSwitches allOff{false, false, false};
  struct Case {
    AgentSessionState state;
    SessionNotificationSwitches switches;
    // nullopt means the state must produce no notification at all, not an empty one.
    std::optional<SessionNotificationContent> want;
  };
  const Case cases[] = {
      {AgentSessionState::Working, allOn, SessionNotificationContent{"started", "Codex 任务已开始", "Codex 会话已开始工作。"}},
      {AgentSessionState::Working, {false, true, true}, std::nullopt},
      {AgentSessionState::WaitingQuestion, allOn,
       SessionNotificationContent{"question", "Codex 有请求等你处理", "Codex 会话正在等待处理。"}},
      {AgentSessionState::WaitingApproval, allOn,
       SessionNotificationContent{"approval", "Codex 有审批等你处理", "Codex 正在等待一次性批准。"}},
      {AgentSessionState::WaitingPlan, allOn,
       SessionNotificationContent{"plan", "Codex 等待计划反馈", "Codex 正在等待你回原工具确认计划。"}},
      {AgentSessionState::WaitingApproval, {true, false, true}, std::nullopt},
      {AgentSessionState::Completed, allOn,
       SessionNotificationContent{"completed", "Codex 本轮任务已结束", "Codex 任务本轮已结束。"}},
      {AgentSessionState::Completed, {true, true, false}, std::nullopt},
      // A failure is announced whatever the three switches say.
      {AgentSessionState::Failed, allOff, SessionNotificationContent{"failed", "Codex 任务遇到问题", "Codex 任务遇到错误。"}},
      {AgentSessionState::Detected, allOn, std::nullopt},
      {AgentSessionState::Cancelled, allOn, std::nullopt},
      {AgentSessionState::Closed, allOn, std::nullopt},
  };
  for (const auto& c : cases) {
    // Some states have two rows, so the trace alone does not identify the row; the expected value
    // does.
    SCOPED_TRACE(std::string(ledger::rawValue(c.state)));
    EXPECT_EQ(SessionNotificationPresenter::present(app_test_support::session("codex", "a", c.state), c.switches),
              c.want);
  }
}

TEST(SessionNotificationPresenterTest, NamesTheToolByItsDisplayNameAndKeysByEvent) {
  // Failed is announced under any switches, so the empty braces do not affect the result.
  const auto content = SessionNotificationPresenter::present(
      app_test_support::session("deepseek", "s", AgentSessionState::Failed), {});
  // Stops the test here when there is no content, since the next line dereferences it.
  ASSERT_TRUE(content);
  EXPECT_EQ(content->title, "DeepSeek Harness 任务遇到问题");
  // Tool, event id, digest and the suffix passed in are joined by colons, so another suffix gives
  // the same event a different key.
  EXPECT_EQ(SessionNotificationPresenter::key(app_test_support::event("codex", "e1"), "failed"),
            "codex:e1:sha256:" + std::string(64, 'a') + ":failed");
}

}  // namespace
}  // namespace velmoran::app

namespace velmoran::app {
namespace {

TEST(SessionNotificationPresenterTest, EachAnnouncedStateHasAThemeSound) {
  using ledger::AgentSessionState;
  const std::pair<AgentSessionState, std::optional<std::string_view>> cases[] = {
      {AgentSessionState::Working, "message"},
      {AgentSessionState::WaitingQuestion, "message-new-instant"},
      {AgentSessionState::WaitingApproval, "message-new-instant"},
      {AgentSessionState::WaitingPlan, "message-new-instant"},
      {AgentSessionState::Completed, "complete"},
      {AgentSessionState::Failed, "dialog-error"},
      {AgentSessionState::Detected, std::nullopt},
      {AgentSessionState::Cancelled, std::nullopt},
      {AgentSessionState::Closed, std::nullopt}};
  for (const auto& [state, want] : cases) {
    SCOPED_TRACE(std::string(ledger::rawValue(state)));
    EXPECT_EQ(SessionNotificationPresenter::stateSound(state), want);
    // Every named sound is in the installed freedesktop theme.
    if (want) {
      // access() returns 0 when this process can read the file; "complete" becomes
      // /usr/share/sounds/freedesktop/stereo/complete.oga.
      EXPECT_EQ(::access(("/usr/share/sounds/freedesktop/stereo/" + std::string(*want) + ".oga").c_str(), R_OK), 0);
    }
  }
}

}  // namespace
}  // namespace velmoran::app
