#include "state/app_state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace velmoran::state {
namespace {

constexpr double kRuntimeTickSeconds = 1.0;
constexpr int kMaxDemoElapsedSeconds = 99 * 60 + 59;

// "mm:ss" one second later, or none for any other form (a live card's "—").
std::optional<std::string> nextElapsedText(std::string_view elapsed) {
  std::vector<long> numbers;
  std::size_t start = 0;
  while (start <= elapsed.size()) {
    const std::size_t end = std::min(elapsed.find(':', start), elapsed.size());
    const std::string_view piece = elapsed.substr(start, end - start);
    if (!piece.empty()) {
      long value = 0;
      bool digits = piece.size() <= 9;
      for (char c : piece) {
        if (c < '0' || c > '9') {
          digits = false;
          break;
        }
        value = value * 10 + (c - '0');
      }
      if (digits) numbers.push_back(value);
    }
    start = end + 1;
  }
  if (numbers.size() != 2) return std::nullopt;
  const long next = std::min<long>(numbers[0] * 60 + numbers[1] + 1, kMaxDemoElapsedSeconds);
  char text[48];
  std::snprintf(text, sizeof text, "%02ld:%02ld", next / 60, next % 60);
  return std::string(text);
}

// A settings slider's value: clamped, and the default when not finite.
double clampSetting(double value, double low, double high, double fallback) {
  if (!std::isfinite(value)) return fallback;
  return std::clamp(value, low, high);
}

}  // namespace

AppState::AppState(Scheduler& scheduler, UserDefaults& userDefaults, SimulatorAdapter adapter)
    : scheduler_(scheduler),
      adapter_(std::move(adapter)) {
  task_.set(adapter_.makeInitialTask());
  connections_ = std::make_unique<ToolConnections>(
      userDefaults, host_, liveSessions_, [this](std::string text) { setBackendNotice(std::move(text)); });
  quota_ = std::make_unique<QuotaState>(
      scheduler_, QuotaState::Links{host_, persistenceStore_, isDemoMode_, preferences_,
                                    [this](std::string text) { connections_->setProviderHealth("codex", std::move(text)); },
                                    [this](std::string problem) { setBackendNotice(std::move(problem)); }});
  reminders_ = std::make_unique<IslandReminders>(IslandReminders::Links{host_, preferences_, *quota_});
  interactions_ = std::make_unique<Interactions>(
      scheduler_,
      Interactions::Links{host_, preferences_, *reminders_, isLiveMode_, selectedLiveSessionID_, task_, notice_,
                          [this](std::string_view id) { return findLiveSession(id); },
                          [this] { return selectedLiveSession(); },
                          [this](const std::string& id) { selectLiveSession(id); },
                          [this] { rebuildSelectedCard(); },
                          [this](const std::string& id) { replaceSelectedCardInteraction(id); },
                          [this](std::string id) { markRetentionDirty(std::move(id)); }});
  runtimeTimer_ = scheduler_.schedule(kRuntimeTickSeconds, guarded([this] { tickRuntimeTimer(); }));
}

AppState::~AppState() {
  cancelTask(runtimeTimer_);
  cancelTask(autoPlaybackTask_);
}

Instant AppState::now() const { return scheduler_.clock().now(); }

void AppState::cancelTask(TaskHandle& handle) {
  if (handle) scheduler_.cancel(*handle);
  handle.reset();
}

void AppState::tickRuntimeTimer() {
  runtimeTimer_ = scheduler_.schedule(kRuntimeTickSeconds, guarded([this] { tickRuntimeTimer(); }));
  if (!isDemoMode_.get() || isLiveMode_.get() || task_->status != TaskStatus::Working) return;
  if (auto next = nextElapsedText(task_->elapsed); next && *next != task_->elapsed) {
    task_.mutate([&](TaskCard& card) { card.elapsed = std::move(*next); });
  }
}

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
