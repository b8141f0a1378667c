/*
 * Picks the followable sessions as pointers into the caller's vector, sorts those pointers, cuts
 * the list to kMaxTargets and copies out only the session identifiers.
 */
#include "desktop_bridge/codex_desktop_ipc_follow_policy.h"

#include <algorithm>

namespace velmoran::desktop_bridge {

namespace {

bool isFollowable(const ledger::AgentSession& session) {
  using S = ledger::AgentSessionState;
  if (session.provider != "codex" || session.parentSessionID || session.isHidden || session.isIgnored) return false;
  switch (session.state) {
    case S::Working:
    case S::WaitingQuestion:
    case S::WaitingApproval:
    case S::WaitingPlan:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> CodexDesktopIPCFollowPolicy::targetConversationIDs(
    const std::vector<ledger::AgentSession>& sessions) {
  std::vector<const ledger::AgentSession*> followable;
  for (const auto& session : sessions) {
    if (isFollowable(session)) followable.push_back(&session);
  }
  std::stable_sort(followable.begin(), followable.end(), [](const auto* a, const auto* b) {
    if (a->lastActivityAt != b->lastActivityAt) return a->lastActivityAt > b->lastActivityAt;
    // Equal times need this second key: without it the input order would decide which sessions
    // survive the cut.
    return a->sessionID < b->sessionID;
  });
  // Cutting must follow the sort, so that the least recently active sessions go: of 23 followable
  // ones, the last 3 are dropped.
  if (followable.size() > kMaxTargets) followable.resize(kMaxTargets);
  std::vector<std::string> ids;
  ids.reserve(followable.size());
  for (const auto* session : followable) ids.push_back(session->sessionID);
  return ids;
}

}  // namespace velmoran::desktop_bridge
