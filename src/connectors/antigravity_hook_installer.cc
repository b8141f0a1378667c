/*
 * Installs, probes and removes a plug-in folder with two JSON files: a manifest whose name marks
 * the folder as ours, and a hooks file that runs the helper on each listed event. All three
 * operations begin with openPlugin, which returns the plug-in folder and its parent held open, and
 * do their file work through those handles. Installing and uninstalling refuse a folder whose
 * manifest is present but not ours, yet accept one without a manifest. Installing writes only if
 * the files differ from the wanted JSON.
 */
#include "connectors/antigravity_hook_installer.h"

#include <cerrno>
#include <optional>

#include <nlohmann/json.hpp>

#include "connectors/connector_folder.h"
#include "platform/app_paths.h"

namespace velmoran::connectors {

namespace {

using Kind = ConnectorFiles::Kind;
using Code = ConnectorError::Code;
constexpr ConnectorTool kTool = ConnectorTool::Antigravity;
// This value goes into the hook command, while AntigravityConnectorService passes its own constant
// of the same name to HelperScript. The two must stay equal.
constexpr std::string_view kHelperSwitch = "--antigravity-hook";

ConnectorError failure(Code code) { return ConnectorError::make(kTool, code); }

constexpr std::string_view kManifest = "plugin.json";
constexpr std::string_view kHooks = "hooks.json";

// None covers a failed read, invalid JSON and JSON that is not an object; callers cannot tell
// these apart.
std::optional<nlohmann::json> readObject(const ConnectorFolder& folder, std::string_view name) {
  const auto contents = folder.read(name);
  if (!contents.ok()) return std::nullopt;
  auto value = ConnectorFiles::parseJson(contents->bytes);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  return std::move(value).value();
}

// A manifest that cannot be read counts as somebody else's plug-in.
bool isOurManifest(const ConnectorFolder& folder) {
  const auto manifest = readObject(folder, kManifest);
  if (!manifest) return false;
  const auto name = manifest->find("name");
  // The type is checked before get_ref, which throws when the value is not a string.
  return name != manifest->end() && name->is_string() && name->get_ref<const std::string&>() == AntigravityHookInstaller::kPluginName;
}

nlohmann::json wantedManifest() {
  return {{"name", AntigravityHookInstaller::kPluginName},
          {"displayName", "Velmoran"},
          {"description", "向本机Velmoran报告 Antigravity 会话、子 Agent 与工具执行状态（仅作只读观察，不拦截授权）。"},
          {"version", "0.1.0"}};
}

// Builds one object under the plug-in's name, holding `enabled` and a list for each event.
// isInstalled walks this same shape, including the extra level under PostToolUse, so the two must
// change together.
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
  // The inner pair starts with a string, so nlohmann builds an object with one key here and not an
  // array. The event lists above call array() to state their type outright.
  return {{std::string(AntigravityHookInstaller::kPluginName), plugin}};
}

// The compact form of a file as it stands; none when it is missing or not JSON.
std::optional<std::string> currentForm(const ConnectorFolder& folder, std::string_view name) {
  const auto contents = folder.read(name);
  if (!contents.ok()) return std::nullopt;
  const auto value = ConnectorFiles::parseJson(contents->bytes);
  if (!value.ok()) return std::nullopt;
  // Parsing and writing out again drops spacing and line breaks, so a file that was merely
  // reformatted does not count as changed.
  return ConnectorFiles::compactForm(*value);
}

// One entry of ours is enough; other entries may stand beside it.
bool holdsOwnCommand(const nlohmann::json& entries) {
  for (const auto& entry : entries) {
    if (ConnectorFiles::isOwnEntry(entry)) return true;
  }
  return false;
}

Result<void, FileError> writePluginFile(const ConnectorFolder& folder, std::string_view name,
                                        const nlohmann::json& value) {
  const auto text = ConnectorFiles::prettyForm(value);
  // A value that cannot be turned into text is reported as a file error, so install handles it
  // like a failed write.
  if (!text) {
    FileError e;
    e.errorNumber = EINVAL;
    e.detail = "cannot serialise " + folder.pathOf(name);
    return Err(e);
  }
  return folder.writeAtomically(name, *text, 0600);
}

// The plug-in folder and the folder it sits in, walked to and held open.
struct PluginFolders {
  // Kept beside the plug-in folder because uninstall removes that folder by name from its parent.
  ConnectorFolder plugins;
  std::optional<ConnectorFolder> plugin;  // none: not there
};

// Why the plug-in folder is not used: a link or a file in its place is
// invalid; a folder on the way others could redirect is named by its cause.
ConnectorError refused(const ConnectorFolder::Refusal& refusal) {
  using Cause = ConnectorFolder::Refusal::Cause;
  // Cause::Missing does not reach this switch: openPlugin handles it for both folders before
  // calling here.
  switch (refusal.cause) {
    case Cause::FinalLink:
    case Cause::FinalNotAFolder: return failure(Code::InvalidConfiguration);
    case Cause::System: return ConnectorError::fromFile(kTool, refusal.file);
    default:
      return ConnectorError::withReason(kTool, Code::InvalidConfiguration, refusal.reason(),
                                        std::string("the plug-in folder is not used: ") + refusal.risk());
  }
}

// None when the folders above the plug-in folder are not there, and
// `ifMissing` did not make them.
Result<std::optional<PluginFolders>, ConnectorError> openPlugin(AccountLookup::Operation& accounts,
                                                                const std::string& pluginDirectory,
                                                                ConnectorFolder::IfMissing ifMissing) {
  using Cause = ConnectorFolder::Refusal::Cause;
  auto plugins = ConnectorFolder::open(AppPaths::parentOf(pluginDirectory), ConnectorFolder::FinalLink::Follow, ifMissing,
                                       accounts);
  if (!plugins.ok()) {
    // Callers see three outcomes besides an error: no value when the parent is missing, a value
    // without `plugin` when only the plug-in folder is missing, and a value with both.
    if (plugins.error().cause == Cause::Missing) return std::optional<PluginFolders>();
    // A file in place of a folder above the plug-in's fails as a write would.
    if (plugins.error().cause == Cause::FinalNotAFolder) {
      return Err(ConnectorError::fromFile(kTool, FileError::fromErrno("open", AppPaths::parentOf(pluginDirectory), ENOTDIR)));
    }
    return Err(refused(plugins.error()));
  }
  // For `/a/plugins/velmoran` this gives `velmoran`. Without a slash, npos + 1 wraps to 0 and the
  // whole string is the name. The path must not end in a slash, which would leave the name empty.
  const std::string name = pluginDirectory.substr(pluginDirectory.find_last_of('/') + 1);
  auto plugin = plugins->child(name, ifMissing, accounts);
  if (!plugin.ok() && plugin.error().cause != Cause::Missing) return Err(refused(plugin.error()));
  PluginFolders folders{std::move(plugins).value(), std::nullopt};
  if (plugin.ok()) folders.plugin = std::move(plugin).value();
  return std::optional<PluginFolders>(std::move(folders));
}

}  // namespace

std::string AntigravityHookInstaller::defaultPluginDirectory() {
  return AppPaths::resolveHome() + "/.gemini/config/plugins/velmoran";
}

Result<bool, ConnectorError> AntigravityHookInstaller::install(AccountLookup::Operation& accounts,
                                                               const std::string& pluginDirectory,
                                                               const std::string& helperPath) {
  // Every check runs before anything is written.
  auto opened = openPlugin(accounts, pluginDirectory, ConnectorFolder::IfMissing::Refuse);
  // A step that failed on the way fails again below, as the write it is.
  if (!opened.ok() && opened.error().code != Code::File) return Err(opened.error());
  // Stays empty both when the parent folder is missing and when opening failed with a file error;
  // either way the creating call below tries again.
  std::optional<PluginFolders> folders;
  if (opened.ok()) folders = std::move(opened).value();
  if (folders && folders->plugin) {
    const ConnectorFolder& plugin = *folders->plugin;
    auto manifestKind = plugin.kindOf(kManifest);
    if (!manifestKind.ok()) return Err(ConnectorError::fromFile(kTool, manifestKind.error()));
    // A missing manifest is accepted, so a folder left empty or half filled can be completed.
    if (*manifestKind != Kind::Missing && (*manifestKind != Kind::RegularFile || !isOurManifest(plugin))) {
      return Err(failure(Code::ForeignPluginConflict));
    }
    auto hooksKind = plugin.kindOf(kHooks);
    if (!hooksKind.ok()) return Err(ConnectorError::fromFile(kTool, hooksKind.error()));
    // Only the kind is checked here. A regular hooks file with other contents is replaced below.
    if (*hooksKind != Kind::Missing && *hooksKind != Kind::RegularFile) return Err(failure(Code::InvalidConfiguration));
  }

  const nlohmann::json wantedM = wantedManifest();
  const nlohmann::json wantedK = wantedHooks(helperPath);
  const auto formM = ConnectorFiles::compactForm(wantedM);
  const auto formK = ConnectorFiles::compactForm(wantedK);
  // This check must come before the comparison: currentForm gives none for a missing file, and
  // none equals none, so a form that failed to build would pass as already up to date.
  if (!formM || !formK) return Err(failure(Code::InvalidConfiguration));
  if (folders && folders->plugin && currentForm(*folders->plugin, kManifest) == formM &&
      currentForm(*folders->plugin, kHooks) == formK) {
    return false;
  }

  // A failure from here on is reported as a failed write; a manifest
  // already written stays (the plug-in files are not rolled back).
  if (!folders || !folders->plugin) {
    auto made = openPlugin(accounts, pluginDirectory, ConnectorFolder::IfMissing::Create);
    if (!made.ok() && made.error().code != Code::File) return Err(made.error());
    // An open that succeeds can still lack a folder, so both levels are checked before
    // `folders->plugin` is used below.
    if (!made.ok() || !*made || !(*made)->plugin) {
      ConnectorError error = failure(Code::WriteFailed);
      // The error branch is reached only with Code::File, since other codes returned above, so
      // `file` describes the failed step.
      error.cause = made.ok() ? FileError::fromErrno("mkdir", pluginDirectory, ENOENT).description()
                              : made.error().file.description();
      return Err(error);
    }
    folders = std::move(made).value();
  }
  // The manifest goes first because it marks the folder as ours: if the hooks file then fails, the
  // next install recognises the folder and can finish the work.
  auto written = writePluginFile(*folders->plugin, kManifest, wantedM);
  if (written.ok()) written = writePluginFile(*folders->plugin, kHooks, wantedK);
  if (!written.ok()) {
    ConnectorError error = failure(Code::WriteFailed);
    error.cause = written.error().description();
    return Err(error);
  }
  return true;
}

// Looser than the comparison in install: a changed description or additional hooks still count as
// installed, so install may write files even when this returns true. Errors on the way count as
// not installed.
bool AntigravityHookInstaller::isInstalled(AccountLookup::Operation& accounts, const std::string& pluginDirectory) {
  const auto folders = openPlugin(accounts, pluginDirectory, ConnectorFolder::IfMissing::Refuse);
  if (!folders.ok() || !*folders || !(*folders)->plugin) return false;
  const ConnectorFolder& folder = *(*folders)->plugin;
  if (!isOurManifest(folder)) return false;
  const auto hooks = readObject(folder, kHooks);
  if (!hooks) return false;
  const auto plugin = hooks->find(std::string(kPluginName));
  if (plugin == hooks->end() || !plugin->is_object()) return false;
  // Only an explicit false disables the plug-in; an absent or non-boolean `enabled` is let
  // through.
  if (const auto enabled = plugin->find("enabled"); enabled != plugin->end() && enabled->is_boolean() && !*enabled) {
    return false;
  }
  // Every event must have an entry of ours, so a hooks file written for a shorter event list fails
  // the probe until install runs again.
  for (const std::string_view event : kEventNames) {
    const auto list = plugin->find(std::string(event));
    if (list == plugin->end() || !ConnectorFiles::isListOfObjects(*list)) return false;
    bool found = false;
    if (event == "PostToolUse") {
      for (const auto& group : *list) {
        const auto entries = group.find("hooks");
        // `found` keeps an earlier hit, so our entry may sit in any one of the groups.
        if (entries != group.end() && ConnectorFiles::isListOfObjects(*entries)) found = found || holdsOwnCommand(*entries);
      }
    } else {
      found = holdsOwnCommand(*list);
    }
    if (!found) return false;
  }
  return true;
}

Result<bool, ConnectorError> AntigravityHookInstaller::uninstall(AccountLookup::Operation& accounts,
                                                                 const std::string& pluginDirectory) {
  auto opened = openPlugin(accounts, pluginDirectory, ConnectorFolder::IfMissing::Refuse);
  // Unlike install, this returns file errors at once, as no later write would report them.
  if (!opened.ok()) return Err(opened.error());
  // Nothing to remove is a success with false, not an error.
  if (!*opened || !(*opened)->plugin) return false;
  const ConnectorFolder& plugins = (*opened)->plugins;
  const ConnectorFolder& plugin = *(*opened)->plugin;
  auto manifestKind = plugin.kindOf(kManifest);
  if (!manifestKind.ok()) return Err(ConnectorError::fromFile(kTool, manifestKind.error()));
  // A missing manifest does not stop the removal, so a hooks file left alone by an earlier attempt
  // can still be cleared.
  if (*manifestKind != Kind::Missing && !isOurManifest(plugin)) return Err(failure(Code::ForeignPluginConflict));

  // The hooks file goes first: if its removal fails, the manifest is still there to mark the
  // folder as ours for the next attempt.
  auto removedHooks = plugin.remove(kHooks);
  if (!removedHooks.ok()) return Err(ConnectorError::fromFile(kTool, removedHooks.error()));
  auto removedManifest = plugin.remove(kManifest);
  if (!removedManifest.ok()) return Err(ConnectorError::fromFile(kTool, removedManifest.error()));
  // A folder holding files of somebody else's stays.
  plugins.removeIfEmpty(pluginDirectory.substr(pluginDirectory.find_last_of('/') + 1));
  // True if either file was removed; whether the folder itself went is not reported.
  return *removedHooks || *removedManifest;
}

}  // namespace velmoran::connectors
