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

  // ---- Hidden and ignored sessions, and the about page ----
  const state::Observable<std::vector<ledger::AgentSession>>& liveSessions() const { return state_.liveSessions(); }
  const state::Observable<std::optional<std::string>>& selectedLiveSessionID() const {
    return state_.selectedLiveSessionID();
  }
  const state::Observable<bool>& isLiveMode() const { return state_.isLiveMode(); }
  const state::Observable<bool>& isDemoMode() const { return state_.isDemoMode(); }
  const state::Observable<bool>& isTaskVisible() const { return state_.isTaskVisible(); }
  const state::Observable<state::TaskCard>& task() const { return state_.task(); }
  const state::Observable<bool>& hookInstalled(std::string_view provider) const {
    return state_.connections().installed(provider);
  }
  std::vector<ledger::AgentSession> hiddenLiveRootSessions() const { return state_.hiddenLiveRootSessions(); }
  std::vector<ledger::AgentSession> ignoredLiveRootSessions() const { return state_.ignoredLiveRootSessions(); }
  std::optional<ledger::AgentSession> selectedLiveSession() const { return state_.selectedLiveSession(); }
  void setLiveSessionHidden(const std::string& id, bool hidden) const { state_.setLiveSessionHidden(id, hidden); }
  void restoreIgnoredLiveSession(const std::string& id) const { state_.restoreIgnoredLiveSession(id); }
  void toggleVisibility() const { state_.toggleVisibility(); }
  void setDemoMode(bool on) const { state_.setDemoMode(on); }
  void advanceSimulation() const { state_.advanceSimulation(); }
  void showNotice(std::string text) const { settings().notice.set(std::move(text)); }

 private:
  state::AppState& state_;
};

}  // namespace velmoran::windows
