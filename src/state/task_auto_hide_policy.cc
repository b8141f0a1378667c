/*
 * Grants hiding only when one finished-state test passes for the session and for each child state
 * given, and nothing pins it or awaits an answer.
 */
#include "state/task_auto_hide_policy.h"

#include <algorithm>

namespace velmoran::state {

using ledger::AgentSessionState;

bool TaskAutoHidePolicy::isTerminalCandidate(AgentSessionState state) {
  return state == AgentSessionState::Completed || state == AgentSessionState::Cancelled ||
         state == AgentSessionState::Closed;
}

bool TaskAutoHidePolicy::canAutoHide(const ledger::AgentSession& session, bool hasPendingInteraction,
                                     std::span<const AgentSessionState> childStates) {
  // With no children all_of yields true, so the session's own conditions decide.
  return isTerminalCandidate(session.state) && !session.isPinned && !hasPendingInteraction &&
         std::all_of(childStates.begin(), childStates.end(), isTerminalCandidate);
}

}  // namespace velmoran::state
