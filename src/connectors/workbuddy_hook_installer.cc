/*
 * Describes WorkBuddy's hooks as one rules object and passes it with every install, probe and
 * uninstall to SharedHookConfiguration, which does the file work. Sharing that object keeps the
 * three agreed on which events and entries count as ours.
 */
#include "connectors/workbuddy_hook_installer.h"

#include "connectors/shared_hook_configuration.h"
#include "platform/app_paths.h"

namespace velmoran::connectors {

namespace {

// Every WorkBuddy hook gets the same entry: the helper answers each with the
// same acknowledgement, the permission request included.
nlohmann::json entryFor(std::string_view, const std::string& command) {
  // Every inner pair starts with a string, so nlohmann::json builds an object here, not an array
  // of arrays.
  return {{"type", "command"}, {"command", command}, {"timeout", 5}};
}

}  // namespace

const SharedHookConfiguration::Rules& WorkBuddyHookInstaller::rules() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The values are positional and must follow the order of the Rules members; the two flags
  // are both bool, so swapping them would still compile.
  static const SharedHookConfiguration::Rules kRules{
      ConnectorTool::WorkBuddy,
      {WorkBuddyHookInstaller::kEventNames.begin(), WorkBuddyHookInstaller::kEventNames.end()},
      &entryFor,
      "--workbuddy-hook",
      /*syntaxErrorIsInvalidConfiguration=*/true,
      /*removeEmptyHooks=*/true};
  return kRules;
}

std::string WorkBuddyHookInstaller::defaultSettingsPath() {
  return AppPaths::resolveHome() + "/.workbuddy/settings.json";
}

Result<std::optional<std::string>, ConnectorError> WorkBuddyHookInstaller::install(AccountLookup::Operation& accounts,
                                                                                const std::string& settingsPath,
                                                                                    const std::string& helperPath) {
  return SharedHookConfiguration::install(accounts, rules(), settingsPath, helperPath);
}

bool WorkBuddyHookInstaller::isInstalled(AccountLookup::Operation& accounts, const std::string& settingsPath) {
  return SharedHookConfiguration::isInstalled(accounts, rules(), settingsPath);
}

Result<std::optional<std::string>, ConnectorError> WorkBuddyHookInstaller::uninstall(AccountLookup::Operation& accounts,
                                                                                  const std::string& settingsPath) {
  return SharedHookConfiguration::uninstall(accounts, rules(), settingsPath);
}

}  // namespace velmoran::connectors
