/*
 * Feeds argument lists to LaunchMode::decide and checks the kind of launch and the provider that
 * come back.
 */
#include "intake/launch_mode.h"

#include <gtest/gtest.h>

namespace velmoran::intake {
namespace {

TEST(LaunchModeTest, PicksTheModeFromTheArguments) {
  using Kind = LaunchMode::Kind;
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    Kind kind;
    const char* provider;
  };
  // The first entry is the program path and is not looked at as an option. The order of the
  // arguments does not choose between two switches: --workbuddy-hook before --codex-hook still
  // gives codex. A known switch also outweighs an unknown option, so --help with
  // --antigravity-hook gives antigravity, while --help alone gives ExitNow.
  const Case kCases[] = {
      {"no arguments", {"velmoran"}, Kind::Application, ""},
      {"codex", {"velmoran", "--codex-hook"}, Kind::HookHelper, "codex"},
      {"deepseek", {"velmoran", "--deepseek-hook-codex"}, Kind::HookHelper, "deepseek"},
      {"table order wins", {"velmoran", "--workbuddy-hook", "--codex-hook"}, Kind::HookHelper, "codex"},
      {"switch before unknown option", {"velmoran", "--help", "--antigravity-hook"}, Kind::HookHelper, "antigravity"},
      {"fixture", {"velmoran", "--workbuddy-fixture"}, Kind::WorkBuddyFixture, ""},
      {"switch with a value is unknown", {"velmoran", "--codex-hook=1"}, Kind::ExitNow, ""},
      {"unknown option", {"velmoran", "--help"}, Kind::ExitNow, ""},
      {"single dash is ignored", {"velmoran", "-psn_0_12345"}, Kind::Application, ""},
      {"program path is not an option", {"--odd-program-name"}, Kind::Application, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const LaunchMode mode = LaunchMode::decide(c.args);
    EXPECT_EQ(mode.kind, c.kind);
    EXPECT_EQ(mode.provider, c.provider);
  }
}

}  // namespace
}  // namespace velmoran::intake
