// Feeds arbitrary bytes as the user's Codex hooks.json and WorkBuddy
// settings.json to the connectors' merge, in memory. What the installers
// promise: connecting fails only on a hook section of the wrong type, leaves
// everything but our entries as it was, puts our entry last for every event
// and changes nothing when done twice; what it writes reads back the same;
// disconnecting then gives back the user's own entries, and the whole file
// as it was when it held nothing of ours and no emptied group or list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connectors/codex_hook_installer.h"
#include "connectors/connector_files.h"
#include "connectors/shared_hook_configuration.h"
#include "connectors/workbuddy_hook_installer.h"
#include "platform/canonical_json.h"

namespace {

using nlohmann::json;
using velmoran::CanonicalJson;
using velmoran::connectors::ConnectorFiles;
using velmoran::connectors::SharedHookConfiguration;

constexpr std::string_view kHelper = "/home/o'neil/.local/share/Velmoran/hook helper";

void require(bool condition) {
  if (!condition) std::abort();
}

// Only a list of objects holds groups, and only a group's list of objects
// holds entries: anything else in a hook section is the user's, untouched.
bool holdsEntries(const json& group) {
  const auto entries = group.find("hooks");
  return !group.empty() && entries != group.end() && ConnectorFiles::isListOfObjects(*entries);
}

bool holdsOwnEntry(const json& configuration) {
  const auto hooks = configuration.find("hooks");
  if (hooks == configuration.end() || !hooks->is_object()) return false;
  for (const auto& [name, groups] : hooks->items()) {
    if (!ConnectorFiles::isListOfObjects(groups)) continue;
    for (const auto& group : groups) {
      if (group.find("hooks") == group.end() || !ConnectorFiles::isListOfObjects(group["hooks"])) continue;
      for (const auto& entry : group["hooks"]) {
        if (ConnectorFiles::isOwnEntry(entry)) return true;
      }
    }
  }
  return false;
}

// The user's part of a hook section: each group with only the user's
// entries, groups and lists left with none dropped.
json usersHooks(const json& configuration) {
  const auto hooks = configuration.find("hooks");
  if (hooks == configuration.end()) return json::object();
  if (!hooks->is_object()) return *hooks;
  json out = json::object();
  for (const auto& [name, groups] : hooks->items()) {
    if (!ConnectorFiles::isListOfObjects(groups)) {
      out[name] = groups;
      continue;
    }
    json kept = json::array();
    for (const auto& group : groups) {
      if (!holdsEntries(group)) {
        kept.push_back(group);
        continue;
      }
      json entries = json::array();
      for (const auto& entry : group["hooks"]) {
        if (!ConnectorFiles::isOwnEntry(entry)) entries.push_back(entry);
      }
      if (entries.empty()) continue;
      json trimmed = group;
      trimmed["hooks"] = std::move(entries);
      kept.push_back(std::move(trimmed));
    }
    if (!kept.empty()) out[name] = std::move(kept);
  }
  return out;
}

json withoutHooks(json configuration) {
  configuration.erase("hooks");
  return configuration;
}

void checkStripped(const SharedHookConfiguration::Rules& rules, const json& original, const json& stripped) {
  require(!holdsOwnEntry(stripped));
  require(withoutHooks(stripped) == withoutHooks(original));
  require(usersHooks(stripped) == usersHooks(original));
  require(!SharedHookConfiguration::withoutOwnEntries(rules, stripped));
}

void check(const SharedHookConfiguration::Rules& rules, const json& configuration) {
  const auto hooks = configuration.find("hooks");
  bool refused = !CanonicalJson::write(configuration).has_value();
  if (hooks != configuration.end()) {
    refused = refused || !hooks->is_object();
    for (const auto name : rules.eventNames) {
      const auto groups = hooks->find(std::string(name));
      if (!refused && groups != hooks->end() && !ConnectorFiles::isListOfObjects(*groups)) {
        refused = true;
      }
    }
  }
  const auto merged = SharedHookConfiguration::merged(rules, configuration, std::string(kHelper));
  require(merged.ok() != refused);

  const auto own = SharedHookConfiguration::withoutOwnEntries(rules, configuration);
  require(own.has_value() == holdsOwnEntry(configuration));
  if (own) checkStripped(rules, configuration, *own);
  if (!merged.ok()) return;

  const json& connected = merged.value();
  require(withoutHooks(connected) == withoutHooks(configuration));
  const std::string command = ConnectorFiles::hookCommand(kHelper, rules.helperSwitch);
  for (const auto name : rules.eventNames) {
    const json& groups = connected["hooks"][std::string(name)];
    require(ConnectorFiles::isListOfObjects(groups) && !groups.empty());
    require(groups.back() == json{{"hooks", json::array({rules.entryFor(name, command)})}});
  }
  const auto again = SharedHookConfiguration::merged(rules, connected, std::string(kHelper));
  require(again.ok() && again.value() == connected);
  const auto written = ConnectorFiles::prettyForm(connected);
  require(written && json::parse(*written, nullptr, false) == connected);

  const auto disconnected = SharedHookConfiguration::withoutOwnEntries(rules, connected);
  require(disconnected.has_value());
  checkStripped(rules, configuration, *disconnected);
  // Nothing of ours and nothing that stripping drops: the file comes back.
  if (!own && (hooks == configuration.end() || usersHooks(configuration) == *hooks)) {
    json want = configuration;
    if (hooks == configuration.end() && !rules.removeEmptyHooks) want["hooks"] = json::object();
    if (hooks != configuration.end() && hooks->empty() && rules.removeEmptyHooks) want.erase("hooks");
    require(*disconnected == want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto configuration = json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (!configuration.is_object()) return 0;
  check(velmoran::connectors::CodexHookInstaller::rules(), configuration);
  check(velmoran::connectors::WorkBuddyHookInstaller::rules(), configuration);
  return 0;
}
