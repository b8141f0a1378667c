#pragma once

#include "ledger/agent_session.h"

namespace velmoran::state {

// When a finished card may leave the island by itself. Pure; any thread.
struct TaskAutoHidePolicy {
  // Completed, cancelled and closed sessions are finished; a failed one is
  // not, so its card stays until the user acts on it.
  static bool isTerminalCandidate(ledger::AgentSessionState state);
};

}  // namespace velmoran::state
