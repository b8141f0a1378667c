#pragma once

#include <optional>
#include <string>
#include <vector>

#include "island/color.h"
#include "ledger/agent_session.h"
#include "ledger/ledger_records.h"
#include "platform/instant.h"
#include "state/codex_retry_record.h"
#include "state/task_card.h"
#include "state/task_failure_action_mapper.h"

namespace velmoran::island {

// The sizes of a card's texts for the task font setting: "紧凑" is the
// standard times 0.92, "大号" times 1.16, anything else standard.
struct CardFontSizes {
  double project = 11.5;
  double model = 11;
  double title = 14.5;
  double status = 12;
  // The sub-agent strip follows the setting too.
  double agentHeader = 11.5;
  double agentRow = 12.5;
  double agentChip = 11;

  static CardFontSizes forSetting(const std::string& taskFontSize);
  friend bool operator==(const CardFontSizes&, const CardFontSizes&) = default;
};

// What a task card is drawn from, gathered from the store on every draw.
struct LiveTaskCardInput {
  state::TaskCard task;  // the card's model: the session's card, or the demo task
  // The target session: the card's own, else the store's selected one.
  std::optional<ledger::AgentSession> session;
  std::optional<state::CodexRetryRecord> retryRecord;
  std::optional<std::string> recentPreview;
  std::optional<ledger::WorkIntervalTiming> workInterval;  // none: not loaded (yet)
  Instant now;
  bool isLiveMode = false;
  bool showModel = false;
  bool showElapsed = true;
  bool isTaskVisible = true;
  bool isSpeakingReadAloud = false;
  bool isLoadingReadAloud = false;
  bool actionsExpanded = false;  // hovered, a menu or the columns popover open, or previewed
  bool showTaskSource = true;
  bool showFlexibleInteractions = true;
  bool showFlexibleAgents = true;
  bool showFlexibleTools = true;
  std::string taskFontSize = "标准";
};

struct ElapsedLabelModel {
  std::string text;
  std::string toolTip;  // "最近运行时段" with a session
  bool ticking = false;  // redrawn every second from an open interval
};

struct ReadAloudButtonModel {
  std::string symbol;  // "stop.fill" while speaking, else "speaker.wave.2.fill"
  std::string accessibleName;
  std::string toolTip;
  bool enabled = true;  // not while a reply is being fetched
};

// The actions row at the top right of the card.
struct TaskActionsModel {
  // The tool's icon, only while the group is folded away.
  bool showsSourceIcon = false;
  std::string sourceProvider;
  std::string sourceName;     // accessibility label
  std::string sourceToolTip;  // the source, then " · " and the model when shown
  bool expanded = false;      // the group of buttons is shown
  std::optional<ReadAloudButtonModel> readAloud;  // live Codex sessions only
  std::string pinSymbol;
  std::string pinLabel;
  bool pinActive = false;
  std::string jumpLabel;
};

// The whole card. Pure; main thread.
struct LiveTaskCardModel {
  std::string ringProvider;
  ledger::AgentSessionState state = ledger::AgentSessionState::Detected;
  CardFontSizes fonts;
  std::string project;
  std::optional<std::string> model;  // shown after a "·"
  bool pinned = false;
  std::string title;
  Color stateColor;
  std::string stateText;
  std::vector<std::string> details;
  Color borderColor;
  double borderOpacity = 0;
  double borderHoveredOpacity = 0;
  std::optional<ElapsedLabelModel> elapsed;  // none while the setting hides it
  std::optional<state::TaskFailureAction> failureAction;
  TaskActionsModel actions;
  // The sections under the header, in their order.
  bool showsRetryStrip = false;
  std::optional<state::CardInteraction> interaction;
  std::vector<state::CardAgent> workingAgents;  // empty: no sub-agent strip
  std::vector<state::ToolActivity> runningTools;     // empty: no tool strip
  bool hasSections() const {
    return showsRetryStrip || interaction.has_value() || !workingAgents.empty() || !runningTools.empty();
  }
  std::string visibilityCaption;  // the context menu's first item
};

// The session state a card shows: the session's own, or the demo task's
// status in session terms (idle is detected, waiting a question).
ledger::AgentSessionState cardState(const state::TaskCard& task,
                                    const std::optional<ledger::AgentSession>& session);
// The reason a failed card gives; none for any other state.
std::optional<std::string> displayFailureReason(const state::TaskCard& task,
                                                const std::optional<ledger::AgentSession>& session,
                                                ledger::AgentSessionState state);
// The failure button's action for the card state.
std::optional<state::TaskFailureAction> failureAction(const std::optional<ledger::AgentSession>& session,
                                                      bool hasRetryRecord, ledger::AgentSessionState state);
// A card shakes on a fresh failure: into failed from any other state or from none.
bool shakesOnFailure(std::optional<ledger::AgentSessionState> previous, ledger::AgentSessionState next);
// The status line's colour of a state (detected, cancelled, closed slate).
Color cardStateColor(ledger::AgentSessionState state);

// The caption of the hide/restore item of the card's context menu.
struct TaskCardVisibilityAction {
  static std::string title(const std::optional<ledger::AgentSession>& session, bool taskVisible);
};

LiveTaskCardModel presentLiveTaskCard(const LiveTaskCardInput& input);

}  // namespace velmoran::island
