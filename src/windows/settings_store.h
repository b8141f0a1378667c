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
  const state::Observable<std::vector<ledger::AgentSession>>& liveSessions() const { return state_.live().sessions(); }
  const state::ToolConnections& connections() const { return state_.connections(); }
  // Only hands the press to the application; progress comes back through
  // the connections' flags.
  void connectTool(std::string_view provider) const { state_.connections().connect(provider); }
  void disconnectTool(std::string_view provider) const { state_.connections().disconnect(provider); }
  const state::Observable<bool>& codexDesktopIPCEnabled() const { return state_.interactions().codexDesktopIPCEnabled(); }
  const state::Observable<std::string>& codexDesktopIPCStatus() const { return state_.interactions().codexDesktopIPCStatus(); }
  void setCodexDesktopIPCEnabled(bool enabled) const { state_.interactions().setCodexDesktopIPCEnabled(enabled); }
  const state::Observable<std::set<std::string>>& connectedTools() const { return state_.connectedTools(); }
  void connectCommonToolsForDemo() const { state_.connectCommonToolsForDemo(); }
  void connectAllToolsForDemo() const { state_.connectAllToolsForDemo(); }
  void setDemoToolConnected(std::string_view name, bool connected) const {
    state_.setDemoToolConnected(name, connected);
  }

  // ---- Quota and island interaction ----
  const state::QuotaState& quota() const { return state_.quota(); }
  const state::Preferences& preferences() const { return state_.preferences(); }
  // The quota operations re-plan the quota reminders; the reads start only
  // while the quota is switched on and no read runs.
  void setQuotaEnabled(bool enabled) const { state_.quota().setEnabled(enabled); }
  void setQuotaShowsRemaining(bool showRemaining) const { state_.quota().setShowRemaining(showRemaining); }
  void refreshCodexQuota() const { state_.quota().refresh(); }
  void reloadCodexQuotaCache() const { state_.quota().reloadCache(); }
  void setIslandInteractionEnabled(bool enabled) const { state_.interactions().setEnabled(enabled); }
  const state::Observable<bool>& isLiveMode() const { return state_.live().isLiveMode(); }
  const state::Observable<bool>& isDemoMode() const { return state_.isDemoMode(); }
  // The request on the card the island shows, and whether the island may
  // answer it now.
  std::optional<state::InteractionKind> shownInteraction() const {
    const auto& interaction = state_.task()->interaction;
    return interaction ? std::optional(interaction->kind) : std::nullopt;
  }
  bool canSubmitIslandInteraction() const { return state_.interactions().canSubmitShown(); }
  // The selected live session's tool by name; none without a selection.
  std::optional<std::string> selectedProviderName() const {
    const auto session = state_.live().selectedSession();
    return session ? std::optional(session->providerDisplayName()) : std::nullopt;
  }
  // Everything the three reads above depend on, for a view's watch.
  template <typename Watch, typename Changed>
  void watchShownRequest(Watch& watch, const Changed& shownChanged) const {
    watch.watch(state_.live().isLiveMode(), shownChanged);
    watch.watch(state_.isDemoMode(), shownChanged);
    watch.watch(state_.task(), shownChanged);
    watch.watch(state_.live().selectedID(), shownChanged);
    watch.watch(state_.live().sessions(), shownChanged);
    watch.watch(state_.interactions().live(), shownChanged);
    watch.watch(state_.interactions().codexQuestionRequests(), shownChanged);
    watch.watch(state_.preferences().isIslandInteractionEnabled(), shownChanged);
  }

  // ---- Reminders ----
  // Each switch clears a shown reminder it turns off; the master switches,
  // the quota switches and the threshold re-plan the quota reminders.
  void setReminderEnabled(bool enabled) const { state_.reminders().setEnabled(enabled); }
  void setStartReminderEnabled(bool enabled) const { state_.reminders().setStartEnabled(enabled); }
  void setCompletionReminderEnabled(bool enabled) const { state_.reminders().setCompletionEnabled(enabled); }
  void setQuestionReminderEnabled(bool enabled) const { state_.reminders().setQuestionEnabled(enabled); }
  void setQuotaLowReminderEnabled(bool enabled) const { state_.reminders().setQuotaLowEnabled(enabled); }
  void setQuotaResetReminderEnabled(bool enabled) const { state_.reminders().setQuotaResetEnabled(enabled); }
  void setQuotaLowThresholdPercent(int percent) const { state_.quota().setLowThresholdPercent(percent); }
  // Switching on asks the desktop for its notification service every time.
  void setSystemNotificationsEnabled(bool enabled) const { state_.reminders().setSystemNotificationsEnabled(enabled, true); }
  const state::Observable<std::string>& systemNotificationStatus() const { return state_.reminders().systemNotificationStatus(); }
  // The state sound: the island's switch and the settings value together.
  void setSoundEnabled(bool enabled) const {
    state_.preferences().setSoundEnabled(enabled);
    settings().soundEnabled.set(enabled);
  }

  // ---- Appearance: the window's theme, the island, its screen and size ----
  // The hover switches store their value only; the island reads them on
  // its next hover and the panels on their next pointer sample.
  void setHoverExpandEnabled(bool on) const { state_.preferences().setHoverExpandEnabled(on); }
  void setHoverExpandDelay(double seconds) const { state_.preferences().setHoverExpandDelay(seconds); }
  void setCollapseOnPointerExit(bool on) const { state_.preferences().setCollapseOnPointerExit(on); }
  // Re-arms the retention timer of the idle card.
  void setHideIslandWhenIdle(bool on) const { state_.live().setHideIslandWhenIdle(on); }

  // ---- Hidden and ignored sessions, and the about page ----
  const state::Observable<std::optional<std::string>>& selectedLiveSessionID() const {
    return state_.live().selectedID();
  }
  const state::Observable<bool>& isTaskVisible() const { return state_.isTaskVisible(); }
  const state::Observable<state::TaskCard>& task() const { return state_.task(); }
  const state::Observable<bool>& hookInstalled(std::string_view provider) const {
    return state_.connections().installed(provider);
  }
  std::vector<ledger::AgentSession> hiddenLiveRootSessions() const { return state_.live().hiddenRootSessions(); }
  std::vector<ledger::AgentSession> ignoredLiveRootSessions() const { return state_.live().ignoredRootSessions(); }
  std::optional<ledger::AgentSession> selectedLiveSession() const { return state_.live().selectedSession(); }
  void setLiveSessionHidden(const std::string& id, bool hidden) const { state_.live().setHidden(id, hidden); }
  void restoreIgnoredLiveSession(const std::string& id) const { state_.live().restoreIgnored(id); }
  void toggleVisibility() const { state_.live().toggleVisibility(); }
  void setDemoMode(bool on) const { state_.setDemoMode(on); }
  void advanceSimulation() const { state_.demo().advanceSimulation(); }
  void showNotice(std::string text) const { settings().notice.set(std::move(text)); }

  // ---- Appearance: the cards, their retention, and the actions ----
  // The island's cards read these fields as they change.
  void setShowTaskSource(bool on) const { settings().showTaskSource.set(on); }
  void setShowModel(bool on) const { state_.preferences().setShowModel(on); }
  void setShowThinking(bool on) const { settings().showThinking.set(on); }
  void setShowSpeed(bool on) const { settings().showSpeed.set(on); }
  void setShowElapsed(bool on) const { state_.preferences().setShowElapsed(on); }
  // The retention setters clamp and re-arm the retention timer at once.
  void setIdleRetentionMinutes(double minutes) const { state_.live().setIdleRetentionMinutes(minutes); }
  void setAutoHideCompleted(bool on) const { state_.live().setAutoHideCompleted(on); }
  void setCompletedRetentionMinutes(double minutes) const { state_.live().setCompletedRetentionMinutes(minutes); }
  void setShowQuotaPlan(bool on) const { settings().showQuotaPlan.set(on); }
  void setCursorOpenLocation(std::string location) const { settings().cursorOpenLocation.set(std::move(location)); }
  void setDisableTaskJump(bool on) const { settings().disableTaskJump.set(on); }
  // The application registers the keys or switches the setting back off,
  // before this returns.
  void setGlobalApprovalShortcuts(bool on) const { state_.setGlobalApprovalShortcuts(on); }
  void setEnterSubmitsAnswer(bool on) const { settings().enterSubmitsAnswer.set(on); }

 private:
  state::AppState& state_;
};

}  // namespace velmoran::windows
