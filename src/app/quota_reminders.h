#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/local_notifications.h"
#include "app/quota_reminder_planner.h"

namespace velmoran {
class Clock;
}

namespace velmoran::app {

// Turns the Codex quota into desktop reminders: one scheduled for the moment
// each window resets, and one posted when a window's remaining percent is at
// or under the user's threshold, at most once per window cycle (in this
// process through the shared set of handled keys, across runs through the
// ledger's "quota_low" receipts).
//
// sync() re-plans both. Several syncs may be in flight; each takes a new
// generation and only the latest acts after any wait. A stale run that has
// just scheduled a reset reminder starts one more sync without the low-quota
// check, so the newest plan wins.
// Main thread. Borrows `notifications` (and through it the centre), which
// outlive it; answers that arrive after it is gone are dropped.
class QuotaReminders {
 public:
  QuotaReminders(LocalNotifications& notifications, const Clock& clock,
                 std::function<QuotaReminderInputs()> readInputs,
                 std::function<QuotaReminderSettings()> readSettings,
                 std::function<void(std::string notice)> showBackendNotice);
  ~QuotaReminders();
  QuotaReminders(const QuotaReminders&) = delete;
  QuotaReminders& operator=(const QuotaReminders&) = delete;

  // The ledger's receipt claim once the backend runs; without one, sync only
  // cancels the pending reset reminders.
  void setClaim(ClaimNotification claim) { claim_ = std::move(claim); }

  // Returns at once: the reset reminders are cancelled now, the rest follows
  // the desktop's and the ledger's answers. Low quota is evaluated only with
  // `checkLowQuota` (after an online refresh).
  void sync(bool checkLowQuota);

  std::uint64_t generation() const { return generation_; }

 private:
  struct Run;
  void scheduleResets(std::shared_ptr<Run> run, std::size_t index);
  void postLowQuota(std::shared_ptr<Run> run, std::size_t index);
  void postClaimed(std::shared_ptr<Run> run, std::size_t index, NotificationRequest request);
  bool isCurrent(const Run& run) const;

  LocalNotifications& notifications_;
  const Clock& clock_;
  std::function<QuotaReminderInputs()> readInputs_;
  std::function<QuotaReminderSettings()> readSettings_;
  std::function<void(std::string)> showBackendNotice_;
  ClaimNotification claim_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmoran::app
