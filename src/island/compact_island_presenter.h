#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "island/color.h"
#include "ledger/agent_session.h"
#include "platform/instant.h"
#include "state/island_view.h"
#include "state/task_card.h"

namespace velmoran::state {
class AppState;
}

namespace velmoran::island {

// What the collapsed island reads of the store.
struct CompactIslandInput {
  bool isLiveMode = false;
  bool isDemoMode = false;
  bool hasSelectedLiveSession = false;
  std::vector<ledger::AgentSession> liveRootSessions;
  // Sessions whose request the user answered ("provider:sessionID").
  std::set<std::string> answeredSessionIDs;
  bool isTaskVisible = true;
  bool isTaskIgnored = false;
  std::string taskTitle;
  state::TaskStatus taskStatus = state::TaskStatus::Idle;
  std::size_t taskAgentCount = 0;
  // The approvals the sessions hold, by session, with their request.
  std::map<std::string, std::optional<std::string>> approvalRequests;
  // The demo task asks for an approval, with this request.
  bool taskAsksApproval = false;
  std::optional<std::string> taskApprovalRequest;

  static CompactIslandInput from(const state::AppState& store);
};

// The pill's leading mark: a session's status ring, or the application's mark.
struct CompactLeadingMark {
  struct Ring {
    std::string provider;
    ledger::AgentSessionState state;
    friend bool operator==(const Ring&, const Ring&) = default;
  };
  std::optional<Ring> ring;  // none: the brand mark
  double size = 22;

  friend bool operator==(const CompactLeadingMark&, const CompactLeadingMark&) = default;
};

// What the collapsed island shows: the session that matters most, the demo
// task, or that nothing is shown. Pure; main thread.
struct CompactIslandModel {
  CompactLeadingMark leadingMark;
  std::string title;     // one line, elided
  std::string subtitle;  // one line, elided
  Color accent;          // the dot and its glow
  // The approval the pill names: its session's, or the demo task's. The
  // time it shows since is the view's to fill in.
  std::optional<state::ShownApproval> approval;

  static constexpr double kHeight = 34;
  static constexpr const char* kToolTip = "展开任务面板";
};

CompactIslandModel presentCompactIsland(const CompactIslandInput& input, Instant now);

// The demo task's one-line status.
std::string compactDemoStatus(state::TaskStatus status, std::size_t agentCount);

}  // namespace velmoran::island
