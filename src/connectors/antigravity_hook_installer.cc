#include "connectors/antigravity_hook_installer.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/app_paths.h"

namespace velmoran::connectors {

namespace {

using Kind = ConnectorFiles::Kind;
using Code = ConnectorError::Code;
constexpr ConnectorTool kTool = ConnectorTool::Antigravity;
constexpr std::string_view kHelperSwitch = "--antigravity-hook";

ConnectorError failure(Code code) { return ConnectorError::make(kTool, code); }

std::string manifestPath(const std::string& folder) { return folder + "/plugin.json"; }
std::string hooksPath(const std::string& folder) { return folder + "/hooks.json"; }

std::optional<nlohmann::json> readObject(const std::string& path) {
  const auto contents = ConnectorFiles::readRegularFile(path);
  if (!contents.ok()) return std::nullopt;
  auto value = ConnectorFiles::parseJson(contents->bytes);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  return std::move(value).value();
}

// A manifest that cannot be read counts as somebody else's plug-in.
bool isOurManifest(const std::string& path) {
  const auto manifest = readObject(path);
  if (!manifest) return false;
  const auto name = manifest->find("name");
  return name != manifest->end() && name->is_string() && name->get_ref<const std::string&>() == AntigravityHookInstaller::kPluginName;
}

nlohmann::json wantedManifest() {
  return {{"name", AntigravityHookInstaller::kPluginName},
          {"displayName", "Velmoran"},
          {"description", "向本机Velmoran报告 Antigravity 会话、子 Agent 与工具执行状态（仅作只读观察，不拦截授权）。"},
          {"version", "0.1.0"}};
}

nlohmann::json wantedHooks(const std::string& helperPath) {
  const nlohmann::json entry = {
      {"type", "command"}, {"command", ConnectorFiles::hookCommand(helperPath, kHelperSwitch)}, {"timeout", 5}};
  nlohmann::json plugin = {{"enabled", true}};
  for (const std::string_view event : AntigravityHookInstaller::kEventNames) {
    // Tool hooks are grouped under a matcher; the empty one matches every tool.
    plugin[std::string(event)] = event == "PostToolUse"
                                     ? nlohmann::json::array({{{"matcher", ""}, {"hooks", nlohmann::json::array({entry})}}})
                                     : nlohmann::json::array({entry});
  }
  return {{std::string(AntigravityHookInstaller::kPluginName), plugin}};
}

// The compact form of a file as it stands; none when it is missing or not JSON.
std::optional<std::string> currentForm(const std::string& path) {
  const auto contents = ConnectorFiles::readRegularFile(path);
  if (!contents.ok()) return std::nullopt;
  const auto value = ConnectorFiles::parseJson(contents->bytes);
  if (!value.ok()) return std::nullopt;
  return ConnectorFiles::compactForm(*value);
}

bool holdsOwnCommand(const nlohmann::json& entries) {
  for (const auto& entry : entries) {
    if (ConnectorFiles::isOwnEntry(entry)) return true;
  }
  return false;
}

Result<void, FileError> writePluginFile(const std::string& path, const nlohmann::json& value) {
  const auto text = ConnectorFiles::prettyForm(value);
  if (!text) {
    FileError e;
    e.errorNumber = EINVAL;
    e.detail = "cannot serialise " + path;
    return Err(e);
  }
  return ConnectorFiles::writeAtomically(path, *text, 0600);
}

Result<bool, ConnectorError> removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return Err(ConnectorError::fromFile(kTool, FileError::fromErrno("unlink", path, errno)));
}

}  // namespace

std::string AntigravityHookInstaller::defaultPluginDirectory() {
  return AppPaths::resolveHome() + "/.gemini/config/plugins/velmoran";
}

Result<bool, ConnectorError> AntigravityHookInstaller::install(const std::string& pluginDirectory,
                                                               const std::string& helperPath) {
  // Every check runs before anything is written.
  auto folder = ConnectorFiles::kindOf(pluginDirectory);
  if (!folder.ok()) return Err(ConnectorError::fromFile(kTool, folder.error()));
  if (*folder != Kind::Missing && *folder != Kind::Directory) return Err(failure(Code::InvalidConfiguration));
  const std::string manifest = manifestPath(pluginDirectory);
  const std::string hooks = hooksPath(pluginDirectory);
  auto manifestKind = ConnectorFiles::kindOf(manifest);
  if (!manifestKind.ok()) return Err(ConnectorError::fromFile(kTool, manifestKind.error()));
  if (*manifestKind != Kind::Missing && (*manifestKind != Kind::RegularFile || !isOurManifest(manifest))) {
    return Err(failure(Code::ForeignPluginConflict));
  }
  auto hooksKind = ConnectorFiles::kindOf(hooks);
  if (!hooksKind.ok()) return Err(ConnectorError::fromFile(kTool, hooksKind.error()));
  if (*hooksKind != Kind::Missing && *hooksKind != Kind::RegularFile) return Err(failure(Code::InvalidConfiguration));

  const nlohmann::json wantedM = wantedManifest();
  const nlohmann::json wantedK = wantedHooks(helperPath);
  const auto formM = ConnectorFiles::compactForm(wantedM);
  const auto formK = ConnectorFiles::compactForm(wantedK);
  if (!formM || !formK) return Err(failure(Code::InvalidConfiguration));
  if (currentForm(manifest) == formM && currentForm(hooks) == formK) return false;

  // A failure from here on is reported as a failed write; a manifest
  // already written stays (the plug-in files are not rolled back).
  auto written = ConnectorFiles::createFolders(pluginDirectory);
  if (written.ok()) written = writePluginFile(manifest, wantedM);
  if (written.ok()) written = writePluginFile(hooks, wantedK);
  if (!written.ok()) {
    ConnectorError error = failure(Code::WriteFailed);
    error.cause = written.error().description();
    return Err(error);
  }
  return true;
}

bool AntigravityHookInstaller::isInstalled(const std::string& pluginDirectory) {
  if (!isOurManifest(manifestPath(pluginDirectory))) return false;
  const auto hooks = readObject(hooksPath(pluginDirectory));
  if (!hooks) return false;
  const auto plugin = hooks->find(std::string(kPluginName));
  if (plugin == hooks->end() || !plugin->is_object()) return false;
  if (const auto enabled = plugin->find("enabled"); enabled != plugin->end() && enabled->is_boolean() && !*enabled) {
    return false;
  }
  for (const std::string_view event : kEventNames) {
    const auto list = plugin->find(std::string(event));
    if (list == plugin->end() || !ConnectorFiles::isListOfObjects(*list)) return false;
    bool found = false;
    if (event == "PostToolUse") {
      for (const auto& group : *list) {
        const auto entries = group.find("hooks");
        if (entries != group.end() && ConnectorFiles::isListOfObjects(*entries)) found = found || holdsOwnCommand(*entries);
      }
    } else {
      found = holdsOwnCommand(*list);
    }
    if (!found) return false;
  }
  return true;
}

Result<bool, ConnectorError> AntigravityHookInstaller::uninstall(const std::string& pluginDirectory) {
  auto folder = ConnectorFiles::kindOf(pluginDirectory);
  if (!folder.ok()) return Err(ConnectorError::fromFile(kTool, folder.error()));
  if (*folder == Kind::Missing) return false;
  // Removing files through a link would remove somebody else's.
  if (*folder != Kind::Directory) return Err(failure(Code::InvalidConfiguration));
  const std::string manifest = manifestPath(pluginDirectory);
  auto manifestKind = ConnectorFiles::kindOf(manifest);
  if (!manifestKind.ok()) return Err(ConnectorError::fromFile(kTool, manifestKind.error()));
  if (*manifestKind != Kind::Missing && !isOurManifest(manifest)) return Err(failure(Code::ForeignPluginConflict));

  auto removedHooks = removeIfPresent(hooksPath(pluginDirectory));
  if (!removedHooks.ok()) return removedHooks;
  auto removedManifest = removeIfPresent(manifest);
  if (!removedManifest.ok()) return removedManifest;
  // A folder holding files of somebody else's stays; failures here change nothing.
  if (ConnectorFiles::isEmptyFolder(pluginDirectory) == true) ::rmdir(pluginDirectory.c_str());
  return *removedHooks || *removedManifest;
}

}  // namespace velmoran::connectors
