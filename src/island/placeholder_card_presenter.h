#pragma once

#include <string>
#include <vector>

#include "island/color.h"

namespace velmoran::state {
class AppState;
}

namespace velmoran::island {

// The hook flags the waiting card reads.
struct ConnectorFlags {
  bool codex = false;
  bool workBuddy = false;
  bool antigravity = false;
  bool deepSeek = false;

  static ConnectorFlags from(const state::AppState& store);
};

// A button of a placeholder card and what it asks for.
struct PlaceholderButton {
  enum class Action { Collapse, OpenSettings, ConnectWorkBuddy, ConnectAntigravity };
  std::string title;
  bool primary = false;
  Action action = Action::Collapse;

  friend bool operator==(const PlaceholderButton&, const PlaceholderButton&) = default;
};

// The card shown while neither live nor demo mode is on. Pure; main thread.
struct WaitingCardModel {
  std::string title = "等待 AI 工具会话";
  std::string message;
  std::vector<PlaceholderButton> buttons;
};
WaitingCardModel presentWaitingCard(const ConnectorFlags& flags);
std::string waitingMessage(const ConnectorFlags& flags);

// The two empty cards: nothing live to show, or the demo task ignored.
struct EmptyCardModel {
  enum class Kind { LiveSessions, IgnoredSessions };
  std::string symbol;
  Color symbolColor;
  std::string title;
  Color titleColor;
  std::string subtitle;
  Color subtitleColor;
  std::vector<PlaceholderButton> buttons;  // secondary, then primary
  double verticalPadding = 15;
};
EmptyCardModel presentEmptyCard(EmptyCardModel::Kind kind);

}  // namespace velmoran::island
