#include "connectors/deepseek_hook_installer.h"

#include <cerrno>
#include <optional>

#include <nlohmann/json.hpp>

#include "connectors/connector_files.h"
#include "connectors/connector_folder.h"
#include "platform/unicode_text.h"

namespace velmoran::connectors {

namespace {

using Code = DeepSeekHookInstallError::Code;
using Error = DeepSeekHookInstallError;
using Kind = ConnectorFiles::Kind;

constexpr std::string_view kLegacy = "claude-hooks.json";  // no longer written, removed when ours
constexpr std::string_view kConfiguration = "codex-hooks.json";
constexpr std::string_view kPackage = "package.json";        // in the bundle folder
constexpr std::string_view kPatch = "cordis.patch.yml";      // in the bundle folder

// A file's bytes as they were, for putting it back: none when it was absent.
using Earlier = std::optional<std::string>;

// The support folder and the bundle folder in it, walked to and held open.
struct Folders {
  ConnectorFolder support;
  std::optional<ConnectorFolder> bundle;  // none: not there
};

// Why a folder of ours is not used: a link or a file in its place is
// somebody else's; a folder on the way others could redirect is named by
// its cause.
Error refused(const ConnectorFolder::Refusal& refusal, const std::string& path) {
  using Cause = ConnectorFolder::Refusal::Cause;
  switch (refusal.cause) {
    case Cause::FinalLink:
    case Cause::FinalNotAFolder: return Error::atPath(Code::OwnedPathInUse, path);
    case Cause::System: return Error::fromFile(refusal.file);
    case Cause::Missing: return Error::fromFile(FileError::fromErrno("open", path, ENOENT));
    default: {
      Error error = Error::atPath(Code::UnsafeFolder, path);
      error.reason = refusal.reason();
      error.risk = refusal.risk();
      return error;
    }
  }
}

// None when the support folder is not there and `ifMissing` did not make it.
Result<std::optional<Folders>, Error> openFolders(AccountLookup::Operation& accounts,
                                                  const std::string& supportDirectory,
                                                  ConnectorFolder::IfMissing ifMissing) {
  using Cause = ConnectorFolder::Refusal::Cause;
  auto support = ConnectorFolder::open(supportDirectory, ConnectorFolder::FinalLink::Refuse, ifMissing, accounts);
  if (!support.ok()) {
    if (support.error().cause == Cause::Missing) return std::optional<Folders>();
    return Err(refused(support.error(), supportDirectory));
  }
  const std::string bundlePath = support->pathOf(DeepSeekHookInstaller::kBundleDirectoryName);
  auto bundle = support->child(DeepSeekHookInstaller::kBundleDirectoryName, ConnectorFolder::IfMissing::Refuse, accounts);
  if (!bundle.ok() && bundle.error().cause != Cause::Missing) return Err(refused(bundle.error(), bundlePath));
  Folders folders{std::move(support).value(), std::nullopt};
  if (bundle.ok()) folders.bundle = std::move(bundle).value();
  return std::optional<Folders>(std::move(folders));
}

// The bytes of a file of ours; none when nothing is there. Anything else
// at the name (a link, a folder, a file without our marker) is refused.
Result<Earlier, Error> ownedFileData(const ConnectorFolder& folder, std::string_view name) {
  auto kind = folder.kindOf(name);
  if (!kind.ok()) return Err(Error::fromFile(kind.error()));
  if (*kind == Kind::Missing) return Earlier();
  if (*kind != Kind::RegularFile) return Err(Error::atPath(Code::OwnedPathInUse, folder.pathOf(name)));
  auto contents = folder.read(name);
  if (!contents.ok() || !UnicodeText::isValidUtf8(contents->bytes) ||
      contents->bytes.find(DeepSeekHookInstaller::kMarker) == std::string::npos) {
    return Err(Error::atPath(Code::OwnedPathInUse, folder.pathOf(name)));
  }
  return Earlier(std::move(contents->bytes));
}

// Our package and patch, when there is a bundle folder: both or neither
// (an empty folder); none when the folder is not ours.
struct BundleFiles {
  Earlier package;
  Earlier patch;
};

Result<BundleFiles, Error> validateBundleDirectory(const std::optional<ConnectorFolder>& bundle) {
  if (!bundle) return BundleFiles{};
  auto packageKind = bundle->kindOf(kPackage);
  auto patchKind = bundle->kindOf(kPatch);
  if (!packageKind.ok()) return Err(Error::fromFile(packageKind.error()));
  if (!patchKind.ok()) return Err(Error::fromFile(patchKind.error()));
  const bool hasPackage = *packageKind != Kind::Missing;
  const bool hasPatch = *patchKind != Kind::Missing;
  if (hasPackage != hasPatch) return Err(Error::make(Code::InvalidBundle));
  if (!hasPackage) {
    // A folder that cannot be listed passes; one with other files does not.
    if (bundle->isEmpty() == false) return Err(Error::make(Code::InvalidBundle));
    return BundleFiles{};
  }
  auto package = ownedFileData(*bundle, kPackage);
  if (!package.ok()) return Err(package.error());
  const nlohmann::json manifest = ConnectorFiles::parseJsonOrNull(**package);
  const auto name = manifest.is_object() ? manifest.find("name") : manifest.end();
  if (!manifest.is_object() || name == manifest.end() || !name->is_string() ||
      name->get_ref<const std::string&>() != DeepSeekHookInstaller::kBundleName) {
    return Err(Error::make(Code::InvalidBundle));
  }
  auto patch = ownedFileData(*bundle, kPatch);
  if (!patch.ok()) return Err(patch.error());
  if ((*patch)->find("- insert:") == std::string::npos) return Err(Error::make(Code::InvalidBundle));
  return BundleFiles{std::move(package).value(), std::move(patch).value()};
}

// Writes through a temp file; an existing file keeps its permission bits.
Result<void, Error> writeKeepingMode(const ConnectorFolder& folder, std::string_view name, std::string_view bytes) {
  mode_t mode = 0600;
  if (folder.kindOf(name).ok() && *folder.kindOf(name) == Kind::RegularFile) mode = folder.modeOf(name).value_or(0600) & 0777;
  if (auto written = folder.writeAtomically(name, bytes, mode); !written.ok()) {
    return Err(Error::fromFile(written.error()));
  }
  return {};
}

// Puts a file back as it was; failures are ignored, since the error that
// made us undo is the one the user must see.
void putBack(const ConnectorFolder& folder, std::string_view name, const Earlier& earlier) {
  if (earlier) {
    (void)writeKeepingMode(folder, name, *earlier);
  } else {
    (void)folder.remove(name);
  }
}

std::string hookConfiguration(const std::string& executablePath) {
  std::string command(DeepSeekHookInstaller::kMarker);
  command += ' ';
  command += ConnectorFiles::quotePath(executablePath);
  command += ' ';
  command += DeepSeekHookInstaller::kHelperSwitch;
  const nlohmann::json entry = {{"type", "command"}, {"command", command}, {"timeout", 3}, {"async", false}};
  nlohmann::json hooks = nlohmann::json::object();
  for (const std::string_view event : DeepSeekHookInstaller::kEventNames) {
    hooks[std::string(event)] = nlohmann::json::array({{{"hooks", nlohmann::json::array({entry})}}});
  }
  return ConnectorFiles::prettyForm({{"hooks", hooks}}).value_or(std::string());
}

std::string bundleManifest() {
  const nlohmann::json manifest = {
      {"name", DeepSeekHookInstaller::kBundleName},
      {"version", "0.1.0"},
      {"private", true},
      {"description", "Local DeepSeek Harness hooks bridge configuration owned by Velmoran."},
      {"velmoran", {{"marker", DeepSeekHookInstaller::kMarker}}},
      {"dsh", {{"bundle", {{"patch", "./cordis.patch.yml"}}}}}};
  return ConnectorFiles::prettyForm(manifest).value_or(std::string());
}

// One of our entries for `event`: a command with our marker and switch, not
// async, with the 3 s time-out.
bool holdsPreparedEntry(const nlohmann::json& groups) {
  if (!groups.is_array()) return false;
  for (const auto& group : groups) {
    if (!group.is_object()) continue;
    const auto entries = group.find("hooks");
    if (entries == group.end() || !ConnectorFiles::isListOfObjects(*entries)) continue;
    for (const auto& entry : *entries) {
      const auto type = entry.find("type");
      const auto async = entry.find("async");
      const auto timeout = entry.find("timeout");
      const auto command = entry.find("command");
      if (type == entry.end() || *type != "command") continue;
      if (async == entry.end() || !async->is_boolean() || async->get<bool>()) continue;
      if (timeout == entry.end() || !timeout->is_number_integer() || timeout->get<std::int64_t>() != 3) continue;
      if (command == entry.end() || !command->is_string()) continue;
      const auto& text = command->get_ref<const std::string&>();
      if (text.find(DeepSeekHookInstaller::kMarker) != std::string::npos &&
          text.find(DeepSeekHookInstaller::kHelperSwitch) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::string DeepSeekHookInstaller::patchText(const std::string& configurationPath) {
  std::string quoted = "'";
  for (const char c : configurationPath) {
    quoted += c;
    if (c == '\'') quoted += '\'';  // YAML single quotes double a quote
  }
  quoted += '\'';
  std::string text = "# ";
  text += kMarker;
  text += "\n- insert:\n  - id: velmoran-codex-hooks\n    name: '";
  text += kBridgePackage;
  text += "'\n    config:\n      configPath: ";
  text += quoted;
  return text;
}

Result<void, DeepSeekHookInstallError> DeepSeekHookInstaller::install(AccountLookup::Operation& accounts,
                                                                      const std::string& supportDirectory,
                                                                      const std::string& executablePath) {
  const std::string configurationPath = supportDirectory + "/" + std::string(kConfiguration);
  // The patch quotes the path for YAML, where a line break folds into a
  // blank and other control characters are not allowed at all.
  if (UnicodeText::containsControlCharacter(configurationPath)) {
    return Err(Error::atPath(Code::UnreadablePath, supportDirectory));
  }
  auto opened = openFolders(accounts, supportDirectory, ConnectorFolder::IfMissing::Create);
  if (!opened.ok()) return Err(opened.error());
  if (!*opened) return Err(Error::fromFile(FileError::fromErrno("mkdir", supportDirectory, ENOENT)));
  Folders folders = std::move(**opened);
  const ConnectorFolder& support = folders.support;
  if (auto made = support.makePrivate(); !made.ok()) return Err(Error::fromFile(made.error()));

  // Ownership is checked, and the old bytes kept, before anything is written.
  const auto legacy = ownedFileData(support, kLegacy);  // a foreign one is simply left alone
  auto configuration = ownedFileData(support, kConfiguration);
  if (!configuration.ok()) return Err(configuration.error());
  auto bundleFiles = validateBundleDirectory(folders.bundle);
  if (!bundleFiles.ok()) return Err(bundleFiles.error());

  const std::string newConfiguration = hookConfiguration(executablePath);
  const std::string newPackage = bundleManifest();
  const std::string newPatch = patchText(configurationPath);
  if (!folders.bundle) {
    auto made = support.child(kBundleDirectoryName, ConnectorFolder::IfMissing::Create, accounts);
    if (!made.ok()) return Err(refused(made.error(), support.pathOf(kBundleDirectoryName)));
    folders.bundle = std::move(made).value();
  }
  const ConnectorFolder& bundle = *folders.bundle;
  if (auto made = bundle.makePrivate(); !made.ok()) return Err(Error::fromFile(made.error()));

  auto written = writeKeepingMode(support, kConfiguration, newConfiguration);
  if (written.ok()) written = writeKeepingMode(bundle, kPackage, newPackage);
  if (written.ok()) written = writeKeepingMode(bundle, kPatch, newPatch);
  if (!written.ok()) {
    putBack(support, kConfiguration, *configuration);
    putBack(bundle, kPackage, bundleFiles->package);
    putBack(bundle, kPatch, bundleFiles->patch);
    return written;
  }
  if (legacy.ok() && legacy->has_value()) (void)support.remove(kLegacy);
  return {};
}

bool DeepSeekHookInstaller::isPrepared(AccountLookup::Operation& accounts, const std::string& supportDirectory) {
  const auto opened = openFolders(accounts, supportDirectory, ConnectorFolder::IfMissing::Refuse);
  if (!opened.ok() || !*opened) return false;
  const Folders& folders = **opened;
  const auto bundleFiles = validateBundleDirectory(folders.bundle);
  if (!bundleFiles.ok() || !bundleFiles->patch ||
      *bundleFiles->patch != patchText(supportDirectory + "/" + std::string(kConfiguration))) {
    return false;
  }
  if (!bundleFiles->package) return false;
  const auto configuration = ownedFileData(folders.support, kConfiguration);
  if (!configuration.ok() || !*configuration) return false;
  const nlohmann::json parsed = ConnectorFiles::parseJsonOrNull(**configuration);
  if (!parsed.is_object()) return false;
  const auto hooks = parsed.find("hooks");
  if (hooks == parsed.end() || !hooks->is_object() || hooks->size() != kEventNames.size()) return false;
  for (const std::string_view event : kEventNames) {
    const auto groups = hooks->find(std::string(event));
    if (groups == hooks->end() || !holdsPreparedEntry(*groups)) return false;
  }
  return true;
}

Result<bool, DeepSeekHookInstallError> DeepSeekHookInstaller::uninstall(AccountLookup::Operation& accounts,
                                                                          const std::string& supportDirectory) {
  auto opened = openFolders(accounts, supportDirectory, ConnectorFolder::IfMissing::Refuse);
  if (!opened.ok()) return Err(opened.error());
  if (!*opened) return false;
  const Folders& folders = **opened;
  const ConnectorFolder& support = folders.support;
  const auto legacyRead = ownedFileData(support, kLegacy);
  const Earlier legacy = legacyRead.ok() ? *legacyRead : Earlier();
  auto configuration = ownedFileData(support, kConfiguration);
  if (!configuration.ok()) return Err(configuration.error());
  if (auto valid = validateBundleDirectory(folders.bundle); !valid.ok()) return Err(valid.error());
  const bool bundleExists = folders.bundle.has_value();
  if (!legacy && !*configuration && !bundleExists) return false;

  auto removed = [&]() -> Result<void, Error> {
    if (legacy) {
      if (auto gone = support.remove(kLegacy); !gone.ok()) return Err(Error::fromFile(gone.error()));
    }
    if (*configuration) {
      if (auto gone = support.remove(kConfiguration); !gone.ok()) return Err(Error::fromFile(gone.error()));
    }
    if (bundleExists) {
      if (auto gone = support.removeTree(kBundleDirectoryName); !gone.ok()) return Err(Error::fromFile(gone.error()));
    }
    return {};
  }();
  if (!removed.ok()) {
    if (legacy) putBack(support, kLegacy, legacy);
    putBack(support, kConfiguration, *configuration);
    return Err(removed.error());
  }
  return true;
}

}  // namespace velmoran::connectors
