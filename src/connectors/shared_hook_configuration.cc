// GCC's null-dereference analysis misfires inside nlohmann's iterators
// once they are inlined into the walks below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include "connectors/shared_hook_configuration.h"
#pragma GCC diagnostic pop

#include <cerrno>
#include <functional>

#include "connectors/connector_files.h"
#include "connectors/connector_folder.h"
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

// Unusable as `reason` says (in the user's words); `what` for the log.
ConnectorError unusable(const Rules& rules, const std::string& path, std::string reason, std::string_view what) {
  return ConnectorError::withReason(rules.tool, Code::InvalidConfiguration, std::move(reason),
                                    path + " " + std::string(what));
}

ConnectorError fileFailure(const Rules& rules, FileError error) {
  return ConnectorError::fromFile(rules.tool, std::move(error));
}

std::string lastComponent(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The configuration's folder, walked to and held open: a folder link the
// user made into a folder of their own is a dotfile manager's usual layout
// and is followed; everything after works through the descriptor, so the
// link stays a link and a folder swapped in later is never written. None
// when there is no folder (and `ifMissing` did not make it).
Result<std::optional<ConnectorFolder>, ConnectorError> configurationFolder(AccountLookup::Operation& accounts,
                                                                           const Rules& rules,
                                                                           const std::string& path,
                                                                           ConnectorFolder::IfMissing ifMissing) {
  using Cause = ConnectorFolder::Refusal::Cause;
  const std::string folder = AppPaths::parentOf(path);
  auto opened = ConnectorFolder::open(folder, ConnectorFolder::FinalLink::Follow, ifMissing, accounts);
  if (opened.ok()) return std::optional<ConnectorFolder>(std::move(opened).value());
  const ConnectorFolder::Refusal& refusal = opened.error();
  switch (refusal.cause) {
    case Cause::Missing: return std::optional<ConnectorFolder>();
    case Cause::System: return Err(fileFailure(rules, refusal.file));
    case Cause::FinalNotAFolder: return Err(fileFailure(rules, FileError::fromErrno("open", folder, ENOTDIR)));
    default: return Err(unusable(rules, folder, refusal.reason(), std::string("is not used: ") + refusal.risk()));
  }
}

// The configuration as read: one JSON object, and the bytes it came from
// (none when there is no file, and the object is empty).
struct ReadConfiguration {
  nlohmann::json value;
  std::optional<std::string> bytes;
  mode_t mode = 0600;
};

// A link in place of the file is refused, never followed; so is a file
// with other hard links, which a replacement would split. The reasons name
// the file only by name: a health line and the diagnostics show them.
Result<ReadConfiguration, ConnectorError> readConfiguration(const Rules& rules, const ConnectorFolder& folder,
                                                            const std::string& name) {
  const std::string path = folder.pathOf(name);
  auto kind = folder.kindOf(name);
  if (!kind.ok()) return Err(fileFailure(rules, kind.error()));
  switch (*kind) {
    case Kind::Missing: return ReadConfiguration{nlohmann::json::object(), std::nullopt};
    case Kind::RegularFile: break;
    case Kind::Link: return Err(unusable(rules, path, name + " 是符号链接", "is a symbolic link"));
    case Kind::Directory: return Err(unusable(rules, path, name + " 是文件夹", "is a folder"));
    case Kind::Other:
      return Err(unusable(rules, path, name + " 不是普通文件（是 FIFO、套接字或设备）",
                          "is not a regular file (a FIFO, socket or device)"));
  }
  if (const auto links = folder.hardLinkCount(name); links && *links > 1) {
    return Err(unusable(rules, path, name + " 有 " + std::to_string(*links) + " 个硬链接",
                        "has " + std::to_string(*links) + " hard links"));
  }
  auto contents = folder.read(name);
  if (!contents.ok()) return Err(fileFailure(rules, contents.error()));
  ConnectorFiles::Contents file = std::move(contents).value();
  auto parsed = ConnectorFiles::parseJson(file.bytes);
  if (!parsed.ok()) {
    // The parser's own message quotes the file, hook commands and their
    // tokens included: only the position and the kind are passed on.
    const std::string reason = parsed.error().reason();
    if (rules.syntaxErrorIsInvalidConfiguration) return Err(invalid(rules, path, "is not JSON: " + reason));
    return Err(ConnectorError::withReason(rules.tool, Code::InvalidJson, reason, path));
  }
  ReadConfiguration read{std::move(parsed).value(), std::move(file.bytes), file.mode & 0777};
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

Result<std::optional<std::string>, ConnectorError> rewrite(AccountLookup::Operation& accounts, const Rules& rules,
                                                           const std::string& path, const Change& change) {
  const std::string name = lastComponent(path);
  auto opened = configurationFolder(accounts, rules, path, ConnectorFolder::IfMissing::Refuse);
  if (!opened.ok()) return Err(opened.error());
  std::optional<ConnectorFolder> folder = std::move(opened).value();
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    ReadConfiguration read{nlohmann::json::object(), std::nullopt};
    if (folder) {
      auto attempted = readConfiguration(rules, *folder, name);
      if (!attempted.ok()) return Err(attempted.error());
      read = std::move(attempted).value();
    }
    auto changed = change(read.value);
    if (!changed.ok()) return Err(changed.error());
    if (!*changed) return std::optional<std::string>();
    const auto text = ConnectorFiles::prettyForm(read.value);
    if (!text) return Err(unusable(rules, path, "无法写回为 JSON", "cannot be written back as JSON"));
    if (!folder) {
      auto made = configurationFolder(accounts, rules, path, ConnectorFolder::IfMissing::Create);
      if (!made.ok()) return Err(made.error());
      folder = std::move(made).value();
    }
    std::optional<std::string> backup;
    if (read.bytes) {
      auto made = folder->backupOf(name, *read.bytes, read.mode);
      if (!made.ok()) return Err(ConnectorError::withCause(rules.tool, Code::BackupFailed, made.error().detail));
      backup = std::move(made).value();
    }
    auto replaced = folder->replaceIfUnchanged(name, *text, read.mode, read.bytes);
    if (!replaced.ok()) return Err(fileFailure(rules, replaced.error()));
    if (*replaced == ConnectorFiles::Replacement::Written) {
      if (!backup) return std::optional<std::string>();
      return std::optional<std::string>(folder->pathOf(*backup));
    }
    // Nothing was overwritten, so this backup holds nothing the user lost.
    if (backup) (void)folder->remove(*backup);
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
    return Err(ConnectorError::withReason(rules.tool, Code::InvalidConfiguration, "helper 路径不是有效的 UTF-8 文本",
                                          "cannot hold the helper path, which is not valid UTF-8"));
  }
  if (!ConnectorFiles::compactForm(configuration)) {
    return Err(ConnectorError::withReason(rules.tool, Code::InvalidConfiguration, "含有不是有效 UTF-8 的文本或超出范围的数字",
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
    return Err(ConnectorError::withReason(rules.tool, Code::InvalidConfiguration, "无法写回为 JSON",
                                          "cannot be written back as JSON"));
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

Result<std::optional<std::string>, ConnectorError> SharedHookConfiguration::install(AccountLookup::Operation& accounts,
                                                                                     const Rules& rules,
                                                                                     const std::string& path,
                                                                                     const std::string& helperPath) {
  return rewrite(accounts, rules, path, [&](nlohmann::json& configuration) -> Result<bool, ConnectorError> {
    auto changed = merged(rules, configuration, helperPath);
    if (!changed.ok()) {
      ConnectorError error = changed.error();
      // The cause names the file it was found in.
      if (error.code == Code::InvalidConfiguration) return Err(unusable(rules, path, error.reason, error.cause));
      return Err(std::move(error));
    }
    if (ConnectorFiles::compactForm(*changed) == ConnectorFiles::compactForm(configuration)) return false;
    configuration = std::move(changed).value();
    return true;
  });
}

bool SharedHookConfiguration::isInstalled(AccountLookup::Operation& accounts, const Rules& rules,
                                          const std::string& path) {
  // What connect would refuse does not count as connected either.
  const auto folder = configurationFolder(accounts, rules, path, ConnectorFolder::IfMissing::Refuse);
  if (!folder.ok() || !*folder) return false;
  const auto contents = (*folder)->read(lastComponent(path));
  if (!contents.ok()) return false;
  const nlohmann::json configuration = ConnectorFiles::parseJsonOrNull(contents->bytes);
  if (!configuration.is_object()) return false;
  const auto hooks = configuration.find("hooks");
  if (hooks == configuration.end() || !hooks->is_object()) return false;
  for (const std::string_view eventName : rules.eventNames) {
    const auto groups = hooks->find(std::string(eventName));
    if (groups == hooks->end() || !holdsOwnEntry(*groups)) return false;
  }
  return true;
}

Result<std::optional<std::string>, ConnectorError> SharedHookConfiguration::uninstall(
    AccountLookup::Operation& accounts, const Rules& rules, const std::string& path) {
  return rewrite(accounts, rules, path, [&](nlohmann::json& configuration) -> Result<bool, ConnectorError> {
    auto changed = withoutOwnEntries(rules, configuration);
    if (!changed) return false;
    configuration = std::move(*changed);
    return true;
  });
}

}  // namespace velmoran::connectors
