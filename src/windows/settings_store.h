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

  // ---- The AI tools page ----
  const state::Observable<std::string>& persistenceStatus() const { return state_.persistenceStatus(); }
  const state::Observable<std::optional<std::string>>& backendNotice() const { return state_.backendNotice(); }
  const state::Observable<std::string>& eventReceiverStatus() const { return state_.eventReceiverStatus(); }
  const state::Observable<intake::HelperFailureSummary>& helperFailureSummary() const {
    return state_.helperFailureSummary();
  }
  // The sessions whose providers count as having sent events.
  const state::Observable<std::vector<ledger::AgentSession>>& liveSessions() const { return state_.liveSessions(); }
  const state::ToolConnections& connections() const { return state_.connections(); }
  // Only hands the press to the application; progress comes back through
  // the connections' flags.
  void connectTool(std::string_view provider) const { state_.connections().connect(provider); }
  void disconnectTool(std::string_view provider) const { state_.connections().disconnect(provider); }
  const state::Observable<bool>& codexDesktopIPCEnabled() const { return state_.codexDesktopIPCEnabled(); }
  const state::Observable<std::string>& codexDesktopIPCStatus() const { return state_.codexDesktopIPCStatus(); }
  void setCodexDesktopIPCEnabled(bool enabled) const { state_.setCodexDesktopIPCEnabled(enabled); }
  const state::Observable<std::set<std::string>>& connectedTools() const { return state_.connectedTools(); }
  void connectCommonToolsForDemo() const { state_.connectCommonToolsForDemo(); }
  void connectAllToolsForDemo() const { state_.connectAllToolsForDemo(); }
  void setDemoToolConnected(std::string_view name, bool connected) const {
    state_.setDemoToolConnected(name, connected);
  }

 private:
  state::AppState& state_;
};

}  // namespace velmoran::windows
