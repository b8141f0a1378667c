/*
 * Builds the components behind the views, joins them by references and callbacks, and keeps the
 * notice rules. Problems the components report arrive in setBackendNotice, which feeds both the
 * problem line and the notice. Jump and shortcut texts are kept as separate copies: a shortcut's
 * text counts as shown only while it equals the notice, so any newer notice ends it.
 */
#include "state/app_state.h"

#include "platform/clock.h"

namespace velmoran::state {

AppState::AppState(Scheduler& scheduler, UserDefaults& userDefaults, SimulatorAdapter adapter)
    : scheduler_(scheduler) {
  // The health callback goes through connections_, which is filled further down, so it must not
  // run before that member is built.
  quota_ = std::make_unique<QuotaState>(
      scheduler_, QuotaState::Links{host_, persistenceStore_, isDemoMode_, preferences_,
                                    [this](std::string text) { connections_->setProviderHealth("codex", std::move(text)); },
                                    [this](std::string problem) { setBackendNotice(std::move(problem)); }});
  reminders_ = std::make_unique<IslandReminders>(IslandReminders::Links{host_, preferences_, *quota_});
  interactions_ = std::make_unique<Interactions>(
      scheduler_, Interactions::Links{host_, preferences_, *reminders_, live_, task_, notice_});
  live_ = std::make_unique<LiveSessions>(
      scheduler_, LiveSessions::Links{host_, persistenceStore_, preferences_, *reminders_, *interactions_, task_,
                                      isDemoMode_, isTaskVisible_, isTaskIgnored_, isMoreMenuPresented_, notice_,
                                      [this](std::string problem) { setBackendNotice(std::move(problem)); }});
  // Dereferences live_ at once, as the demo's links below do, so both must be built after it.
  connections_ = std::make_unique<ToolConnections>(
      userDefaults, host_, live_->sessions(), [this](std::string text) { setBackendNotice(std::move(text)); });
  demo_ = std::make_unique<DemoPlayback>(
      scheduler_,
      DemoPlayback::Links{task_, isDemoMode_, live_->isLiveMode(), *reminders_, *interactions_, notice_,
                          isTaskVisible_, isTaskIgnored_, isPanelExpanded_, preferences_,
                          [this] { live_->cancelRetentionTimer(); },
                          [this] { live_->scheduleRetentionTimerIfNeeded(); }},
      std::move(adapter));
  // A reminder brings the island a new subject; a shortcut's notice was about the old one.
  static_cast<void>(reminders_->shown().observe([this] {
    if (reminders_->shown().get()) dismissShortcutNotice();
  }));
}

void AppState::dismissShortcutNotice() {
  // Compared before shortcutNotice_ is cleared, or the two would no longer match and the notice
  // would stay. With notice "B" and shortcut notice "A", only "A" goes.
  if (isShortcutNoticeShown()) notice_.set(std::nullopt);
  shortcutNotice_.set(std::nullopt);
}

AppState::~AppState() = default;

Instant AppState::now() const { return scheduler_.clock().now(); }

StateHost& StateHost::none() {
  static StateHost nobody;
  return nobody;
}

void AppState::setHost(StateHost& host) {
  host_ = &host;
  host_->globalApprovalShortcutsChanged(preferences_.settings().globalApprovalShortcuts.get());
}

void AppState::clearHost(const StateHost& host) {
  // A host that another has already replaced changes nothing here, so its late call can't detach
  // the newer one.
  if (host_ == &host) host_ = &StateHost::none();
}

void AppState::setBackendNotice(std::optional<std::string> text) {
  backendNotice_.set(text);
  if (text) notice_.set(std::move(text));
}

void AppState::setJumpNotice(std::string text) {
  jumpNotice_.set(text);
  setBackendNotice(std::move(text));
}

void AppState::clearBackendNotice(const std::string& text) {
  // Each is compared on its own: a newer notice stays while the old problem line goes, and the
  // reverse.
  if (backendNotice_.get() == text) backendNotice_.set(std::nullopt);
  if (notice_.get() == text) notice_.set(std::nullopt);
}

bool AppState::canCollapseIslandOnPointerExit() const {
  return preferences_.collapseOnPointerExit().get() && !isMoreMenuPresented_.get() && !isFlexibleColumnsMenuPresented_.get() &&
         !isSettingsPresented_.get() && !isDemoControlsPresented_.get() && !isTimelinePresented_.get();
}

void AppState::setDemoMode(bool on) {
  // A refused request leaves the flag as it was and reports nothing; switching off is never
  // refused.
  if (on && live_->isLiveMode().get()) return;
  isDemoMode_.set(on);
}

}  // namespace velmoran::state
