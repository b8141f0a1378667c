#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::state {

class AppState;

// The user's preferences as one record: the settings-page values of the
// store's settings and the store's own preference switches. It is saved
// whole, as one JSON object, in the ledger's settings under kSettingsKey,
// and is the only configuration the application keeps.
//
// A plain value; capture and apply touch the store, so they run on the main
// thread. encode and decode are pure and run anywhere.
struct CompanionPreferences {
  static constexpr std::string_view kSettingsKey = "companion_preferences_v1";

  // From settings.
  std::string language = "跟随系统";
  std::string theme = "跟随系统";
  std::string displayRouting = "自动";
  std::string calibratedDisplay = "内建视网膜显示器";
  std::string layoutPreset = "标准";
  double islandWidth = 680;   // points
  double islandHeight = 380;  // points
  std::string taskFontSize = "标准";
  bool hideIslandWhenIdle = false;
  bool showTaskSource = true;
  bool showThinking = true;
  // The eight optional fields came later: a record written before them lacks
  // the keys, and apply uses the defaults noted beside each.
  std::optional<bool> showFlexibleInteractions = std::nullopt;  // absent: true
  std::optional<bool> showFlexibleAgents = std::nullopt;        // absent: true
  std::optional<bool> showFlexibleTools = std::nullopt;         // absent: true
  bool showSpeed = true;
  bool showQuotaPlan = true;
  double idleRetentionMinutes = 15;
  bool autoHideCompleted = true;
  double completedRetentionMinutes = 60;
  bool enterSubmitsAnswer = false;
  std::string cursorOpenLocation = "IDE 窗口";
  bool disableTaskJump = false;
  bool globalApprovalShortcuts = false;
  // From the store.
  bool soundEnabled = false;
  bool showModel = false;
  bool showElapsed = true;
  bool islandInteractionEnabled = true;
  bool hoverExpandEnabled = true;
  double hoverExpandDelay = 0.15;  // seconds
  bool collapseOnPointerExit = true;
  bool reminderEnabled = true;
  std::optional<bool> notifyOnStart = std::nullopt;  // absent: false
  bool notifyOnComplete = true;
  bool notifyOnQuestion = true;
  std::optional<bool> notifyOnQuotaLow = std::nullopt;                   // absent: false
  std::optional<bool> notifyOnQuotaReset = std::nullopt;                 // absent: false
  std::optional<std::int64_t> quotaLowThresholdPercent = std::nullopt;  // absent: 10
  bool systemNotificationsEnabled = false;
  bool quotaEnabled = true;
  bool quotaShowsRemaining = true;
  std::optional<bool> codexDesktopIPCEnabled = std::nullopt;  // absent: false

  // The record of the store's current values; every optional field is present.
  static CompanionPreferences capture(const AppState& store);

  // Writes every preference into the store, sizes and times clamped as the
  // settings controls clamp them, with the side effects of the store's own
  // setters (shortcut and Codex Desktop callbacks, clearing a reminder of a
  // kind switched off). It does not re-plan quota reminders: the caller does
  // that once afterwards.
  void apply(AppState& store) const;

  // The stored form: one JSON object, the field names as keys, absent
  // optional fields left out. None when a text is not valid UTF-8.
  std::optional<std::string> encode() const;
  // None when the bytes are not a JSON object, a required key is missing or
  // any known key holds the wrong JSON type (an optional key may be null).
  // Unknown keys are ignored. Values are returned as stored; apply clamps.
  static std::optional<CompanionPreferences> decode(std::string_view bytes);

  bool operator==(const CompanionPreferences&) const = default;
};

}  // namespace velmoran::state
