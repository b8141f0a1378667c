/*
 * Folds one event into a session in two stages. A gate first compares the event's time with the
 * session's last activity and, for ended sessions, weighs the event's type; a refused event leaves
 * the session as it was. An accepted one is merged into a copy, or into a fresh session when there
 * is none: details first, then the lifting of a stale mark, then the state change for its type.
 */
#include "ledger/session_reducer.h"

#include <algorithm>

namespace velmoran::ledger {

namespace {

using Type = AgentEventType;
using State = AgentSessionState;

// The mark is an error code, so resetting the code also lifts the mark.
bool isStaleMarked(const AgentSession& session) {
  return session.errorCode == SessionReducer::kStaleNoActivityErrorCode;
}

// Error codes reach the card's status line, so only short plain tokens pass.
std::optional<std::string> sanitizedCode(const std::optional<std::string>& code) {
  // A code that is empty or over 64 bytes is dropped whole, never shortened. "rate_limit" passes;
  // "HTTP 500" fails on its space.
  if (!code || code->empty() || code->size() > 64) return std::nullopt;
  const bool plain = std::all_of(code->begin(), code->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  });
  return plain ? code : std::nullopt;
}

AgentSession newSession(const NormalizedEvent& event) {
  AgentSession session;
  session.provider = event.provider;
  session.sessionID = event.sessionID;
  session.parentSessionID = event.parentSessionID;
  session.projectName = event.projectName;
  session.agentType = event.payloadValue("agent_type");
  const std::string shownName = ProviderDisplayName::name(event.provider);
  session.title = event.projectName ? *event.projectName + " · " + shownName + " 工作会话" : shownName + " 工作会话";
  // Only a starting point: reduce applies the same event next, so a first prompt already returns
  // Working.
  session.state = State::Detected;
  session.firstSeenAt = event.occurredAt;
  session.lastActivityAt = event.occurredAt;
  return session;
}

}  // namespace

// Closed is left out because shouldIgnore has separate rules for it.
bool SessionReducer::isRoundTerminal(AgentSessionState state) {
  return state == State::Completed || state == State::Failed || state == State::Cancelled;
}

bool SessionReducer::shouldIgnore(const NormalizedEvent& event, const AgentSession& session) {
  const Instant t = event.occurredAt;
  const Instant l = session.lastActivityAt;
  // Holds in every state and keeps lastActivityAt from moving backwards.
  if (t < l) return true;
  if (isClosed(session.state)) {
    if (t == l) return true;
    // A stale close was inferred from silence, so any later event disproves it. Other closed
    // sessions reopen only on a start or a prompt.
    if (isStaleMarked(session)) return false;
    return event.type != Type::SessionStarted && event.type != Type::UserPrompt;
  }
  if (!isRoundTerminal(session.state)) return false;  // active: equal times are accepted
  // On equal times the ending wins, whichever event arrives second.
  if (t == l) return true;
  switch (event.type) {
    case Type::SessionEnded:
      // An ended turn may still become Closed; a repeated "completed", or an end without a result,
      // is ignored.
      return event.payloadValue("result") != "closed";
    case Type::SessionStarted:
    case Type::UserPrompt:
    case Type::QuestionRequested:
    case Type::ApprovalRequested:
    case Type::PlanRequested:
      return false;
    // With 5000 ms of grace, a tool event 4999 ms after the last activity is dropped, while one at
    // 5000 ms reopens the session as Working.
    case Type::ToolStarted:
    case Type::ToolFinished:
    case Type::ToolFailed:
    case Type::SubagentStarted:
      // t > l here, so the subtraction cannot overflow.
      return static_cast<std::uint64_t>(t.millis) - static_cast<std::uint64_t>(l.millis) <
             static_cast<std::uint64_t>(kLateRoundEventGraceMillis);
    // None of these shows that a new turn began, so an ended one stays ended.
    case Type::SessionDetected:
    case Type::SubagentFinished:
    case Type::InteractionCancelled:
    case Type::UsageUpdated:
      return true;
  }
  return true;
}

AgentSession SessionReducer::reduce(const NormalizedEvent& event, const std::optional<AgentSession>& previous) {
  if (previous && shouldIgnore(event, *previous)) return *previous;
  // Past shouldIgnore the event is never earlier than the session's last activity.
  AgentSession session = previous ? *previous : newSession(event);

  const bool wasStale = previous && isStaleMarked(*previous);
  session.lastActivityAt = event.occurredAt;
  // Absent values keep what earlier events supplied; a sparse event erases nothing.
  if (event.parentSessionID) session.parentSessionID = event.parentSessionID;
  if (event.projectName) session.projectName = event.projectName;
  if (auto agentType = event.payloadValue("agent_type")) session.agentType = std::move(agentType);
  // A sub-agent's card is titled by its type; otherwise the title stays.
  if (session.parentSessionID && session.agentType) session.title = *session.agentType;
  if (auto model = event.payloadValue("model")) session.modelName = std::move(model);
  // Counts accepted events, even those that change no state; ignored ones return before this.
  session.revision += 1;
  // Runs before the switch, so even a usage update, which sets no state itself, wakes a stale
  // session. The switch may still replace Working, for example with a waiting state.
  if (wasStale) {
    session.state = State::Working;
    session.errorCode.reset();
  }

  switch (event.type) {
    case Type::SessionDetected:
    case Type::UsageUpdated:
      break;
    case Type::SessionStarted:
      session.state = State::Working;
      session.errorCode.reset();
      break;
    case Type::UserPrompt:
    case Type::ToolStarted:
    case Type::ToolFinished:
    case Type::ToolFailed:
    case Type::SubagentStarted:
      // A failed tool leaves the session working: its code is not the session's.
      session.state = State::Working;
      session.errorCode.reset();
      if (auto tool = event.payloadValue("tool_name")) session.lastToolName = std::move(tool);
      break;
    case Type::SubagentFinished:
      // For a session without a parent this event leaves the state alone.
      if (session.parentSessionID) session.state = State::Completed;
      break;
    case Type::QuestionRequested:
      session.state = State::WaitingQuestion;
      break;
    case Type::ApprovalRequested:
      session.state = State::WaitingApproval;
      break;
    case Type::PlanRequested:
      session.state = State::WaitingPlan;
      break;
    case Type::InteractionCancelled:
      // Only a waiting session has something to cancel; a Detected one must not turn Working here.
      if (SessionReducer::isWaiting(session.state)) session.state = State::Working;
      break;
    case Type::SessionEnded: {
      // A missing or unknown result matches no branch: the state stays, though activity time and
      // revision have moved.
      const auto result = event.payloadValue("result");
      if (result == "completed") {
        session.state = State::Completed;
      } else if (result == "failed") {
        session.state = State::Failed;
        // A missing or refused code stores none, replacing any earlier one.
        session.errorCode = sanitizedCode(event.payloadValue("error_code"));
      } else if (result == "cancelled") {
        session.state = State::Cancelled;
      } else if (result == "closed") {
        session.state = State::Closed;
      }
      break;
    }
  }
  return session;
}

}  // namespace velmoran::ledger
