/*
 * Chooses one session in a single pass that keeps a running candidate for each rank, as pointers
 * into the caller's list, and returns a copy of the highest-ranked one found.
 */
#include "state/compact_session_selector.h"

#include "ledger/session_reducer.h"

namespace velmoran::state {

std::optional<ledger::AgentSession> CompactSessionSelector::latest(const std::vector<ledger::AgentSession>& sessions,
                                                                  const std::set<std::string>& answered) {
  const ledger::AgentSession* newest = nullptr;
  const ledger::AgentSession* newestWorking = nullptr;
  const ledger::AgentSession* newestWaiting = nullptr;
  // A later session replaces the choice only when strictly newer.
  const auto keepNewer = [](const ledger::AgentSession*& choice, const ledger::AgentSession& session) {
    // With activity times 5, 9 and 9 the second session stays chosen.
    if (!choice || session.lastActivityAt > choice->lastActivityAt) choice = &session;
  };
  for (const auto& session : sessions) {
    if (session.isHidden || session.isIgnored) continue;
    keepNewer(newest, session);
    if (session.state == ledger::AgentSessionState::Working) keepNewer(newestWorking, session);
    // An answered session is barred only from the waiting rank; it can still be returned as the
    // newest of all.
    if (ledger::SessionReducer::isWaiting(session.state) && !answered.contains(session.id())) {
      keepNewer(newestWaiting, session);
    }
  }
  for (const ledger::AgentSession* choice : {newestWaiting, newestWorking, newest}) {
    if (choice) return *choice;
  }
  return std::nullopt;
}

}  // namespace velmoran::state
