/*
 * Maps a session's state to notification texts and a sound name, and builds a key from an event.
 * present yields nothing when the state has no notification or its switch is off, while stateSound
 * looks at the state alone. The functions keep nothing between calls, so their order does not
 * matter.
 */
#include "app/session_notification_presenter.h"

namespace velmoran::app {

namespace {

// Titles and bodies begin with a space because the provider's display name is put in front of
// them.
struct Row {
  const char* kind;
  const char* title;
  const char* body;
};

}  // namespace

std::optional<SessionNotificationContent> SessionNotificationPresenter::present(
    const ledger::AgentSession& session, const SessionNotificationSwitches& switches) {
  using ledger::AgentSessionState;
  std::optional<Row> row;
  switch (session.state) {
    case AgentSessionState::Working:
      if (switches.notifyOnStart) row = Row{"started", " 任务已开始", " 会话已开始工作。"};
      break;
    // notifyOnQuestion governs all three waiting states, which still differ in kind and text.
    case AgentSessionState::WaitingQuestion:
      if (switches.notifyOnQuestion) row = Row{"question", " 有请求等你处理", " 会话正在等待处理。"};
      break;
    case AgentSessionState::WaitingApproval:
      if (switches.notifyOnQuestion) row = Row{"approval", " 有审批等你处理", " 正在等待一次性批准。"};
      break;
    case AgentSessionState::WaitingPlan:
      if (switches.notifyOnQuestion) row = Row{"plan", " 等待计划反馈", " 正在等待你回原工具确认计划。"};
      break;
    case AgentSessionState::Completed:
      if (switches.notifyOnComplete) row = Row{"completed", " 本轮任务已结束", " 任务本轮已结束。"};
      break;
    case AgentSessionState::Failed:
      // No switch is consulted here: a failure yields content even with all of them off.
      row = Row{"failed", " 任务遇到问题", " 任务遇到错误。"};
      break;
    // Named one by one instead of under a default, so a compiler that warns about unhandled
    // enumerators can point to a newly added state.
    case AgentSessionState::Detected:
    case AgentSessionState::Cancelled:
    case AgentSessionState::Closed:
      break;
  }
  if (!row) return std::nullopt;
  const std::string name = session.providerDisplayName();
  return SessionNotificationContent{row->kind, name + row->title, name + row->body};
}

std::optional<std::string_view> SessionNotificationPresenter::stateSound(ledger::AgentSessionState state) {
  using ledger::AgentSessionState;
  switch (state) {
    case AgentSessionState::Working:
      return "message";
    case AgentSessionState::WaitingQuestion:
    case AgentSessionState::WaitingApproval:
    case AgentSessionState::WaitingPlan:
      return "message-new-instant";
    case AgentSessionState::Completed:
      return "complete";
    case AgentSessionState::Failed:
      return "dialog-error";
    case AgentSessionState::Detected:
    case AgentSessionState::Cancelled:
    case AgentSessionState::Closed:
      break;
  }
  return std::nullopt;
}

// Provider codex, eventID e1, payloadDigest d1 and kind failed give codex:e1:d1:failed; the same
// event under another kind gets a different key.
std::string SessionNotificationPresenter::key(const ledger::NormalizedEvent& event, std::string_view kind) {
  std::string key = event.provider;
  key += ':';
  key += event.eventID;
  key += ':';
  key += event.payloadDigest;
  key += ':';
  key += kind;
  return key;
}

}  // namespace velmoran::app
