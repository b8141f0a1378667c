/*
 * Ties the shared helper-script steps to Codex: connect and disconnect each open one account
 * lookup and hand HelperScript a callback that edits the hook file through CodexHookInstaller. The
 * callback captures locals by reference, so it must run before the call returns.
 */
#include "connectors/codex_connector_service.h"

#include "connectors/helper_script.h"
#include "platform/account_lookup.h"
#include "platform/app_paths.h"

namespace velmoran::connectors {

std::string CodexConnectorService::helperPath() { return AppPaths::current().binDirectory() + "/velmoran-hook"; }

bool CodexConnectorService::isConnected() {
  // Every folder walked in one request shares one look at the accounts.
  AccountLookup::Operation accounts;
  // Looks at the default hooks path only, so a connection made with another hooksPath is not seen
  // here. A helper that is not ours settles the answer before the hook file is read.
  return HelperScript::isOurs(accounts, helperPath()) && CodexHookInstaller::isInstalled(accounts);
}

Result<std::optional<std::string>, ConnectorError> CodexConnectorService::connect(
    const std::optional<std::string>& executablePath, const std::string& hooksPath) {
  AccountLookup::Operation accounts;
  const std::string helper = helperPath();
  return HelperScript::connect(accounts, ConnectorTool::Codex, executablePath, helper, kHelperSwitch,
                               [&] { return CodexHookInstaller::install(accounts, hooksPath, helper); });
}

Result<std::optional<std::string>, ConnectorError> CodexConnectorService::disconnect(const std::string& hooksPath) {
  AccountLookup::Operation accounts;
  return HelperScript::disconnect(accounts, ConnectorTool::Codex, helperPath(),
                                  [&] { return CodexHookInstaller::uninstall(accounts, hooksPath); });
}

}  // namespace velmoran::connectors
