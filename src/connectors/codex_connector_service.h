#pragma once

#include <optional>
#include <string>

#include "connectors/codex_hook_installer.h"
#include "connectors/connector_error.h"
#include "platform/result.h"

namespace velmoran::connectors {

// Connects Codex: our helper script plus our entries in ~/.codex/hooks.json;
// the probe of both; and the disconnect. Stateless; blocking; one request
// at a time, off the GUI thread.
struct CodexConnectorService {
  static constexpr std::string_view kHelperSwitch = "--codex-hook";

  // ~/.local/share/Velmoran/bin/velmoran-hook under the current home.
  static std::string helperPath();
  static bool isConnected();
  // The backup of hooks.json made, or none.
  [[nodiscard]] static Result<std::optional<std::string>, ConnectorError> connect(
      const std::optional<std::string>& executablePath,
      const std::string& hooksPath = CodexHookInstaller::defaultHooksPath());
  [[nodiscard]] static Result<std::optional<std::string>, ConnectorError> disconnect(
      const std::string& hooksPath = CodexHookInstaller::defaultHooksPath());
};

}  // namespace velmoran::connectors
