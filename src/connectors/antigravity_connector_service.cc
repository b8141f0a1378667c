/*
 * Joins the two halves of the Antigravity connection: the helper script and the plug-in whose
 * hooks run it. Connecting and disconnecting pass the plug-in step to HelperScript as a callback,
 * so HelperScript controls when it runs; the probe needs both halves in place. Each request shares
 * one account lookup between them.
 */
#include "connectors/antigravity_connector_service.h"

#include "connectors/helper_script.h"
#include "platform/account_lookup.h"
#include "platform/app_paths.h"

namespace velmoran::connectors {

std::string AntigravityConnectorService::helperPath() {
  return AppPaths::current().binDirectory() + "/velmoran-antigravity-hook";
}

bool AntigravityConnectorService::isConnected() {
  // Every folder walked in one request shares one look at the accounts.
  AccountLookup::Operation accounts;
  return HelperScript::isOurs(accounts, helperPath()) && AntigravityHookInstaller::isInstalled(accounts);
}

Result<bool, ConnectorError> AntigravityConnectorService::connect(const std::optional<std::string>& executablePath,
                                                                  const std::string& pluginDirectory) {
  AccountLookup::Operation accounts;
  const std::string helper = helperPath();
  // The callback holds references to locals, so it must run before this returns. Both halves get
  // the same helper path.
  return HelperScript::connect(accounts, ConnectorTool::Antigravity, executablePath, helper, kHelperSwitch,
                               [&] { return AntigravityHookInstaller::install(accounts, pluginDirectory, helper); });
}

Result<bool, ConnectorError> AntigravityConnectorService::disconnect(const std::string& pluginDirectory) {
  AccountLookup::Operation accounts;
  return HelperScript::disconnect(accounts, ConnectorTool::Antigravity, helperPath(),
                                  [&] { return AntigravityHookInstaller::uninstall(accounts, pluginDirectory); });
}

}  // namespace velmoran::connectors
