#include "connectors/deepseek_hook_installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "connectors/connector_files.h"
#include "platform/unicode_text.h"

namespace velmoran::connectors {

namespace {

using Code = DeepSeekHookInstallError::Code;
using Error = DeepSeekHookInstallError;
using Kind = ConnectorFiles::Kind;

// The files of one support folder.
struct Layout {
  std::string support;
  std::string legacy;         // claude-hooks.json: no longer written, removed when ours
  std::string configuration;  // codex-hooks.json
  std::string bundle;
  std::string package;  // dsh-bundle/package.json
  std::string patch;    // dsh-bundle/cordis.patch.yml

  explicit Layout(const std::string& supportDirectory)
      : support(supportDirectory),
        legacy(supportDirectory + "/claude-hooks.json"),
        configuration(supportDirectory + "/codex-hooks.json"),
        bundle(supportDirectory + "/" + std::string(DeepSeekHookInstaller::kBundleDirectoryName)),
        package(bundle + "/package.json"),
        patch(bundle + "/cordis.patch.yml") {}
};

// A file's bytes as they were, for putting it back: none when it was absent.
using Earlier = std::optional<std::string>;

Result<void, Error> requireRealDirectory(const std::string& path) {
  auto kind = ConnectorFiles::kindOf(path);
  if (!kind.ok()) return Err(Error::fromFile(kind.error()));
  if (*kind == Kind::Missing) return Err(Error::fromFile(FileError::fromErrno("lstat", path, ENOENT)));
  if (*kind != Kind::Directory) return Err(Error::atPath(Code::OwnedPathInUse, path));
  return {};
}

// The bytes of a file of ours; none when nothing is there. Anything else
// at the path (a link, a folder, a file without our marker) is refused.
Result<Earlier, Error> ownedFileData(const std::string& path) {
  auto kind = ConnectorFiles::kindOf(path);
  if (!kind.ok()) return Err(Error::fromFile(kind.error()));
  if (*kind == Kind::Missing) return Earlier();
  if (*kind != Kind::RegularFile) return Err(Error::atPath(Code::OwnedPathInUse, path));
  auto contents = ConnectorFiles::readRegularFile(path);
  if (!contents.ok() || !UnicodeText::isValidUtf8(contents->bytes) ||
      contents->bytes.find(DeepSeekHookInstaller::kMarker) == std::string::npos) {
    return Err(Error::atPath(Code::OwnedPathInUse, path));
  }
  return Earlier(std::move(contents->bytes));
}

Result<void, Error> validateBundleDirectory(const Layout& files) {
  auto bundleKind = ConnectorFiles::kindOf(files.bundle);
  if (!bundleKind.ok()) return Err(Error::fromFile(bundleKind.error()));
  if (*bundleKind == Kind::Missing) return {};
  if (auto real = requireRealDirectory(files.bundle); !real.ok()) return real;
  auto packageKind = ConnectorFiles::kindOf(files.package);
  auto patchKind = ConnectorFiles::kindOf(files.patch);
  if (!packageKind.ok()) return Err(Error::fromFile(packageKind.error()));
  if (!patchKind.ok()) return Err(Error::fromFile(patchKind.error()));
  const bool hasPackage = *packageKind != Kind::Missing;
  const bool hasPatch = *patchKind != Kind::Missing;
  if (hasPackage != hasPatch) return Err(Error::make(Code::InvalidBundle));
  if (!hasPackage) {
    // A folder that cannot be listed passes; one with other files does not.
    if (ConnectorFiles::isEmptyFolder(files.bundle) == false) return Err(Error::make(Code::InvalidBundle));
    return {};
  }
  auto package = ownedFileData(files.package);
  if (!package.ok()) return Err(package.error());
  const nlohmann::json manifest = ConnectorFiles::parseJsonOrNull(**package);
  const auto name = manifest.is_object() ? manifest.find("name") : manifest.end();
  if (!manifest.is_object() || name == manifest.end() || !name->is_string() ||
      name->get_ref<const std::string&>() != DeepSeekHookInstaller::kBundleName) {
    return Err(Error::make(Code::InvalidBundle));
  }
  auto patch = ownedFileData(files.patch);
  if (!patch.ok()) return Err(patch.error());
  if ((*patch)->find("- insert:") == std::string::npos) return Err(Error::make(Code::InvalidBundle));
  return {};
}

// Writes through a temp file; an existing file keeps its permission bits.
Result<void, Error> writeKeepingMode(const std::string& path, std::string_view bytes) {
  mode_t mode = 0600;
  if (struct stat st{}; ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
  if (auto written = ConnectorFiles::writeAtomically(path, bytes, mode); !written.ok()) {
    return Err(Error::fromFile(written.error()));
  }
  return {};
}

// Puts a file back as it was; failures are ignored, since the error that
// made us undo is the one the user must see.
void putBack(const std::string& path, const Earlier& earlier) {
  if (earlier) {
    (void)writeKeepingMode(path, *earlier);
  } else {
    ::unlink(path.c_str());
  }
}

Result<void, Error> makePrivateFolder(const std::string& path) {
  if (auto made = ConnectorFiles::createFolders(path); !made.ok()) return Err(Error::fromFile(made.error()));
  if (auto real = requireRealDirectory(path); !real.ok()) return real;
  if (::chmod(path.c_str(), 0700) != 0) return Err(Error::fromFile(FileError::fromErrno("chmod", path, errno)));
  return {};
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

Result<void, DeepSeekHookInstallError> DeepSeekHookInstaller::install(const std::string& supportDirectory,
                                                                      const std::string& executablePath) {
  const Layout files(supportDirectory);
  // The patch quotes the path for YAML, where a line break folds into a
  // blank and other control characters are not allowed at all.
  if (UnicodeText::containsControlCharacter(files.configuration)) {
    return Err(Error::atPath(Code::UnreadablePath, files.support));
  }
  if (auto made = makePrivateFolder(files.support); !made.ok()) return made;

  // Ownership is checked, and the old bytes kept, before anything is written.
  const auto legacy = ownedFileData(files.legacy);  // a foreign one is simply left alone
  auto configuration = ownedFileData(files.configuration);
  if (!configuration.ok()) return Err(configuration.error());
  if (auto valid = validateBundleDirectory(files); !valid.ok()) return valid;
  auto package = ownedFileData(files.package);
  if (!package.ok()) return Err(package.error());
  auto patch = ownedFileData(files.patch);
  if (!patch.ok()) return Err(patch.error());

  const std::string newConfiguration = hookConfiguration(executablePath);
  const std::string newPackage = bundleManifest();
  const std::string newPatch = patchText(files.configuration);
  if (auto made = makePrivateFolder(files.bundle); !made.ok()) return made;

  auto written = writeKeepingMode(files.configuration, newConfiguration);
  if (written.ok()) written = writeKeepingMode(files.package, newPackage);
  if (written.ok()) written = writeKeepingMode(files.patch, newPatch);
  if (!written.ok()) {
    putBack(files.configuration, *configuration);
    putBack(files.package, *package);
    putBack(files.patch, *patch);
    return written;
  }
  if (legacy.ok() && legacy->has_value()) ::unlink(files.legacy.c_str());
  return {};
}

bool DeepSeekHookInstaller::isPrepared(const std::string& supportDirectory) {
  const Layout files(supportDirectory);
  if (!validateBundleDirectory(files).ok()) return false;
  const auto patch = ownedFileData(files.patch);
  if (!patch.ok() || !*patch || **patch != patchText(files.configuration)) return false;
  const auto package = ownedFileData(files.package);
  if (!package.ok() || !*package) return false;
  const auto configuration = ownedFileData(files.configuration);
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

Result<bool, DeepSeekHookInstallError> DeepSeekHookInstaller::uninstall(const std::string& supportDirectory) {
  const Layout files(supportDirectory);
  auto supportKind = ConnectorFiles::kindOf(files.support);
  if (!supportKind.ok()) return Err(Error::fromFile(supportKind.error()));
  if (*supportKind != Kind::Missing) {
    if (auto real = requireRealDirectory(files.support); !real.ok()) return Err(real.error());
  }
  const auto legacyRead = ownedFileData(files.legacy);
  const Earlier legacy = legacyRead.ok() ? *legacyRead : Earlier();
  auto configuration = ownedFileData(files.configuration);
  if (!configuration.ok()) return Err(configuration.error());
  if (auto valid = validateBundleDirectory(files); !valid.ok()) return Err(valid.error());
  if (auto package = ownedFileData(files.package); !package.ok()) return Err(package.error());
  if (auto patch = ownedFileData(files.patch); !patch.ok()) return Err(patch.error());
  auto bundleKind = ConnectorFiles::kindOf(files.bundle);
  if (!bundleKind.ok()) return Err(Error::fromFile(bundleKind.error()));
  const bool bundleExists = *bundleKind != Kind::Missing;
  if (!legacy && !*configuration && !bundleExists) return false;

  auto removed = [&]() -> Result<void, Error> {
    if (legacy && ::unlink(files.legacy.c_str()) != 0) {
      return Err(Error::fromFile(FileError::fromErrno("unlink", files.legacy, errno)));
    }
    if (*configuration && ::unlink(files.configuration.c_str()) != 0) {
      return Err(Error::fromFile(FileError::fromErrno("unlink", files.configuration, errno)));
    }
    if (bundleExists) {
      // The folder was checked to be a real one; remove_all never follows links inside it.
      std::error_code error;
      std::filesystem::remove_all(files.bundle, error);
      if (error) return Err(Error::fromFile(FileError::fromErrno("remove", files.bundle, error.value())));
    }
    return {};
  }();
  if (!removed.ok()) {
    if (legacy) putBack(files.legacy, legacy);
    putBack(files.configuration, *configuration);
    return Err(removed.error());
  }
  return true;
}

}  // namespace velmoran::connectors
