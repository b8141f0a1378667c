/*
 * Builds what the collapsed island shows in two steps: `from` gathers the needed values from the
 * store, and presentCompactIsland turns them and a time into a model without going back to the
 * store. At most one session, picked from the live roots, is used for the ring, text, approval and
 * accent; the demo task serves where there is none. Each part of the model is chosen by its own
 * chain of conditions, so a change of priority in one does not carry over to the others.
 */
#include "island/compact_island_presenter.h"

#include "island/status_colors.h"
#include "state/compact_session_selector.h"
#include "state/app_state.h"
#include "state/task_status_line_builder.h"

namespace velmoran::island {

using ledger::AgentSessionState;
using state::TaskStatus;

CompactIslandInput CompactIslandInput::from(const state::AppState& store) {
  const state::TaskCard& task = store.task().get();
  std::map<std::string, std::optional<std::string>> approvals;
  // Only approvals are kept. A session waiting on another kind of interaction has no entry, so the
  // lookup in presentCompactIsland finds nothing for it.
  for (const auto& [session, interaction] : store.interactions().live().get()) {
    if (interaction.kind == state::InteractionKind::Approval) approvals.emplace(session, interaction.requestID);
  }
  // Worked out first because it also guards the dereference of task.interaction for the request
  // below.
  const bool taskAsksApproval = task.interaction && task.interaction->kind == state::InteractionKind::Approval;
  // Designated initializers must follow the order in which the struct declares its fields; a new
  // field goes in the same place in both.
  return {.isLiveMode = store.live().isLiveMode().get(),
          .isDemoMode = store.isDemoMode().get(),
          .hasSelectedLiveSession = store.live().selectedSession().has_value(),
          .liveRootSessions = store.live().rootSessions(),
          .answeredSessionIDs = store.interactions().answeredSessionIDs(),
          .isTaskVisible = store.isTaskVisible().get(),
          .isTaskIgnored = store.isTaskIgnored().get(),
          .taskTitle = task.title,
          .taskStatus = task.status,
          .taskAgentCount = task.agents.size(),
          .approvalRequests = std::move(approvals),
          .taskAsksApproval = taskAsksApproval,
          .taskApprovalRequest = taskAsksApproval ? task.interaction->requestID : std::nullopt};
}

// Only the working text uses the count: Working with 3 agents gives "正在运行 · 3 个 Agent".
std::string compactDemoStatus(TaskStatus status, std::size_t agentCount) {
  switch (status) {
    case TaskStatus::Idle: return "空闲 · 等待新任务";
    case TaskStatus::Working: return "正在运行 · " + std::to_string(agentCount) + " 个 Agent";
    case TaskStatus::Waiting: return "等待你处理交互请求";
    case TaskStatus::Completed: return "任务已完成";
    case TaskStatus::Failed: return "任务遇到问题";
    case TaskStatus::Cancelled: return "任务已取消";
  }
  return {};
}

namespace {

// Turns a task status into a session state so that the demo can use the same ring. Idle, Failed
// and Cancelled share the Completed ring with a finished task; the subtitle and accent tell them
// apart.
AgentSessionState demoRingState(TaskStatus status) {
  switch (status) {
    case TaskStatus::Working: return AgentSessionState::Working;
    case TaskStatus::Waiting: return AgentSessionState::WaitingQuestion;
    default: return AgentSessionState::Completed;
  }
}

}  // namespace

CompactIslandModel presentCompactIsland(const CompactIslandInput& input, Instant now) {
  const std::optional<ledger::AgentSession> shown = state::CompactSessionSelector::latest(input.liveRootSessions, input.answeredSessionIDs);
  const bool neitherMode = !input.isDemoMode && !input.isLiveMode;
  const bool nothingSelected = input.isLiveMode && !input.hasSelectedLiveSession;
  CompactIslandModel model;

  if (shown) {
    model.leadingMark = {CompactLeadingMark::Ring{shown->provider, shown->state}, 24};
  } else if (input.isDemoMode) {
    model.leadingMark = {CompactLeadingMark::Ring{"codex", demoRingState(input.taskStatus)}, 24};
  } else {
    model.leadingMark = {std::nullopt, 22};
  }

  // Live mode with no selected session comes before `shown`, so the text can say there is no
  // session even when the selector found one. Moving this test down would change that.
  if (nothingSelected) {
    model.title = "暂无进行中的会话";
    model.subtitle = "点击查看会话历史";
  } else if (shown) {
    model.title = shown->title;
    const state::TaskStatusLine line =
        state::TaskStatusLineBuilder::make({.state = shown->state, .toolName = shown->lastToolName, .now = now});
    model.subtitle = shown->providerDisplayName() + " · " + line.stateText;
  } else if (neitherMode) {
    model.title = "Velmoran";
    model.subtitle = "本机实时监听中";
  } else if (input.isTaskVisible) {
    model.title = input.taskTitle;
    model.subtitle = compactDemoStatus(input.taskStatus, input.taskAgentCount);
  } else if (input.isTaskIgnored) {
    model.title = "暂无显示的会话";
    model.subtitle = "点击打开面板";
  } else {
    model.title = "任务已收起";
    model.subtitle = "点击查看任务状态";
  }

  // Follows the text's priority: an approval is named only when the title is its session's. Both
  // the state and an entry in the map are needed; the entry's request may still be empty.
  if (shown && !nothingSelected && shown->state == ledger::AgentSessionState::WaitingApproval) {
    if (const auto it = input.approvalRequests.find(shown->id()); it != input.approvalRequests.end()) {
      model.approval = state::ShownApproval{shown->id(), it->second};
    }
  } else if (!shown && !nothingSelected && !neitherMode && input.isTaskVisible && input.taskAsksApproval) {
    // The demo task has no session ID, so kDemoCard stands in its place. The conditions above
    // match those under which the title is the task's.
    model.approval = state::ShownApproval{std::string(state::IslandView::kDemoCard), input.taskApprovalRequest};
  }

  if (shown) {
    model.accent = StatusColors::of(shown->state);
  } else if (!input.isDemoMode) {
    // Without a session or demo mode there is no status to colour, so a fixed translucent blue is
    // used.
    model.accent = Color::hex("#38BDF8").withOpacity(0.65);
  } else {
    model.accent = StatusColors::of(input.taskStatus, Color::hex("#64748B"));
  }
  return model;
}

}  // namespace velmoran::island
