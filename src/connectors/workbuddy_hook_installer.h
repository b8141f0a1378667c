#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/connector_error.h"
#include "connectors/connector_files.h"
#include "connectors/shared_hook_configuration.h"
#include "platform/account_lookup.h"
#include "platform/result.h"

namespace velmoran::connectors {

// Merges Velmoran's hook entries into the user's WorkBuddy settings
// (~/.workbuddy/settings.json) without disturbing anything else in it, and
// takes them out again. Stateless; blocking file work; one request at a time.
struct WorkBuddyHookInstaller {
  static constexpr std::string_view kMarker = ConnectorFiles::kMarker;
  static constexpr std::array<std::string_view, 11> kEventNames = {
      "SessionStart",      "UserPromptSubmit", "PreToolUse",    "PostToolUse", "PostToolUseFailure", "Notification",
      "PermissionRequest", "SubagentStart",    "SubagentStop",  "Stop",        "SessionEnd"};

  // ~/.workbuddy/settings.json under the current home.
  static std::string defaultSettingsPath();

  // The merge rules for this tool's file.
  static const SharedHookConfiguration::Rules& rules();

  // The backup made, or none when there was no file or nothing changed.
  [[nodiscard]] static Result<std::optional<std::string>, ConnectorError> install(AccountLookup::Operation& accounts,
                                                                                   const std::string& settingsPath,
                                                                                   const std::string& helperPath);
  static bool isInstalled(AccountLookup::Operation& accounts, const std::string& settingsPath = defaultSettingsPath());
  // The backup made, or none when the file held nothing of ours.
  [[nodiscard]] static Result<std::optional<std::string>, ConnectorError> uninstall(
      AccountLookup::Operation& accounts, const std::string& settingsPath = defaultSettingsPath());
};

}  // namespace velmoran::connectors
