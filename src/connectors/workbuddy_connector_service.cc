/*
 * Joins the two halves of the WorkBuddy connection, the helper script on disk and the hook entries
 * in the settings file. HelperScript runs connect and disconnect and is handed the settings half
 * as a callback.
 */
#include "connectors/workbuddy_connector_service.h"

#include "connectors/helper_script.h"
#include "platform/account_lookup.h"
#include "platform/app_paths.h"

namespace velmoran::connectors {

std::string WorkBuddyConnectorService::helperPath() { return AppPaths::current().binDirectory() + "/velmoran-workbuddy-hook"; }

bool WorkBuddyConnectorService::isConnected() {
  // Every folder walked in one request shares one look at the accounts.
  AccountLookup::Operation accounts;
  // Both halves must hold, or the answer is false; the settings file is not looked at when the
  // script is not ours.
  return HelperScript::isOurs(accounts, helperPath()) && WorkBuddyHookInstaller::isInstalled(accounts);
}

Result<std::optional<std::string>, ConnectorError> WorkBuddyConnectorService::connect(
    const std::optional<std::string>& executablePath, const std::string& settingsPath) {
  AccountLookup::Operation accounts;
  const std::string helper = helperPath();
  // The callback borrows two locals, so it must have run before this returns.
  return HelperScript::connect(accounts, ConnectorTool::WorkBuddy, executablePath, helper, kHelperSwitch,
                               [&] { return WorkBuddyHookInstaller::install(accounts, settingsPath, helper); });
}

Result<std::optional<std::string>, ConnectorError> WorkBuddyConnectorService::disconnect(const std::string& settingsPath) {
  AccountLookup::Operation accounts;
  return HelperScript::disconnect(accounts, ConnectorTool::WorkBuddy, helperPath(),
                                  [&] { return WorkBuddyHookInstaller::uninstall(accounts, settingsPath); });
}

}  // namespace velmoran::connectors
