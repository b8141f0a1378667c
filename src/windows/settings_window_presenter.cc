/*
 * Turns stored settings and live sessions into plain values that widgets can show. The functions
 * build a fresh model from their arguments and keep nothing between calls, so a changed setting
 * shows only once the caller asks again. The window model takes its scheme from
 * settingsColorScheme, and the general page gets its language rows and index from presentPicker.
 */
#include "windows/settings_window_presenter.h"

#include <algorithm>

#include "ledger/agent_session.h"
#include "state/settings_state.h"

namespace velmoran::windows {

ColorScheme settingsColorScheme(std::string_view theme, ColorScheme system) {
  if (theme == "浅色") return ColorScheme::Light;
  if (theme == "深色") return ColorScheme::Dark;
  return system;
}

SettingsWindowModel presentSettingsWindow(const state::SettingsState& settings, ColorScheme system) {
  SettingsWindowModel model;
  model.colorScheme = settingsColorScheme(settings.theme.get(), system);
  // Presence decides, not the text: a notice that is set but empty still raises the alert.
  if (const auto& notice = settings.notice.get()) model.alert = NoticeAlert{"演示提示", *notice, "好"};
  return model;
}

ReceivedProviders presentReceivedProviders(const std::vector<ledger::AgentSession>& liveSessions) {
  ReceivedProviders received;
  for (const auto& session : liveSessions) {
    received.codex = received.codex || session.provider == "codex";
    received.workBuddy = received.workBuddy || session.provider == "workbuddy";
    received.antigravity = received.antigravity || session.provider == "antigravity";
  }
  return received;
}

PickerModel presentPicker(std::span<const std::string_view> offered, const std::string& value) {
  PickerModel model;
  for (const std::string_view option : offered) model.options.emplace_back(option);
  auto found = std::find(model.options.begin(), model.options.end(), value);
  // A value the picker does not offer (stored by another version) is shown
  // as its own row rather than rewritten.
  if (found == model.options.end()) found = model.options.insert(model.options.end(), value);
  // Holds after the insert too, because found was replaced by the iterator insert returned; the
  // old one may dangle once the vector grows. Two offered rows and an unknown value give index 2.
  model.index = static_cast<int>(found - model.options.begin());
  return model;
}

GeneralPageModel presentGeneralPage(const state::SettingsState& settings) {
  PickerModel language = presentPicker(state::SettingsState::kLanguageOptions, settings.language.get());
  GeneralPageModel model;
  model.languages = std::move(language.options);
  model.languageIndex = language.index;
  model.launchAtLogin = settings.launchAtLogin.get();
  return model;
}

}  // namespace velmoran::windows
