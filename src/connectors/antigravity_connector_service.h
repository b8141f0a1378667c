#pragma once

#include <optional>
#include <string>

#include "connectors/antigravity_hook_installer.h"
#include "connectors/connector_error.h"
#include "platform/result.h"

namespace velmoran::connectors {

// Connects Antigravity: our helper script plus our observation plug-in; the
// probe of both; and the disconnect. Stateless; blocking; one request at a
// time, off the GUI thread.
struct AntigravityConnectorService {
  static constexpr std::string_view kHelperSwitch = "--antigravity-hook";

  // ~/.local/share/Velmoran/bin/velmoran-antigravity-hook under the current home.
  static std::string helperPath();
  static bool isConnected();
  // True when the plug-in files were written, false when already up to date.
  [[nodiscard]] static Result<bool, ConnectorError> connect(
      const std::optional<std::string>& executablePath,
      const std::string& pluginDirectory = AntigravityHookInstaller::defaultPluginDirectory());
  // True when plug-in files were removed.
  [[nodiscard]] static Result<bool, ConnectorError> disconnect(
      const std::string& pluginDirectory = AntigravityHookInstaller::defaultPluginDirectory());
};

}  // namespace velmoran::connectors
