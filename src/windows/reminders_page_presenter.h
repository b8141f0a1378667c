#pragma once

#include <array>
#include <string>
#include <string_view>

namespace velmoran::windows {

// The reminder preferences the page "提醒" is drawn from.
struct RemindersPageFacts {
  bool reminderEnabled = true;
  bool systemNotifications = false;
  std::string notificationStatus;  // written by the application: plain text
  bool notifyOnStart = false;
  bool notifyOnComplete = true;
  bool notifyOnQuestion = true;
  bool notifyOnQuotaLow = false;
  int quotaLowThresholdPercent = 10;
  bool notifyOnQuotaReset = false;
  bool soundEnabled = false;
};

// A switch: where it stands and whether it can be moved.
struct ReminderSwitch {
  bool on = false;
  bool enabled = true;
  friend bool operator==(const ReminderSwitch&, const ReminderSwitch&) = default;
};

// One choice of the low-quota threshold picker.
struct ThresholdChoice {
  std::string_view label;
  int percent;
};
inline constexpr std::array<ThresholdChoice, 3> kQuotaThresholdChoices = {{
    {"余 5% 时", 5},
    {"余 10% 时", 10},
    {"余 20% 时", 20},
}};

// What the page "提醒" shows. A switch that cannot take effect while a
// master switch is off is disabled, not hidden. Pure; main thread.
struct RemindersPageModel {
  ReminderSwitch reminder;
  ReminderSwitch systemNotifications;
  std::string notificationStatus;
  ReminderSwitch start;
  ReminderSwitch complete;
  ReminderSwitch question;
  ReminderSwitch quotaLow;
  int thresholdIndex = 1;  // into kQuotaThresholdChoices
  bool thresholdEnabled = false;
  ReminderSwitch quotaReset;
  ReminderSwitch sound;
  bool previewEnabled = false;  // "试听完成提示"
};
RemindersPageModel presentRemindersPage(const RemindersPageFacts& facts);

}  // namespace velmoran::windows
