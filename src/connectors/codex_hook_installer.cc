#include "connectors/codex_hook_installer.h"

#include "connectors/shared_hook_configuration.h"
#include "intake/approval_timing.h"
#include "platform/app_paths.h"

namespace velmoran::connectors {

namespace {

// The hooks Codex must wait for: the permission decision, and the events
// that must arrive before Codex moves on: the stops, the end, and a tool's
// start, which an asynchronous helper could deliver after the permission
// request of the same tool and so hide the request on the card.
bool waitsForHook(std::string_view eventName) {
  return eventName == "PermissionRequest" || eventName == "PreToolUse" || eventName == "Stop" ||
         eventName == "SubagentStop" || eventName == "SessionEnd";
}

int timeoutSeconds(std::string_view eventName) {
  if (eventName == "PermissionRequest") return intake::ApprovalTiming::hookTimeout;
  if (eventName == "SessionEnd") return 3;
  return 2;
}

nlohmann::json entryFor(std::string_view eventName, const std::string& command) {
  return {{"type", "command"},
          {"command", command},
          {"async", !waitsForHook(eventName)},
          {"timeout", timeoutSeconds(eventName)}};
}

}  // namespace

const SharedHookConfiguration::Rules& CodexHookInstaller::rules() {
  static const SharedHookConfiguration::Rules kRules{
      ConnectorTool::Codex,
      {CodexHookInstaller::kEventNames.begin(), CodexHookInstaller::kEventNames.end()},
      &entryFor,
      "--codex-hook",
      /*syntaxErrorIsInvalidConfiguration=*/false,
      /*removeEmptyHooks=*/false};
  return kRules;
}

std::string CodexHookInstaller::defaultHooksPath() { return AppPaths::resolveHome() + "/.codex/hooks.json"; }

Result<std::optional<std::string>, ConnectorError> CodexHookInstaller::install(AccountLookup::Operation& accounts,
                                                                                const std::string& hooksPath,
                                                                                const std::string& helperPath) {
  return SharedHookConfiguration::install(accounts, rules(), hooksPath, helperPath);
}

bool CodexHookInstaller::isInstalled(AccountLookup::Operation& accounts, const std::string& hooksPath) {
  return SharedHookConfiguration::isInstalled(accounts, rules(), hooksPath);
}

Result<std::optional<std::string>, ConnectorError> CodexHookInstaller::uninstall(AccountLookup::Operation& accounts,
                                                                                  const std::string& hooksPath) {
  return SharedHookConfiguration::uninstall(accounts, rules(), hooksPath);
}

}  // namespace velmoran::connectors
