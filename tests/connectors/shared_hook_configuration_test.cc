/*
 * Checks how our hook entries are put into and taken out of a tool's JSON configuration, on values
 * in memory and without any file. merged() returns the configuration with our entries for a given
 * helper, and withoutOwnEntries() takes its result back to what the user had; a tool's Rules
 * decide the details.
 */
#include "connectors/shared_hook_configuration.h"

#include <gtest/gtest.h>

#include "connectors/codex_hook_installer.h"
#include "connectors/workbuddy_hook_installer.h"

namespace velmoran::connectors {
namespace {

using nlohmann::json;

constexpr const char* kHelper = "/home/u/.local/share/Velmoran/helper";

// Built from the same rules as the merged result, so these tests fix where an entry goes, not the
// wording of its command.
json ownEntry(const SharedHookConfiguration::Rules& rules, std::string_view event, const std::string& helper) {
  return rules.entryFor(event, ConnectorFiles::hookCommand(helper, rules.helperSwitch));
}

TEST(SharedHookConfigurationTest, ConnectingPutsOurGroupLastAndDisconnectingGivesTheUsersEntriesBack) {
  const auto& rules = CodexHookInstaller::rules();
  const json userGroup = {{"matcher", "Bash"}, {"hooks", {{{"type", "command"}, {"command", "audit.sh"}}}}};
  const json users = {{"model", "x"}, {"hooks", {{"PreToolUse", {userGroup}}, {"Custom", "kept"}}}};
  json withOldEntry = users;
  // An entry of ours from another helper path. It must be recognised and replaced, not kept beside
  // the new one.
  withOldEntry["hooks"]["PreToolUse"].push_back({{"hooks", {ownEntry(rules, "PreToolUse", "/old/helper")}}});

  const auto connected = SharedHookConfiguration::merged(rules, withOldEntry, kHelper);
  ASSERT_TRUE(connected.ok());
  EXPECT_EQ(connected->at("hooks").at("PreToolUse"),
            json::array({userGroup, {{"hooks", {ownEntry(rules, "PreToolUse", kHelper)}}}}));
  for (const auto name : CodexHookInstaller::kEventNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(connected->at("hooks").at(std::string(name)).back(),
              json({{"hooks", {ownEntry(rules, name, kHelper)}}}));
  }
  // Merging again changes nothing, so a repeated connect adds no second entry.
  EXPECT_EQ(SharedHookConfiguration::merged(rules, *connected, kHelper).value(), *connected);
  EXPECT_EQ(SharedHookConfiguration::withoutOwnEntries(rules, *connected), users);
  EXPECT_EQ(SharedHookConfiguration::withoutOwnEntries(rules, withOldEntry), users);
  // No value means there was nothing of ours to remove, which differs from an unchanged copy.
  EXPECT_FALSE(SharedHookConfiguration::withoutOwnEntries(rules, users).has_value());
}

TEST(SharedHookConfigurationTest, AnEmptiedHookSectionGoesOnlyWhereTheToolWantsIt) {
  const json none = {{"theme", "dark"}};
  for (const auto* rules : {&CodexHookInstaller::rules(), &WorkBuddyHookInstaller::rules()}) {
    SCOPED_TRACE(rules->helperSwitch);
    const auto connected = SharedHookConfiguration::merged(*rules, none, kHelper);
    ASSERT_TRUE(connected.ok());
    json want = none;
    // With removeEmptyHooks the whole key goes; otherwise an empty object stays, although the user
    // had no hooks before.
    if (!rules->removeEmptyHooks) want["hooks"] = json::object();
    EXPECT_EQ(SharedHookConfiguration::withoutOwnEntries(*rules, *connected), want);
  }
}

TEST(SharedHookConfigurationTest, ConnectingRefusesHookSectionsOfAnotherShape) {
  // `section` is what the error must name: "root" when `hooks` itself has the wrong shape,
  // otherwise the event.
  const struct {
    const char* name;
    json configuration;
    const char* section;
  } kCases[] = {
      {"hooks a list", {{"hooks", json::array()}}, "root"},
      {"an event an object", {{"hooks", {{"Stop", {{"hooks", json::array()}}}}}}, "Stop"},
      {"an event a list of texts", {{"hooks", {{"SessionStart", {"a"}}}}}, "SessionStart"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto connected = SharedHookConfiguration::merged(CodexHookInstaller::rules(), c.configuration, kHelper);
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().code, ConnectorError::Code::InvalidHookSection);
    EXPECT_EQ(connected.error().section, c.section);
  }
}

}  // namespace
}  // namespace velmoran::connectors
