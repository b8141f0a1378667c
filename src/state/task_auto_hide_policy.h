#pragma once

#include <span>

#include "ledger/agent_session.h"

namespace velmoran::state {

// When a finished card may leave the island by itself. Pure; any thread.
struct TaskAutoHidePolicy {
  // Completed, cancelled and closed sessions are finished; a failed one is
  // not, so its card stays until the user acts on it.
  static bool isTerminalCandidate(ledger::AgentSessionState state);
  // A finished, unpinned session with no answer awaiting confirmation and no
  // sub-agent still at work (an empty list passes).
  static bool canAutoHide(const ledger::AgentSession& session, bool hasPendingInteraction,
                          std::span<const ledger::AgentSessionState> childStates);
};

}  // namespace velmoran::state
