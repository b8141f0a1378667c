#pragma once

#include <optional>
#include <string>

#include "connectors/workbuddy_hook_installer.h"
#include "connectors/connector_error.h"
#include "platform/result.h"

namespace velmoran::connectors {

// Connects WorkBuddy: our helper script plus our entries in ~/.workbuddy/settings.json;
// the probe of both; and the disconnect. Stateless; blocking; one request
// at a time, off the GUI thread.
struct WorkBuddyConnectorService {
  static constexpr std::string_view kHelperSwitch = "--workbuddy-hook";

  // ~/.local/share/Velmoran/bin/velmoran-workbuddy-hook under the current home.
  static std::string helperPath();
  static bool isConnected();
  // The backup of settings.json made, or none.
  [[nodiscard]] static Result<std::optional<std::string>, ConnectorError> connect(
      const std::optional<std::string>& executablePath,
      const std::string& settingsPath = WorkBuddyHookInstaller::defaultSettingsPath());
  [[nodiscard]] static Result<std::optional<std::string>, ConnectorError> disconnect(
      const std::string& settingsPath = WorkBuddyHookInstaller::defaultSettingsPath());
};

}  // namespace velmoran::connectors
