#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/connector_error.h"
#include "platform/account_lookup.h"
#include "platform/result.h"

namespace velmoran::connectors {

// A JSON hook configuration that a tool shares with other programs (Codex's
// hooks.json, WorkBuddy's settings.json): our entries are merged in, found
// and taken out again, and nothing else in the file changes. Every change is
// preceded by a backup; a file is not written when nothing would change.
// Stateless; blocking file work; never run twice at once for one file.
struct SharedHookConfiguration {
  // What differs between the tools that share these rules.
  struct Rules {
    ConnectorTool tool;
    std::vector<std::string_view> eventNames;  // in the order they are checked and added
    // Our hook entry for an event, given the hook command.
    nlohmann::json (*entryFor)(std::string_view eventName, const std::string& command);
    std::string_view helperSwitch;
    bool syntaxErrorIsInvalidConfiguration;  // else the parser's own message is reported
    bool removeEmptyHooks;                   // else an emptied "hooks" stays as {}
  };

  // What install writes, worked out in memory: our group merged last into
  // every event's list, earlier entries of ours taken out. Fails as install
  // does on a "hooks" member or event list of another type, or on a
  // configuration that cannot be written as JSON. Pure.
  [[nodiscard]] static Result<nlohmann::json, ConnectorError> merged(const Rules& rules, nlohmann::json configuration,
                                                                     const std::string& helperPath);
  // What uninstall writes, worked out in memory: every entry of ours taken
  // out; none when the configuration holds none. Pure.
  static std::optional<nlohmann::json> withoutOwnEntries(const Rules& rules, nlohmann::json configuration);

  // Merges our group for every event, last in each list. The backup made, or
  // none when there was no file or nothing changed. The file's folder is
  // walked to through the request's `accounts`, here and below.
  [[nodiscard]] static Result<std::optional<std::string>, ConnectorError> install(AccountLookup::Operation& accounts,
                                                                                   const Rules& rules,
                                                                                   const std::string& path,
                                                                                   const std::string& helperPath);
  // Every event of the rules carries one of our entries. Never fails: false.
  static bool isInstalled(AccountLookup::Operation& accounts, const Rules& rules, const std::string& path);
  // Removes every entry of ours. The backup made, or none when there was
  // nothing of ours and nothing was written.
  [[nodiscard]] static Result<std::optional<std::string>, ConnectorError> uninstall(AccountLookup::Operation& accounts,
                                                                                     const Rules& rules,
                                                                                     const std::string& path);
};

}  // namespace velmoran::connectors
