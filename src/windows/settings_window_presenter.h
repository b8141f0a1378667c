#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "island/color_scheme.h"
#include "windows/settings_page.h"

namespace velmoran::ledger {
struct AgentSession;
}
namespace velmoran::state {
class SettingsState;
}

namespace velmoran::windows {

using island::ColorScheme;

// The window's scheme for the `theme` setting: "浅色" and "深色" force one,
// anything else, "跟随系统" included, takes the scheme the desktop had when
// the window was made.
ColorScheme settingsColorScheme(std::string_view theme, ColorScheme system);

// The alert a settings notice raises.
struct NoticeAlert {
  std::string title;    // "演示提示"
  std::string message;  // the notice, shown as plain text
  std::string button;   // "好"
};

// What the window frame shows for the settings values. Pure; main thread.
struct SettingsWindowModel {
  ColorScheme colorScheme = ColorScheme::Light;
  std::optional<NoticeAlert> alert;  // none: no alert
};
SettingsWindowModel presentSettingsWindow(const state::SettingsState& settings, ColorScheme system);

// Which providers have sent at least one event, as the connection marks of
// the tool pages read it: any live session of the exact provider id counts,
// sub-agent, hidden and ignored ones included.
struct ReceivedProviders {
  bool codex = false;
  bool workBuddy = false;
  bool antigravity = false;
};
ReceivedProviders presentReceivedProviders(const std::vector<ledger::AgentSession>& liveSessions);

// A picker's rows and the one chosen. A stored text the picker does not
// offer (written by another version) is shown as a row of its own rather
// than rewritten.
struct PickerModel {
  std::vector<std::string> options;
  int index = 0;
};
PickerModel presentPicker(std::span<const std::string_view> offered, const std::string& value);

// The general page's section "语言与系统".
struct GeneralPageModel {
  std::vector<std::string> languages;  // the picker's options, in order
  int languageIndex = 0;               // the stored value's row in `languages`
  bool launchAtLogin = false;
};
GeneralPageModel presentGeneralPage(const state::SettingsState& settings);

}  // namespace velmoran::windows
