#pragma once

#include <span>

#include "ledger/agent_session.h"

namespace velmoran::state {

// When a finished card may leave the island by itself. Pure; any thread. The
// timing (retention minutes) is the store's.
struct TaskAutoHidePolicy {
  // Completed, cancelled and closed sessions are finished; a failed one is
  // not, so its card stays until the user acts on it.
  static bool isTerminalCandidate(ledger::AgentSessionState state);
  // A finished, unpinned session with no answer awaiting confirmation whose
  // sub-agents (any depth) have all finished too.
  static bool canAutoHide(const ledger::AgentSession& session, bool hasPendingInteraction,
                          std::span<const ledger::AgentSessionState> childStates);
};

}  // namespace velmoran::state
