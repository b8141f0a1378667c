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

// Merges Velmoran's hook entries into the user's Codex hook file
// (~/.codex/hooks.json) next to everybody else's, and takes them out again.
// Stateless; blocking file work; one request at a time.
struct CodexHookInstaller {
  static constexpr std::string_view kMarker = ConnectorFiles::kMarker;
  static constexpr std::array<std::string_view, 10> kEventNames = {
      "SessionStart", "UserPromptSubmit", "PreToolUse",   "PostToolUse", "PermissionRequest",
      "Stop",         "SubagentStart",    "SubagentStop", "SessionEnd",  "Interrupt"};

  // ~/.codex/hooks.json under the current home.
  static std::string defaultHooksPath();

  // The merge rules for this tool's file.
  static const SharedHookConfiguration::Rules& rules();

  // The backup made, or none when there was no file or nothing changed.
  [[nodiscard]] static Result<std::optional<std::string>, ConnectorError> install(AccountLookup::Operation& accounts,
                                                                                   const std::string& hooksPath,
                                                                                   const std::string& helperPath);
  static bool isInstalled(AccountLookup::Operation& accounts, const std::string& hooksPath = defaultHooksPath());
  // The backup made, or none when the file held nothing of ours.
  [[nodiscard]] static Result<std::optional<std::string>, ConnectorError> uninstall(
      AccountLookup::Operation& accounts, const std::string& hooksPath = defaultHooksPath());
};

}  // namespace velmoran::connectors
