#include "connectors/shared_hook_configuration.h"

#include "connectors/connector_files.h"
#include "platform/app_paths.h"

namespace velmoran::connectors {

namespace {

using Kind = ConnectorFiles::Kind;
using Code = ConnectorError::Code;

ConnectorError failure(const SharedHookConfiguration::Rules& rules, Code code) {
  return ConnectorError::make(rules.tool, code);
}

ConnectorError fileFailure(const SharedHookConfiguration::Rules& rules, FileError error) {
  return ConnectorError::fromFile(rules.tool, std::move(error));
}

// The configuration as one JSON object; an empty one when there is no file.
// A link in place of the file or of its folder is refused, never followed.
Result<nlohmann::json, ConnectorError> readConfiguration(const SharedHookConfiguration::Rules& rules,
                                                         const std::string& path) {
  auto folder = ConnectorFiles::kindOf(AppPaths::parentOf(path));
  if (!folder.ok()) return Err(fileFailure(rules, folder.error()));
  if (*folder == Kind::Link) return Err(failure(rules, Code::InvalidConfiguration));
  auto kind = ConnectorFiles::kindOf(path);
  if (!kind.ok()) return Err(fileFailure(rules, kind.error()));
  if (*kind == Kind::Missing) return nlohmann::json::object();
  if (*kind != Kind::RegularFile) return Err(failure(rules, Code::InvalidConfiguration));
  auto contents = ConnectorFiles::readRegularFile(path);
  if (!contents.ok()) return Err(fileFailure(rules, contents.error()));
  nlohmann::json configuration;
  try {
    configuration = nlohmann::json::parse(contents->bytes);
  } catch (const nlohmann::json::exception& e) {
    if (rules.syntaxErrorIsInvalidConfiguration) return Err(failure(rules, Code::InvalidConfiguration));
    ConnectorError error = failure(rules, Code::InvalidJson);
    error.cause = e.what();
    return Err(error);
  }
  if (!configuration.is_object()) return Err(failure(rules, Code::InvalidConfiguration));
  return configuration;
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

// Writes the configuration indented; an existing file keeps its permission
// bits, a new one is private to the user.
Result<void, ConnectorError> writeConfiguration(const SharedHookConfiguration::Rules& rules,
                                                const nlohmann::json& configuration, const std::string& path) {
  if (auto made = ConnectorFiles::createFolders(AppPaths::parentOf(path)); !made.ok()) {
    return Err(fileFailure(rules, made.error()));
  }
  mode_t mode = 0600;
  if (auto existing = ConnectorFiles::readRegularFile(path); existing.ok()) mode = existing->mode & 0777;
  const auto text = ConnectorFiles::prettyForm(configuration);
  if (!text) return Err(failure(rules, Code::InvalidConfiguration));
  if (auto written = ConnectorFiles::writeAtomically(path, *text, mode); !written.ok()) {
    return Err(fileFailure(rules, written.error()));
  }
  return {};
}

Result<std::optional<std::string>, ConnectorError> backupBeforeChange(const SharedHookConfiguration::Rules& rules,
                                                                      const std::string& path) {
  auto backup = ConnectorFiles::backup(path);
  // The cause stays in the log detail; the user reads that no backup was made.
  if (!backup.ok()) return Err(failure(rules, Code::BackupFailed));
  return *backup;
}

}  // namespace

Result<nlohmann::json, ConnectorError> SharedHookConfiguration::merged(const Rules& rules,
                                                                     nlohmann::json configuration,
                                                                     const std::string& helperPath) {
  nlohmann::json hooks = nlohmann::json::object();
  if (const auto found = configuration.find("hooks"); found != configuration.end()) {
    if (!found->is_object()) return Err(ConnectorError::invalidHookSection(rules.tool, "root"));
    hooks = *found;
  }
  const std::string command = ConnectorFiles::hookCommand(helperPath, rules.helperSwitch);
  if (!ConnectorFiles::compactForm(configuration)) return Err(failure(rules, Code::InvalidConfiguration));

  stripOwnEntries(hooks);
  for (const std::string_view eventName : rules.eventNames) {
    const std::string name(eventName);
    nlohmann::json groups = nlohmann::json::array();
    if (const auto found = hooks.find(name); found != hooks.end()) {
      if (!ConnectorFiles::isListOfObjects(*found)) return Err(ConnectorError::invalidHookSection(rules.tool, name));
      groups = *found;
    }
    groups.push_back({{"hooks", nlohmann::json::array({rules.entryFor(eventName, command)})}});
    hooks[name] = std::move(groups);
  }
  configuration["hooks"] = std::move(hooks);
  if (!ConnectorFiles::compactForm(configuration)) return Err(failure(rules, Code::InvalidConfiguration));
  return configuration;
}

std::optional<nlohmann::json> SharedHookConfiguration::withoutOwnEntries(const Rules& rules,
                                                                         nlohmann::json configuration) {
  const auto found = configuration.find("hooks");
  if (found == configuration.end() || !found->is_object()) return std::nullopt;
  nlohmann::json hooks = *found;
  bool owned = false;
  for (const auto& [name, groups] : hooks.items()) owned = owned || holdsOwnEntry(groups);
  if (!owned) return std::nullopt;
  stripOwnEntries(hooks);
  if (hooks.empty() && rules.removeEmptyHooks) {
    configuration.erase("hooks");
  } else {
    configuration["hooks"] = std::move(hooks);
  }
  return configuration;
}

Result<std::optional<std::string>, ConnectorError> SharedHookConfiguration::install(const Rules& rules,
                                                                                     const std::string& path,
                                                                                     const std::string& helperPath) {
  auto read = readConfiguration(rules, path);
  if (!read.ok()) return Err(read.error());
  auto configuration = merged(rules, read.value(), helperPath);
  if (!configuration.ok()) return Err(configuration.error());
  if (ConnectorFiles::compactForm(*configuration) == ConnectorFiles::compactForm(read.value())) {
    return std::optional<std::string>();
  }
  auto backup = backupBeforeChange(rules, path);
  if (!backup.ok()) return backup;
  if (auto written = writeConfiguration(rules, *configuration, path); !written.ok()) return Err(written.error());
  return backup;
}

bool SharedHookConfiguration::isInstalled(const Rules& rules, const std::string& path) {
  const auto contents = ConnectorFiles::readRegularFile(path);
  if (!contents.ok()) return false;
  const auto configuration =
      nlohmann::json::parse(contents->bytes, nullptr, /*allow_exceptions=*/false);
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
  auto read = readConfiguration(rules, path);
  if (!read.ok()) return Err(read.error());
  auto configuration = withoutOwnEntries(rules, std::move(read).value());
  if (!configuration) return std::optional<std::string>();
  auto backup = backupBeforeChange(rules, path);
  if (!backup.ok()) return backup;
  if (auto written = writeConfiguration(rules, *configuration, path); !written.ok()) return Err(written.error());
  return backup;
}

}  // namespace velmoran::connectors
