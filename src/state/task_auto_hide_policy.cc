#include "state/task_auto_hide_policy.h"

namespace velmoran::state {

using ledger::AgentSessionState;

bool TaskAutoHidePolicy::isTerminalCandidate(AgentSessionState state) {
  return state == AgentSessionState::Completed || state == AgentSessionState::Cancelled ||
         state == AgentSessionState::Closed;
}

}  // namespace velmoran::state
