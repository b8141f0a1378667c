#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ledger/agent_session.h"
#include "ledger/normalized_event.h"

namespace velmoran::ledger {

// The state machine of an agent session: folds one event into the previous
// session. Events are ordered by their own time, never by arrival, and the
// states that end a turn hold against the turn's stragglers. Pure functions;
// any thread. Callers serialise per session.
struct SessionReducer {
  static constexpr std::string_view kStaleNoActivityErrorCode = SessionStateMarker::kStaleNoActivityErrorCode;
  // Tool activity this soon after a turn ended belongs to that turn.
  static constexpr std::int64_t kLateRoundEventGraceMillis = 5000;

  // The session after `event`; `previous` is none for a session not seen
  // before. An event that shouldIgnore rejects returns `previous` unchanged.
  static AgentSession reduce(const NormalizedEvent& event, const std::optional<AgentSession>& previous);
  // True when `event` comes too late to change `session`.
  static bool shouldIgnore(const NormalizedEvent& event, const AgentSession& session);

  // Waiting for the user's answer, approval or plan decision.
  static bool isWaiting(AgentSessionState state) {
    return state == AgentSessionState::WaitingQuestion || state == AgentSessionState::WaitingApproval ||
           state == AgentSessionState::WaitingPlan;
  }
  // Working or waiting: the turn is still open.
  static bool isActive(AgentSessionState state) { return state == AgentSessionState::Working || isWaiting(state); }
  // Completed, failed or cancelled: the turn ended.
  static bool isRoundTerminal(AgentSessionState state);
  static bool isClosed(AgentSessionState state) { return state == AgentSessionState::Closed; }
  // The turn or the session ended.
  static bool isTerminal(AgentSessionState state) { return isRoundTerminal(state) || isClosed(state); }
};

}  // namespace velmoran::ledger
