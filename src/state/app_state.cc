#include "state/app_state.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace velmoran::state {
namespace {

// A settings slider's value: clamped, and the default when not finite.
double clampSetting(double value, double low, double high, double fallback) {
  if (!std::isfinite(value)) return fallback;
  return std::clamp(value, low, high);
}

}  // namespace

AppState::AppState(Scheduler& scheduler, UserDefaults& userDefaults, SimulatorAdapter adapter)
    : scheduler_(scheduler) {
  connections_ = std::make_unique<ToolConnections>(
      userDefaults, host_, liveSessions_, [this](std::string text) { setBackendNotice(std::move(text)); });
  quota_ = std::make_unique<QuotaState>(
      scheduler_, QuotaState::Links{host_, persistenceStore_, isDemoMode_, preferences_,
                                    [this](std::string text) { connections_->setProviderHealth("codex", std::move(text)); },
                                    [this](std::string problem) { setBackendNotice(std::move(problem)); }});
  demo_ = std::make_unique<DemoPlayback>(
      scheduler_,
      DemoPlayback::Links{task_, isDemoMode_, isLiveMode_, reminder_, notice_, customResponseDraft_, isTaskVisible_,
                          isTaskIgnored_, isPanelExpanded_, preferences_, [this] { retentionTimer_.cancel(); },
                          [this] { scheduleRetentionTimerIfNeeded(); }},
      std::move(adapter));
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
  if (host_ == &host) host_ = &StateHost::none();
}

void AppState::setBackendNotice(std::optional<std::string> text) {
  backendNotice_.set(text);
  if (text) notice_.set(std::move(text));
}

bool AppState::canCollapseIslandOnPointerExit() const {
  return preferences_.collapseOnPointerExit().get() && !isMoreMenuPresented_.get() && !isFlexibleColumnsMenuPresented_.get() &&
         !isSettingsPresented_.get() && !isDemoControlsPresented_.get() && !isTimelinePresented_.get();
}

void AppState::setDemoMode(bool on) {
  if (on && isLiveMode_.get()) return;
  isDemoMode_.set(on);
}

void AppState::setAutoHideCompleted(bool on) {
  preferences_.settings().autoHideCompleted.set(on);
  if (!on) {
    // Everything auto-hidden comes back, and what the user took back no
    // longer needs remembering.
    liveAutoHiddenSessionIDs_.set({});
    liveAutoHideDismissedSessionIDs_.set({});
    if (const auto selected = selectedLiveSession()) isTaskVisible_.set(!selected->isHidden && !selected->isIgnored);
  }
  scheduleRetentionTimerIfNeeded();
}

void AppState::setCompletedRetentionMinutes(double minutes) {
  preferences_.settings().completedRetentionMinutes.set(clampSetting(minutes, 1, 1440, 60));
  scheduleRetentionTimerIfNeeded();
}

void AppState::setHideIslandWhenIdle(bool on) {
  preferences_.settings().hideIslandWhenIdle.set(on);
  scheduleRetentionTimerIfNeeded();
}

void AppState::setIdleRetentionMinutes(double minutes) {
  preferences_.settings().idleRetentionMinutes.set(clampSetting(minutes, 1, 120, 15));
  scheduleRetentionTimerIfNeeded();
}

}  // namespace velmoran::state
