#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "island/color.h"
#include "windows/tools_page_presenter.h"

namespace velmoran::ledger {
struct AgentSession;
}
namespace velmoran::state {
class ToolConnections;
}

namespace velmoran::windows {

// What the first-run guide shows: the header, one card per tool it offers
// to connect, the note and its two closing buttons, decided from the tools'
// connection flags and the sessions held. Pure; any thread.

// The guide's tools, in the order of their cards.
inline constexpr std::array<std::string_view, 3> kWelcomeProviders = {"codex", "workbuddy", "antigravity"};

// One fact set per tool, in kWelcomeProviders order.
using WelcomeFacts = std::array<ConnectorFacts, kWelcomeProviders.size()>;
// `received` counts every session held, hidden and ignored ones too.
WelcomeFacts welcomeFacts(const state::ToolConnections& connections, const std::vector<ledger::AgentSession>& sessions);

struct WelcomeCardModel {
  std::string provider;  // the icon's provider
  std::string title;
  std::string badge;
  island::Color badgeColor;
  std::string description;
  std::string footnote;
  std::string buttonTitle;
  bool buttonEnabled = false;

  friend bool operator==(const WelcomeCardModel&, const WelcomeCardModel&) = default;
};
// `provider` is one of kWelcomeProviders.
WelcomeCardModel presentWelcomeCard(std::string_view provider, const ConnectorFacts& facts);

struct WelcomeModel {
  std::string heading;
  std::string tagline;
  std::vector<WelcomeCardModel> cards;  // in kWelcomeProviders order
  std::string noteTitle;
  std::string noteBody;
  std::string laterTitle;   // closes the guide, completed
  std::string finishTitle;  // the same; the Return key's button
};
WelcomeModel presentWelcome(const WelcomeFacts& facts);

}  // namespace velmoran::windows
