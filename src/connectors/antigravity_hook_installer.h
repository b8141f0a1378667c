#pragma once

#include <array>
#include <string>
#include <string_view>

#include "connectors/connector_error.h"
#include "connectors/connector_files.h"
#include "platform/account_lookup.h"
#include "platform/result.h"

namespace velmoran::connectors {

// Velmoran's observation plug-in for Antigravity: a manifest and a hooks
// file of our own in ~/.gemini/config/plugins/velmoran, whose hooks run our
// helper script. The folder is ours only while its manifest names our
// plug-in (or it has none); anything else is left exactly as found.
// Stateless; blocking file work; one request at a time.
struct AntigravityHookInstaller {
  static constexpr std::string_view kMarker = ConnectorFiles::kMarker;
  static constexpr std::string_view kPluginName = "velmoran";
  static constexpr std::array<std::string_view, 5> kEventNames = {"SessionStart", "PreInvocation", "PostInvocation",
                                                                  "PostToolUse", "Stop"};

  // ~/.gemini/config/plugins/velmoran under the current home.
  static std::string defaultPluginDirectory();

  // True when the files were written, false when both already held exactly
  // what we would write (nothing is touched then). The folders are walked
  // to through the request's `accounts`, here and below.
  [[nodiscard]] static Result<bool, ConnectorError> install(AccountLookup::Operation& accounts,
                                                            const std::string& pluginDirectory,
                                                            const std::string& helperPath);
  // Our manifest, and hooks enabled with one of our commands for every event.
  static bool isInstalled(AccountLookup::Operation& accounts,
                          const std::string& pluginDirectory = defaultPluginDirectory());
  // True when a plug-in file of ours existed and was removed.
  [[nodiscard]] static Result<bool, ConnectorError> uninstall(
      AccountLookup::Operation& accounts, const std::string& pluginDirectory = defaultPluginDirectory());
};

}  // namespace velmoran::connectors
