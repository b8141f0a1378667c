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

GeneralPageModel presentGeneralPage(const state::SettingsState& settings) {
  GeneralPageModel model;
  for (const auto option : state::SettingsState::kLanguageOptions) model.languages.emplace_back(option);
  const std::string& language = settings.language.get();
  auto found = std::find(model.languages.begin(), model.languages.end(), language);
  // A value the picker does not offer (stored by another version) is shown
  // as its own row rather than rewritten.
  if (found == model.languages.end()) found = model.languages.insert(model.languages.end(), language);
  model.languageIndex = static_cast<int>(found - model.languages.begin());
  model.launchAtLogin = settings.launchAtLogin.get();
  return model;
}

}  // namespace velmoran::windows
