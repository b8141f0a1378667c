#pragma once

#include <string>
#include <vector>

#include "ledger/agent_session.h"

namespace velmoran::desktop_bridge {

// Which Codex conversations the bridge follows: the root Codex sessions that
// are shown and at work or waiting, newest activity first. Pure; any thread.
struct CodexDesktopIPCFollowPolicy {
  static constexpr std::size_t kMaxTargets = 20;

  // Session identifiers of the first 20 such sessions; equal activity times
  // are ordered by session identifier.
  static std::vector<std::string> targetConversationIDs(const std::vector<ledger::AgentSession>& sessions);
};

}  // namespace velmoran::desktop_bridge
