#pragma once

#include <optional>
#include <vector>

#include "ledger/agent_session.h"

namespace velmoran::state {

// Which session the collapsed island speaks for. Pure; any thread.
struct CompactSessionSelector {
  // Among the sessions neither hidden nor ignored: the most recently active
  // working one, else the most recently active one; on equal times the
  // earlier in the list. None when no session is shown.
  static std::optional<ledger::AgentSession> latest(const std::vector<ledger::AgentSession>& sessions);
};

}  // namespace velmoran::state
