#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ledger/sqlite_store.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/companion_preferences.h"
#include "support/manual_scheduler.h"

// A Codex permission request as the agent sends it through the hook helper,
// and the setting that lets the global shortcuts answer it, for the tests
// that run the application whole.
namespace velmoran::approval_requests {

// Codex asks whether its Bash tool may run `command` in session s-1.
inline std::string permissionRequest(const std::string& command) {
  return nlohmann::json{{"session_id", "s-1"},
                        {"turn_id", "t1"},
                        {"hook_event_name", "PermissionRequest"},
                        {"cwd", "/home/me/proj"},
                        {"tool_name", "Bash"},
                        {"tool_input", {{"command", command}}}}
      .dump();
}

// Leaves the shortcut setting on in the ledger at `ledgerPath`, as the user
// leaves it, before the application starts; with `islandHeight`, the
// island's height as well, and with `reminders` off, the island's
// reminders off.
inline ::testing::AssertionResult allowShortcuts(const std::string& ledgerPath,
                                                 std::optional<double> islandHeight = std::nullopt,
                                                 bool reminders = true) {
  testing::ManualScheduler main;
  MemoryUserDefaults defaults;
  state::AppState store(main, defaults);
  auto preferences = state::CompanionPreferences::capture(store);
  preferences.globalApprovalShortcuts = true;
  preferences.reminderEnabled = reminders;
  if (islandHeight) preferences.islandHeight = *islandHeight;
  ledger::SQLiteStoreOptions options;
  options.databasePath = ledgerPath;
  auto ledger = ledger::SQLiteStore::open(std::move(options));
  if (!ledger.ok()) return ::testing::AssertionFailure() << "the ledger did not open";
  if (!(*ledger)->setSettingData(*preferences.encode(), state::CompanionPreferences::kSettingsKey).ok()) {
    return ::testing::AssertionFailure() << "the setting was not saved";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace velmoran::approval_requests
