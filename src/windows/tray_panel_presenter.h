#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "island/color.h"
#include "ledger/agent_session.h"
#include "state/task_card.h"
#include "windows/settings_window_presenter.h"

namespace velmoran::state {
class AppState;
}

namespace velmoran::windows {

// What the tray panel reads of the state.
struct TrayPanelInput {
  bool isDemoMode = false;
  bool isLiveMode = false;
  std::optional<ledger::AgentSession> selectedLiveSession;
  std::string taskTitle;
  state::TaskStatus taskStatus = state::TaskStatus::Idle;
  double taskProgress = 0;
  bool isTaskVisible = true;
  // The roots shown as cards: hidden and ignored ones do not count as active.
  std::vector<ledger::AgentSession> liveRootSessions;
  // Every held session, hidden and ignored ones included.
  ReceivedProviders received;
  // Our hooks, in the order of kToolConnectorProviders.
  std::array<bool, 4> hookInstalled{};

  static TrayPanelInput from(const state::AppState& store);
};

// The panel's entries, each one thing the panel asks its host or the state for.
enum class TrayAction {
  ExpandIsland,
  OpenTimeline,
  ToggleTaskVisibility,  // the state's own; the panel stays open
  OpenSettings,
  OpenDemoControls,
  ResetDemoTask,  // the state's own; the panel stays open
  OpenWelcome,
  Quit,
};

struct TrayRow {
  TrayAction action = TrayAction::ExpandIsland;
  std::string title;
  std::string symbol;
  island::Color tint;
  bool destructive = false;

  friend bool operator==(const TrayRow&, const TrayRow&) = default;
};

struct TrayPill {
  std::string name;
  bool active = false;

  friend bool operator==(const TrayPill&, const TrayPill&) = default;
};

// The box of the card the island shows.
struct TrayCurrentCard {
  std::string provider;  // whose icon leads the title
  std::string title;     // plain text, one line
  std::string chip;      // "显示中" or "已收起"
  island::Color chipColor;
  std::optional<double> progress;  // the demo card's, 0 to 1; none: no bar

  friend bool operator==(const TrayCurrentCard&, const TrayCurrentCard&) = default;
};

// The whole panel, top to bottom. Pure; any thread.
struct TrayPanelModel {
  std::string title = "Velmoran";
  std::string subtitle;
  island::Color dot;
  std::optional<TrayCurrentCard> card;
  std::array<TrayPill, 4> pills;
  std::vector<TrayRow> rows;  // between the two dividers, only those that apply
  TrayRow quit;

  static constexpr const char* kSettingsToolTip = "打开设置";

  friend bool operator==(const TrayPanelModel&, const TrayPanelModel&) = default;
};

TrayPanelModel presentTrayPanel(const TrayPanelInput& input);

}  // namespace velmoran::windows
