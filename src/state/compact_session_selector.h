#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ledger/agent_session.h"

namespace velmoran::state {

// Which session the collapsed island speaks for. Pure; any thread.
struct CompactSessionSelector {
  // Among the sessions neither hidden nor ignored: the most recently active
  // one that waits for the user (a question, an approval or a plan not in
  // `answered`), else the most recently active working one, else the most
  // recently active one; on equal times the earlier in the list. None when
  // no session is shown. A request outranks work: it is what the user has to
  // act on, and, while the island is collapsed, the approval shortcut answers the session named here.
  // `answered` holds the sessions ("provider:sessionID") whose request the
  // user has answered: until their agent moves on they wait for it, not for
  // the user.
  static std::optional<ledger::AgentSession> latest(const std::vector<ledger::AgentSession>& sessions,
                                                    const std::set<std::string>& answered = {});
};

}  // namespace velmoran::state
