#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "connectors/connector_error.h"
#include "platform/account_lookup.h"
#include "platform/result.h"

namespace velmoran::connectors {

// The small shell script of ours that a tool's hook runs, which runs this
// executable with the tool's helper switch. Connecting rewrites it (rolled
// back when the tool's own step fails); disconnecting removes it only while
// it carries our marker. A link at its path is never followed: it counts as
// somebody else's file. Stateless; blocking; any thread.
struct HelperScript {
  // What a failed connect puts back: the script's earlier bytes, or none
  // when connect created it.
  struct Earlier {
    std::optional<std::string> bytes;
  };

  // Connect: writes the script, then runs `install`; when that fails the
  // script is put back as it was and install's error is returned. Every
  // walk goes through the request's `accounts`.
  template <typename Install>
  static auto connect(AccountLookup::Operation& accounts, ConnectorTool tool,
                      const std::optional<std::string>& executablePath, const std::string& helperPath,
                      std::string_view helperSwitch, Install install) -> decltype(install()) {
    auto earlier = write(accounts, tool, executablePath, helperPath, helperSwitch);
    if (!earlier.ok()) return Err(earlier.error());
    auto installed = install();
    if (!installed.ok()) restore(accounts, helperPath, *earlier);
    return installed;
  }

  // Disconnect: runs `uninstall`; when it succeeds, removes the script if it
  // is ours. A file of somebody else's is left alone without an error.
  template <typename Uninstall>
  static auto disconnect(AccountLookup::Operation& accounts, ConnectorTool tool, const std::string& helperPath,
                         Uninstall uninstall) -> decltype(uninstall()) {
    auto removed = uninstall();
    if (!removed.ok()) return removed;
    if (auto gone = removeIfOurs(accounts, tool, helperPath); !gone.ok()) return Err(gone.error());
    return removed;
  }

  // A regular, executable file (not a link) whose strict UTF-8 text holds
  // our marker. Never fails: false.
  static bool isOurs(AccountLookup::Operation& accounts, const std::string& helperPath);

  [[nodiscard]] static Result<Earlier, ConnectorError> write(AccountLookup::Operation& accounts, ConnectorTool tool,
                                                             const std::optional<std::string>& executablePath,
                                                             const std::string& helperPath,
                                                             std::string_view helperSwitch);
  // Puts the earlier state back; failures are ignored, since the error that
  // made us roll back is the one the user must see.
  static void restore(AccountLookup::Operation& accounts, const std::string& helperPath, const Earlier& earlier);
  [[nodiscard]] static Result<void, ConnectorError> removeIfOurs(AccountLookup::Operation& accounts, ConnectorTool tool,
                                                                 const std::string& helperPath);
};

}  // namespace velmoran::connectors
