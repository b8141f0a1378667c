#include "windows/reminders_page_presenter.h"

namespace velmoran::windows {

RemindersPageModel presentRemindersPage(const RemindersPageFacts& facts) {
  RemindersPageModel model;
  const bool anyReminder = facts.reminderEnabled;
  // Quota reminders are system notifications only.
  const bool quotaReminders = facts.reminderEnabled && facts.systemNotifications;
  model.reminder = {facts.reminderEnabled, true};
  model.systemNotifications = {facts.systemNotifications, true};
  model.notificationStatus = facts.notificationStatus;
  model.start = {facts.notifyOnStart, anyReminder};
  model.complete = {facts.notifyOnComplete, anyReminder};
  model.question = {facts.notifyOnQuestion, anyReminder};
  model.quotaLow = {facts.notifyOnQuotaLow, quotaReminders};
  // The setter keeps 5 and 20 and stores 10 for anything else; a value
  // stored another way is shown as the setter would leave it.
  model.thresholdIndex = 1;
  for (std::size_t i = 0; i < kQuotaThresholdChoices.size(); ++i) {
    if (kQuotaThresholdChoices[i].percent == facts.quotaLowThresholdPercent) model.thresholdIndex = static_cast<int>(i);
  }
  model.thresholdEnabled = quotaReminders && facts.notifyOnQuotaLow;
  model.quotaReset = {facts.notifyOnQuotaReset, quotaReminders};
  model.sound = {facts.soundEnabled, true};
  model.previewEnabled = facts.soundEnabled;
  return model;
}

}  // namespace velmoran::windows
