// GCC's null-dereference analysis misfires inside nlohmann's iterators
// once they are inlined into the walks below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include "connectors/shared_hook_configuration.h"
#pragma GCC diagnostic pop

#include <unistd.h>

#include <functional>

#include "connectors/connector_files.h"
#include "platform/app_paths.h"
#include "platform/unicode_text.h"

namespace velmoran::connectors {

namespace {

using Kind = ConnectorFiles::Kind;
using Code = ConnectorError::Code;
using Rules = SharedHookConfiguration::Rules;

// Each attempt rereads the file; an edit that outpaces three in a row is
// somebody rewriting it constantly, and the user is told.
constexpr int kMaxAttempts = 3;

ConnectorError invalid(const Rules& rules, const std::string& path, std::string_view what) {
  return ConnectorError::withCause(rules.tool, Code::InvalidConfiguration, path + " " + std::string(what));
}

ConnectorError fileFailure(const Rules& rules, FileError error) {
  return ConnectorError::fromFile(rules.tool, std::move(error));
}

// The configuration as read: one JSON object, and the bytes it came from
// (none when there is no file, and the object is empty).
struct ReadConfiguration {
  nlohmann::json value;
  std::optional<std::string> bytes;
  mode_t mode = 0600;
};

// A link in place of the file or of its folder is refused, never followed;
// so is a file with other hard links, which a replacement would split.
Result<ReadConfiguration, ConnectorError> readConfiguration(const Rules& rules, const std::string& path) {
  auto folder = ConnectorFiles::kindOf(AppPaths::parentOf(path));
  if (!folder.ok()) return Err(fileFailure(rules, folder.error()));
  if (*folder == Kind::Link) return Err(invalid(rules, AppPaths::parentOf(path), "is a symbolic link"));
  auto kind = ConnectorFiles::kindOf(path);
  if (!kind.ok()) return Err(fileFailure(rules, kind.error()));
  switch (*kind) {
    case Kind::Missing: return ReadConfiguration{nlohmann::json::object(), std::nullopt};
    case Kind::RegularFile: break;
    case Kind::Link: return Err(invalid(rules, path, "is a symbolic link"));
    case Kind::Directory: return Err(invalid(rules, path, "is a folder"));
    case Kind::Other: return Err(invalid(rules, path, "is not a regular file (a FIFO, socket or device)"));
  }
  if (const auto links = ConnectorFiles::hardLinkCount(path); links && *links > 1) {
    return Err(invalid(rules, path, "has " + std::to_string(*links) + " hard links"));
  }
  auto contents = ConnectorFiles::readRegularFile(path);
  if (!contents.ok()) return Err(fileFailure(rules, contents.error()));
  ConnectorFiles::Contents file = std::move(contents).value();
  ConnectorFiles::JsonRefusal refusal;
  auto parsed = ConnectorFiles::parseJson(file.bytes, &refusal);
  if (!parsed) {
    if (refusal.tooDeep || rules.syntaxErrorIsInvalidConfiguration) return Err(invalid(rules, path, refusal.message));
    return Err(ConnectorError::withCause(rules.tool, Code::InvalidJson, refusal.message));
  }
  ReadConfiguration read{std::move(*parsed), std::move(file.bytes), file.mode & 0777};
  if (!read.value.is_object()) return Err(invalid(rules, path, "holds JSON whose root is not an object"));
  return read;
}

// Takes our entries out of every event list of `hooks`. Groups left without
// entries and events left without groups go; everything else stays as it was.
void stripOwnEntries(nlohmann::json& hooks) {
  for (auto member = hooks.begin(); member != hooks.end();) {
    if (!ConnectorFiles::isListOfObjects(member.value())) {
      ++member;
      continue;
    }
    nlohmann::json kept = nlohmann::json::array();
    for (auto& group : member.value()) {
      const auto entries = group.find("hooks");
      if (group.empty() || entries == group.end() || !ConnectorFiles::isListOfObjects(*entries)) {
        kept.push_back(std::move(group));
        continue;
      }
      nlohmann::json others = nlohmann::json::array();
      for (auto& entry : *entries) {
        if (!ConnectorFiles::isOwnEntry(entry)) others.push_back(std::move(entry));
      }
      if (others.empty()) continue;
      group["hooks"] = std::move(others);
      kept.push_back(std::move(group));
    }
    if (kept.empty()) {
      member = hooks.erase(member);
    } else {
      member.value() = std::move(kept);
      ++member;
    }
  }
}

bool holdsOwnEntry(const nlohmann::json& groups) {
  if (!ConnectorFiles::isListOfObjects(groups)) return false;
  for (const auto& group : groups) {
    const auto entries = group.find("hooks");
    if (entries == group.end() || !ConnectorFiles::isListOfObjects(*entries)) continue;
    for (const auto& entry : *entries) {
      if (ConnectorFiles::isOwnEntry(entry)) return true;
    }
  }
  return false;
}

// Reads the configuration, lets `change` edit it (false: nothing to write)
// and writes it back indented, after a backup of the bytes read, only while
// the file still holds them; otherwise it starts again from what is there
// now. An existing file keeps its permission bits, a new one is private.
// The backup made, or none when there was no file or nothing to write.
using Change = std::function<Result<bool, ConnectorError>(nlohmann::json& configuration)>;

Result<std::optional<std::string>, ConnectorError> rewrite(const Rules& rules, const std::string& path,
                                                           const Change& change) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto attempted = readConfiguration(rules, path);
    if (!attempted.ok()) return Err(attempted.error());
    ReadConfiguration read = std::move(attempted).value();
    auto changed = change(read.value);
    if (!changed.ok()) return Err(changed.error());
    if (!*changed) return std::optional<std::string>();
    const auto text = ConnectorFiles::prettyForm(read.value);
    if (!text) return Err(invalid(rules, path, "cannot be written back as JSON"));
    std::optional<std::string> backup;
    if (read.bytes) {
      auto made = ConnectorFiles::backupOf(path, *read.bytes, read.mode);
      if (!made.ok()) return Err(ConnectorError::withCause(rules.tool, Code::BackupFailed, made.error().detail));
      backup = std::move(made).value();
    } else if (auto folders = ConnectorFiles::createFolders(AppPaths::parentOf(path)); !folders.ok()) {
      return Err(fileFailure(rules, folders.error()));
    }
    auto replaced = ConnectorFiles::replaceIfUnchanged(path, *text, read.mode, read.bytes);
    if (!replaced.ok()) return Err(fileFailure(rules, replaced.error()));
    if (*replaced == ConnectorFiles::Replacement::Written) return backup;
    // Nothing was overwritten, so this backup holds nothing the user lost.
    if (backup) ::unlink(backup->c_str());
  }
  return Err(ConnectorError::withCause(rules.tool, Code::ConfigurationChanged,
                                       path + " changed " + std::to_string(kMaxAttempts) + " times while being rewritten"));
}

}  // namespace

Result<nlohmann::json, ConnectorError> SharedHookConfiguration::merged(const Rules& rules,
                                                                     nlohmann::json configuration,
                                                                     const std::string& helperPath) {
  const std::string command = ConnectorFiles::hookCommand(helperPath, rules.helperSwitch);
  if (!UnicodeText::isValidUtf8(command)) {
    return Err(ConnectorError::withCause(rules.tool, Code::InvalidConfiguration,
                                         "cannot hold the helper path, which is not valid UTF-8"));
  }
  if (!ConnectorFiles::compactForm(configuration)) {
    return Err(ConnectorError::withCause(rules.tool, Code::InvalidConfiguration,
                                         "holds text that is not valid UTF-8 or a number out of range"));
  }
  nlohmann::json hooks = nlohmann::json::object();
  if (const auto found = configuration.find("hooks"); found != configuration.end()) {
    if (!found->is_object()) return Err(ConnectorError::invalidHookSection(rules.tool, "root"));
    hooks = std::move(*found);
  }
  stripOwnEntries(hooks);
  for (const std::string_view eventName : rules.eventNames) {
    const std::string name(eventName);
    nlohmann::json groups = nlohmann::json::array();
    if (const auto found = hooks.find(name); found != hooks.end()) {
      if (!ConnectorFiles::isListOfObjects(*found)) return Err(ConnectorError::invalidHookSection(rules.tool, name));
      groups = std::move(*found);
    }
    groups.push_back({{"hooks", nlohmann::json::array({rules.entryFor(eventName, command)})}});
    hooks[name] = std::move(groups);
  }
  configuration["hooks"] = std::move(hooks);
  if (!ConnectorFiles::compactForm(configuration)) {
    return Err(ConnectorError::withCause(rules.tool, Code::InvalidConfiguration, "cannot be written back as JSON"));
  }
  return configuration;
}

std::optional<nlohmann::json> SharedHookConfiguration::withoutOwnEntries(const Rules& rules,
                                                                         nlohmann::json configuration) {
  const auto found = configuration.find("hooks");
  if (found == configuration.end() || !found->is_object()) return std::nullopt;
  bool owned = false;
  for (const auto& [name, groups] : found->items()) owned = owned || holdsOwnEntry(groups);
  if (!owned) return std::nullopt;
  stripOwnEntries(*found);
  if (found->empty() && rules.removeEmptyHooks) configuration.erase(found);
  return configuration;
}

Result<std::optional<std::string>, ConnectorError> SharedHookConfiguration::install(const Rules& rules,
                                                                                     const std::string& path,
                                                                                     const std::string& helperPath) {
  return rewrite(rules, path, [&](nlohmann::json& configuration) -> Result<bool, ConnectorError> {
    auto changed = merged(rules, configuration, helperPath);
    if (!changed.ok()) {
      ConnectorError error = changed.error();
      // The cause names the file it was found in.
      if (error.code == Code::InvalidConfiguration) return Err(invalid(rules, path, error.cause));
      return Err(std::move(error));
    }
    if (ConnectorFiles::compactForm(*changed) == ConnectorFiles::compactForm(configuration)) return false;
    configuration = std::move(changed).value();
    return true;
  });
}

bool SharedHookConfiguration::isInstalled(const Rules& rules, const std::string& path) {
  const auto contents = ConnectorFiles::readRegularFile(path);
  if (!contents.ok()) return false;
  const nlohmann::json configuration = ConnectorFiles::parseJson(contents->bytes).value_or(nullptr);
  if (!configuration.is_object()) return false;
  const auto hooks = configuration.find("hooks");
  if (hooks == configuration.end() || !hooks->is_object()) return false;
  for (const std::string_view eventName : rules.eventNames) {
    const auto groups = hooks->find(std::string(eventName));
    if (groups == hooks->end() || !holdsOwnEntry(*groups)) return false;
  }
  return true;
}

Result<std::optional<std::string>, ConnectorError> SharedHookConfiguration::uninstall(const Rules& rules,
                                                                                       const std::string& path) {
  return rewrite(rules, path, [&](nlohmann::json& configuration) -> Result<bool, ConnectorError> {
    auto changed = withoutOwnEntries(rules, configuration);
    if (!changed) return false;
    configuration = std::move(*changed);
    return true;
  });
}

}  // namespace velmoran::connectors
