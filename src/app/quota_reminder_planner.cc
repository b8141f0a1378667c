/*
 * Copies quota values and reminder switches out of the store into plain structs, so the later
 * steps work without it. currentWindows turns the inputs into at most two windows, and the
 * identifier, key and request functions each work from one such window. The low-quota key doubles
 * as the request's identifier, so de-duplication and the posted notification share one string.
 */
#include "app/quota_reminder_planner.h"

#include <ctime>

#include "catalogs/codex_quota_snapshot_codec.h"
#include "state/app_state.h"

namespace velmoran::app {

namespace {

// Rounds toward negative infinity, where plain division rounds toward zero: -1 ms gives -((1 +
// 999) / 1000) = -1, and -1000 ms gives -(1999 / 1000) = -1.
std::int64_t floorSeconds(Instant instant) {
  const std::int64_t ms = instant.millis;
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::int64_t localDayStartSeconds(Instant instant) {
  const std::time_t seconds = static_cast<std::time_t>(floorSeconds(instant));
  std::tm local{};
  localtime_r(&seconds, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;  // midnight may fall in the other half of the year's offsets
  return static_cast<std::int64_t>(std::mktime(&local));
}

}  // namespace

QuotaReminderInputs QuotaReminderPlanner::inputsFrom(const state::AppState& store) {
  QuotaReminderInputs inputs;
  inputs.quotaEnabled = store.quota().enabled().get();
  inputs.observedAt = store.quota().observedAt().get();
  inputs.primaryRemainingPercent = store.quota().primaryCurrent();
  inputs.secondaryRemainingPercent = store.quota().secondaryCurrent();
  inputs.primaryWindowMinutes = store.quota().primaryWindowMinutes().get();
  inputs.secondaryWindowMinutes = store.quota().secondaryWindowMinutes().get();
  inputs.primaryResetAt = store.quota().primaryResetAt().get();
  inputs.secondaryResetAt = store.quota().secondaryResetAt().get();
  return inputs;
}

QuotaReminderSettings QuotaReminderPlanner::settingsFrom(const state::AppState& store) {
  // Filled by position, so the values must keep the order of the struct's fields: two swapped
  // switches are both bools and would still compile.
  return QuotaReminderSettings{store.preferences().isReminderEnabled().get(),   store.preferences().systemNotificationsEnabled().get(),
                               store.preferences().notifyOnQuotaReset().get(),  store.preferences().notifyOnQuotaLow().get(),
                               store.preferences().quotaLowThresholdPercent().get(), store.preferences().isSoundEnabled().get()};
}

std::vector<QuotaReminderWindow> QuotaReminderPlanner::currentWindows(const QuotaReminderInputs& inputs) {
  std::vector<QuotaReminderWindow> windows;
  if (!inputs.quotaEnabled || !inputs.observedAt) return windows;
  // A slot without a percent gives no window; missing minutes or a missing reset time do not stop
  // it. Dereferencing observedAt relies on the early return above.
  const auto add = [&](const char* slot, std::optional<int> percent, std::optional<int> minutes,
                       std::optional<Instant> resetAt) {
    if (!percent) return;
    windows.push_back(QuotaReminderWindow{"codex", slot, "Codex " + catalogs::CodexQuotaSnapshotCodec::displayWindowName(minutes), *percent, resetAt,
                                          *inputs.observedAt});
  };
  add("primary", inputs.primaryRemainingPercent, inputs.primaryWindowMinutes, inputs.primaryResetAt);
  add("secondary", inputs.secondaryRemainingPercent, inputs.secondaryWindowMinutes, inputs.secondaryResetAt);
  return windows;
}

std::string QuotaReminderPlanner::resetIdentifier(const QuotaReminderWindow& window) {
  // Must yield the strings in kResetIdentifiers, by which QuotaReminders::sync cancels: a reminder
  // under another name would survive the next plan.
  return "quota-reset:" + window.provider + ":" + window.slot;
}

std::string QuotaReminderPlanner::lowQuotaKey(const QuotaReminderWindow& window) {
  // A reset at 1700000000500 ms gives the marker 1700000000, so reset times that differ only
  // within that second share a key.
  const std::int64_t marker =
      window.resetAt ? window.resetAt->millis / 1000 : localDayStartSeconds(window.observedAt);  // truncated
  return "quota-low:" + window.provider + ":" + window.slot + ":" + std::to_string(marker);
}

NotificationRequest QuotaReminderPlanner::lowQuotaRequest(const QuotaReminderWindow& window, bool playSound) {
  NotificationRequest request;
  request.identifier = lowQuotaKey(window);
  request.title = window.label + "不足";
  request.body = "剩余额度约 " + std::to_string(window.remainingPercent) + "%，已达到你设置的余量提醒阈值。";
  request.userInfo = {{"quotaProvider", window.provider}, {"quotaWindow", window.slot}};
  request.playSound = playSound;
  return request;
}

}  // namespace velmoran::app
