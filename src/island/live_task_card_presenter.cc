/*
 * Turns one LiveTaskCardInput into the LiveTaskCardModel that the card draws, through free
 * functions that keep no state between calls. presentLiveTaskCard settles the card's state first,
 * because the status line, both colour tables, the elapsed label and the failure action are chosen
 * from it. Where a session is given, its own state, error code and hidden flag are preferred to
 * what the task says; without one the task stands in. Display switches in the input then decide
 * which optional parts are filled, and a part left empty is how the model says not to show it.
 */
#include "island/live_task_card_presenter.h"

#include "state/task_status_line_builder.h"

namespace velmoran::island {

namespace {

using ledger::AgentSessionState;
using state::TaskStatus;

// A task whose model equals this text counts as having none, so neither the header nor the source
// tooltip names it.
constexpr const char* kUnknownModel = "未提供";
// Compared with a tool's status as plain text. A tool reaches the running strip only on an exact
// match, so this must stay equal to the wording the task card carries.
constexpr const char* kRunningTool = "进行中";

struct BorderStyle {
  Color color;
  double opacity;
  double hovered;
};

// Picks the border's colour with its resting and hovered opacity. The three waiting states share
// amber, and detected, cancelled and closed break out to the faint white below, as would a state
// the switch doesn't list.
BorderStyle borderStyle(AgentSessionState state) {
  switch (state) {
    case AgentSessionState::Working: return {Color::hex("#38BDF8"), 0.18, 0.34};
    case AgentSessionState::WaitingQuestion:
    case AgentSessionState::WaitingApproval:
    case AgentSessionState::WaitingPlan: return {Color::hex("#FBBF24"), 0.28, 0.44};
    case AgentSessionState::Completed: return {Color::hex("#34D399"), 0.14, 0.28};
    case AgentSessionState::Failed: return {Color::hex("#FB7185"), 0.26, 0.42};
    case AgentSessionState::Detected:
    case AgentSessionState::Cancelled:
    case AgentSessionState::Closed: break;
  }
  return {Color::hex("#FFFFFF"), 0.08, 0.16};
}

// Without a session the task's own text is shown, with no tooltip and no ticking. With one, the
// dash stays until an interval is loaded. An ended interval gives its length in any state, but an
// open one is counted only while the session is working: an open interval on a session waiting for
// approval still shows "—".
ElapsedLabelModel elapsedLabel(const LiveTaskCardInput& input, AgentSessionState state) {
  if (!input.session) return {input.task.elapsed, "", false};
  ElapsedLabelModel label{"—", "最近运行时段", false};
  if (!input.workInterval) return label;
  if (input.workInterval->end) {
    label.text = input.workInterval->elapsed(input.now);
  } else if (state == AgentSessionState::Working) {
    label.text = input.workInterval->elapsed(input.now);
    label.ticking = true;
  }
  return label;
}

TaskActionsModel taskActions(const LiveTaskCardInput& input) {
  const state::TaskCard& task = input.task;
  TaskActionsModel actions;
  actions.expanded = input.actionsExpanded;
  // The icon and the expanded button group exclude each other, so the icon gives way as soon as
  // the actions unfold.
  actions.showsSourceIcon = input.showTaskSource && !input.actionsExpanded;
  actions.sourceProvider = input.session ? input.session->provider : "codex";
  actions.sourceName = task.source;
  actions.sourceToolTip = task.source;
  // Only the tooltip gains the model: source "Codex" with model "M" reads "Codex · M", while
  // sourceName stays "Codex" for accessibility.
  if (input.showModel && task.model != kUnknownModel) actions.sourceToolTip += " · " + task.model;
  if (input.isLiveMode && input.session && input.session->provider == "codex") {
    ReadAloudButtonModel read;
    read.symbol = input.isSpeakingReadAloud ? "stop.fill" : "speaker.wave.2.fill";
    read.accessibleName = input.isSpeakingReadAloud ? "停止朗读" : "朗读 Codex 最新回复";
    // Loading is tested before speaking. If both flags are set, the tooltip tells of loading while
    // the symbol and accessible name are those for stopping, and the button is disabled.
    read.toolTip = input.isLoadingReadAloud    ? "正在读取 Codex 回复…"
                   : input.isSpeakingReadAloud ? "停止朗读"
                                               : "朗读 Codex 最新回复";
    read.enabled = !input.isLoadingReadAloud;
    actions.readAloud = read;
  }
  actions.pinSymbol = task.isPinned ? "pin.fill" : "pin";
  actions.pinLabel = task.isPinned ? "取消固定任务" : "固定任务";
  actions.pinActive = task.isPinned;
  if (!input.isLiveMode) {
    actions.jumpLabel = "模拟跳转到原工具";
  } else {
    actions.jumpLabel = "打开" + (input.session ? input.session->providerDisplayName() : std::string("AI 工具"));
  }
  return actions;
}

}  // namespace

// The values fill the struct by position, so they must follow its field order. The first four are
// the standard sizes times 0.92 or 1.16; the last three, for the sub-agent strip, use 0.94 and
// 1.14, so a 12.5 row becomes 11.75 or 14.25.
CardFontSizes CardFontSizes::forSetting(const std::string& taskFontSize) {
  // The header's texts scale by 0.92 and 1.16; the sub-agent strip has
  // sizes of its own for the two settings.
  if (taskFontSize == "紧凑") return {10.58, 10.12, 13.34, 11.04, 10.81, 11.75, 10.34};
  if (taskFontSize == "大号") return {13.34, 12.76, 16.82, 13.92, 13.11, 14.25, 12.54};
  return {};
}

// A session's state wins even if the task's status disagrees. A task has just one waiting status,
// so without a session it can't become an approval or plan wait.
AgentSessionState cardState(const state::TaskCard& task, const std::optional<ledger::AgentSession>& session) {
  if (session) return session->state;
  switch (task.status) {
    case TaskStatus::Idle: return AgentSessionState::Detected;
    case TaskStatus::Working: return AgentSessionState::Working;
    case TaskStatus::Waiting: return AgentSessionState::WaitingQuestion;
    case TaskStatus::Completed: return AgentSessionState::Completed;
    case TaskStatus::Failed: return AgentSessionState::Failed;
    case TaskStatus::Cancelled: return AgentSessionState::Cancelled;
  }
  return AgentSessionState::Detected;
}

// Tries the sources from most to least specific: the session's error code, the task's own reason,
// then the mapper's answer for no code. An empty error code counts as none, and a failed card
// therefore always gets a reason.
std::optional<std::string> displayFailureReason(const state::TaskCard& task,
                                                const std::optional<ledger::AgentSession>& session,
                                                AgentSessionState state) {
  if (state != AgentSessionState::Failed) return std::nullopt;
  if (session && session->errorCode && !session->errorCode->empty()) {
    return std::string(state::TaskFailureActionMapper::reason(*session->errorCode));
  }
  if (task.failureReason) return task.failureReason;
  return std::string(state::TaskFailureActionMapper::reason(std::nullopt));
}

// With a session the mapper decides alone and the state argument is not read. The state matters
// only without one, where a failed task offers a plain open action.
std::optional<state::TaskFailureAction> failureAction(const std::optional<ledger::AgentSession>& session,
                                                      bool hasRetryRecord, AgentSessionState state) {
  if (session) return state::TaskFailureActionMapper::action(*session, hasRetryRecord);
  if (state != AgentSessionState::Failed) return std::nullopt;
  return state::TaskFailureAction{state::TaskFailureActionKind::Open, "打开"};
}

// An empty previous state compares unequal to Failed, so a first failure counts as fresh. Failed
// followed by Failed gives false, which keeps repeated refreshes from shaking the card again.
bool shakesOnFailure(std::optional<AgentSessionState> previous, AgentSessionState next) {
  return next == AgentSessionState::Failed && previous != AgentSessionState::Failed;
}

// Uses the same hues as borderStyle for working, waiting, completed and failed, so change the two
// together. The remaining states are slate here but white on the border.
Color cardStateColor(AgentSessionState state) {
  switch (state) {
    case AgentSessionState::Working: return Color::hex("#38BDF8");
    case AgentSessionState::WaitingQuestion:
    case AgentSessionState::WaitingApproval:
    case AgentSessionState::WaitingPlan: return Color::hex("#FBBF24");
    case AgentSessionState::Completed: return Color::hex("#34D399");
    case AgentSessionState::Failed: return Color::hex("#FB7185");
    case AgentSessionState::Detected:
    case AgentSessionState::Cancelled:
    case AgentSessionState::Closed: break;
  }
  return Color::hex("#94A3B8");
}

// taskVisible is read only without a session; otherwise the session's hidden flag decides the
// caption.
std::string TaskCardVisibilityAction::title(const std::optional<ledger::AgentSession>& session, bool taskVisible) {
  if (session) return session->isHidden ? "恢复任务" : "隐藏任务";
  return taskVisible ? "隐藏任务" : "恢复任务";
}

LiveTaskCardModel presentLiveTaskCard(const LiveTaskCardInput& input) {
  const state::TaskCard& task = input.task;
  const std::optional<ledger::AgentSession>& session = input.session;
  LiveTaskCardModel model;
  model.state = cardState(task, session);
  model.ringProvider = session ? session->provider : "codex";
  model.fonts = CardFontSizes::forSetting(input.taskFontSize);
  model.project = task.project;
  if (input.showModel && task.model != kUnknownModel) model.model = task.model;
  model.pinned = task.isPinned;
  model.title = task.title;

  state::TaskStatusFacts facts;
  facts.state = model.state;
  // The session's last tool is preferred; otherwise the first listed activity is named, whether or
  // not it is still running.
  if (session && session->lastToolName) {
    facts.toolName = session->lastToolName;
  } else if (!task.toolActivities.empty()) {
    facts.toolName = task.toolActivities.front().name;
  }
  facts.recentPreview = session ? input.recentPreview : std::nullopt;
  facts.failureReason = displayFailureReason(task, session, model.state);
  if (session) {
    facts.staleNoActivityHours = session->staleNoActivityHours(input.now);
    facts.lastActivityAt = session->lastActivityAt;
  }
  // Counts every agent of the task, whatever its status, unlike the strip below. With three agents
  // of which one is working, the status line gets 3 and the strip one row.
  facts.agentCount = static_cast<int>(task.agents.size());
  facts.now = input.now;
  const state::TaskStatusLine line = state::TaskStatusLineBuilder::make(facts);
  model.stateColor = cardStateColor(model.state);
  model.stateText = line.stateText;
  model.details = line.details;

  const BorderStyle border = borderStyle(model.state);
  model.borderColor = border.color;
  model.borderOpacity = border.opacity;
  model.borderHoveredOpacity = border.hovered;

  if (input.showElapsed) model.elapsed = elapsedLabel(input, model.state);
  model.failureAction = failureAction(session, input.retryRecord.has_value(), model.state);
  model.actions = taskActions(input);

  // A retry offer opens the interaction group whatever the switch says.
  model.showsRetryStrip = session.has_value() && input.retryRecord.has_value();
  // Opening the group does not create a question: without a task interaction the model's stays
  // empty. With the switch off and a retry record present, a pending interaction is still shown.
  const bool interactionGroup = input.retryRecord.has_value() || (input.showFlexibleInteractions && task.interaction);
  if (interactionGroup && task.interaction) model.interaction = task.interaction;
  if (input.showFlexibleAgents) {
    // Agents that aren't working are left out and the rest keep their order. If none remain the
    // list stays empty, and hasSections() then counts no sub-agent strip.
    for (const auto& agent : task.agents) {
      if (agent.status == TaskStatus::Working) model.workingAgents.push_back(agent);
    }
  }
  if (input.showFlexibleTools) {
    for (const auto& tool : task.toolActivities) {
      if (tool.status == kRunningTool) model.runningTools.push_back(tool);
    }
  }
  model.visibilityCaption = TaskCardVisibilityAction::title(session, input.isTaskVisible);
  return model;
}

}  // namespace velmoran::island
