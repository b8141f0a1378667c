/*
 * Runs a re-plan as a chain of asynchronous steps: sync asks for authorization, scheduleResets
 * walks the windows, then postLowQuota and postClaimed walk them again for low quota. The shared
 * Run and a window index pass from callback to callback, so a run waits for one answer at a time.
 * Callbacks check the alive token before they touch members, and the generation tells whether a
 * later sync has replaced the run. Settings are read again after waits, so a switch turned off
 * meanwhile takes effect.
 */
#include "app/quota_reminders.h"

#include <utility>
#include <vector>

#include "platform/clock.h"

namespace velmoran::app {

// What one sync captured: the windows and the claim stay fixed for the whole run, even if the
// quota or setClaim changes them meanwhile. The weak token lets a pending callback notice that the
// owner is gone.
struct QuotaReminders::Run {
  std::uint64_t generation = 0;
  std::vector<QuotaReminderWindow> windows;
  bool checkLowQuota = false;
  ClaimNotification claim;
  std::weak_ptr<bool> alive;
};

QuotaReminders::QuotaReminders(LocalNotifications& notifications, const Clock& clock,
                               std::function<QuotaReminderInputs()> readInputs,
                               std::function<QuotaReminderSettings()> readSettings,
                               std::function<void(std::string notice)> showBackendNotice)
    : notifications_(notifications),
      clock_(clock),
      readInputs_(std::move(readInputs)),
      readSettings_(std::move(readSettings)),
      showBackendNotice_(std::move(showBackendNotice)) {}

QuotaReminders::~QuotaReminders() = default;

bool QuotaReminders::isCurrent(const Run& run) const { return run.generation == generation_; }

void QuotaReminders::sync(bool checkLowQuota) {
  auto run = std::make_shared<Run>();
  // Raised before the early return below, so a sync that finds reminders switched off still makes
  // the runs in flight stale.
  run->generation = ++generation_;
  run->windows = QuotaReminderPlanner::currentWindows(readInputs_());
  run->checkLowQuota = checkLowQuota;
  run->claim = claim_;
  run->alive = alive_;

  NotificationCenter& center = notifications_.center();
  center.cancelPending({std::string(QuotaReminderPlanner::kResetIdentifiers[0]),
                        std::string(QuotaReminderPlanner::kResetIdentifiers[1])});
  const QuotaReminderSettings settings = readSettings_();
  if (!settings.reminderEnabled || !settings.systemNotificationsEnabled || !run->claim) return;

  center.authorizationStatus([this, run](NotificationAuthorization status) {
    if (!run->alive.lock()) return;
    if (status != NotificationAuthorization::Authorized || !isCurrent(*run)) return;
    if (readSettings_().notifyOnQuotaReset) {
      scheduleResets(run, 0);
    } else {
      postLowQuota(run, 0);
    }
  });
}

void QuotaReminders::scheduleResets(std::shared_ptr<Run> run, std::size_t index) {
  // Skips windows with no reset time or one that is not in the future. When none is left, the
  // low-quota pass begins, so it starts only after the resets are answered.
  for (; index < run->windows.size(); ++index) {
    const QuotaReminderWindow& window = run->windows[index];
    if (window.resetAt && *window.resetAt > clock_.now()) break;
  }
  if (index >= run->windows.size()) {
    postLowQuota(std::move(run), 0);
    return;
  }
  if (!isCurrent(*run)) return;
  const QuotaReminderWindow& window = run->windows[index];
  notifications_.center().schedule(
      QuotaReminderPlanner::resetIdentifier(window), QuotaReminderPlanner::resetTitle(window),
      QuotaReminderPlanner::resetBody(window), *window.resetAt,
      [this, run, index](Result<void, NotificationError> scheduled) {
        if (!run->alive.lock()) return;
        // A failure is reported and the walk goes on; if the run is stale too, a later isCurrent
        // check stops it before it schedules or claims more.
        if (!scheduled.ok()) {
          showBackendNotice_("无法排程额度重置提醒：" + scheduled.error().description());
        } else if (!isCurrent(*run)) {
          // A newer plan started while this one waited: let it replace the
          // reminder just scheduled.
          sync(false);
          return;
        }
        scheduleResets(run, index + 1);
      });
}

void QuotaReminders::postLowQuota(std::shared_ptr<Run> run, std::size_t index) {
  if (!run->checkLowQuota || !readSettings_().notifyOnQuotaLow) return;
  for (; index < run->windows.size(); ++index) {
    const QuotaReminderWindow& window = run->windows[index];
    if (!QuotaReminderPlanner::isLow(window, readSettings_().lowThresholdPercent)) continue;
    if (!isCurrent(*run)) return;
    // Sound is off only for now: postClaimed sets it from the settings as they stand after the
    // claim's wait.
    NotificationRequest request = QuotaReminderPlanner::lowQuotaRequest(window, false);
    // The key stays handled even when its claim or post fails below.
    if (!notifications_.insertTransientKey(request.identifier)) continue;
    // Copied first, because request is moved into the callback within the same call and the order
    // of evaluating arguments is not fixed.
    const std::string key = request.identifier;
    run->claim(key, std::string(QuotaReminderPlanner::kLowQuotaReceiptKind),
               [this, run, index, request = std::move(request)](Result<bool, ledger::StoreError> claimed) mutable {
                 if (!run->alive.lock()) return;
                 // A ReadOnly error still leads to the post, with only the in-process key to hold
                 // back repeats. Any other error shows a notice and moves on to the next window.
                 if (!claimed.ok() && claimed.error().code != ledger::StoreError::Code::ReadOnly) {
                   showBackendNotice_("无法记录额度提醒去重状态：" + claimed.error().description());
                   postLowQuota(run, index + 1);
                 } else if (claimed.ok() && !claimed.value()) {
                   postLowQuota(run, index + 1);  // reminded before, also by an earlier run
                 } else {
                   postClaimed(run, index, std::move(request));
                 }
               });
    return;
  }
}

void QuotaReminders::postClaimed(std::shared_ptr<Run> run, std::size_t index, NotificationRequest request) {
  // The switches may have changed while the claim waited. A stale run also goes back to
  // postLowQuota, which returns at its own isCurrent check before it claims anything more.
  const QuotaReminderSettings settings = readSettings_();
  if (!isCurrent(*run) || !settings.notifyOnQuotaLow || !settings.reminderEnabled ||
      !settings.systemNotificationsEnabled) {
    postLowQuota(std::move(run), index + 1);
    return;
  }
  request.playSound = settings.soundEnabled;
  notifications_.center().post(std::move(request), [this, run, index](Result<void, NotificationError> posted) {
    if (!run->alive.lock()) return;
    if (!posted.ok()) showBackendNotice_("额度不足通知发送失败：" + posted.error().description());
    postLowQuota(run, index + 1);
  });
}

}  // namespace velmoran::app
