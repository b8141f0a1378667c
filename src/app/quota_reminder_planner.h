#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/instant.h"
#include "platform/notification_center.h"

namespace velmoran::state {
class AppState;
}

namespace velmoran::app {

// The quota values a re-plan starts from, read once at its start.
struct QuotaReminderInputs {
  bool quotaEnabled = true;
  std::optional<Instant> observedAt;
  std::optional<int> primaryRemainingPercent;  // only while the window counts as current
  std::optional<int> secondaryRemainingPercent;
  std::optional<int> primaryWindowMinutes;
  std::optional<int> secondaryWindowMinutes;
  std::optional<Instant> primaryResetAt;
  std::optional<Instant> secondaryResetAt;
};

// The reminder switches, read again before each action.
struct QuotaReminderSettings {
  bool reminderEnabled = true;
  bool systemNotificationsEnabled = false;
  bool notifyOnQuotaReset = false;
  bool notifyOnQuotaLow = false;
  int lowThresholdPercent = 10;
  bool soundEnabled = false;
};

// One current quota window.
struct QuotaReminderWindow {
  std::string provider;  // "codex"
  std::string slot;      // "primary" or "secondary"
  std::string label;     // "Codex 5小时"
  int remainingPercent = 0;
  std::optional<Instant> resetAt;
  Instant observedAt;

  friend bool operator==(const QuotaReminderWindow&, const QuotaReminderWindow&) = default;
};

// The rules of quota reminders: which windows count, which identifiers,
// texts and de-duplication keys their reminders get. Pure but for the local
// time zone the low-quota marker of a window without a reset time uses; any thread.
struct QuotaReminderPlanner {
  static constexpr std::array<std::string_view, 2> kResetIdentifiers = {"quota-reset:codex:primary",
                                                                         "quota-reset:codex:secondary"};
  static constexpr std::string_view kLowQuotaReceiptKind = "quota_low";

  static QuotaReminderInputs inputsFrom(const state::AppState& store);
  static QuotaReminderSettings settingsFrom(const state::AppState& store);

  // Empty with the quota display off or nothing observed; else primary then
  // secondary, each only while its value counts as current.
  static std::vector<QuotaReminderWindow> currentWindows(const QuotaReminderInputs& inputs);

  static std::string resetIdentifier(const QuotaReminderWindow& window);
  static std::string resetTitle(const QuotaReminderWindow& window) { return window.label + "已重置"; }
  static std::string resetBody(const QuotaReminderWindow& window) { return window.label + "额度已到重置时间。"; }

  // Equal to the threshold counts as low.
  static bool isLow(const QuotaReminderWindow& window, int thresholdPercent) {
    return window.remainingPercent <= thresholdPercent;
  }
  // "quota-low:codex:primary:<marker>": the marker is the reset time in whole
  // seconds since 1970, or without one the start of the observation's local
  // calendar day, so each quota cycle (or day) reminds once.
  static std::string lowQuotaKey(const QuotaReminderWindow& window);
  static NotificationRequest lowQuotaRequest(const QuotaReminderWindow& window, bool playSound);
};

}  // namespace velmoran::app
