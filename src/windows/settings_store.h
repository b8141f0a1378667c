#pragma once

#include "state/app_state.h"
#include "state/settings_state.h"

namespace velmoran::windows {

// Where the settings window meets the application state: the settings values
// it binds to and the operations its controls call. Every page reaches the
// state through these, so a move of an operation changes only this file.
// Main thread, like the state.
class SettingsStore {
 public:
  explicit SettingsStore(state::AppState& state) : state_(state) {}

  state::AppState& state() const { return state_; }
  state::SettingsState& settings() const { return state_.preferences().settings(); }

  // The switch shows `launchAtLogin`; the shell writes back what the system
  // accepted, so a refused change springs back.
  void requestLaunchAtLogin(bool enabled) const { state_.requestLaunchAtLogin(enabled); }
  void clearNotice() const { settings().notice.set(std::nullopt); }

 private:
  state::AppState& state_;
};

}  // namespace velmoran::windows
