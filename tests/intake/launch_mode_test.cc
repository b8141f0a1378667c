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
  const Case kCases[] = {
      {"no arguments", {"velmoran"}, Kind::application, ""},
      {"codex", {"velmoran", "--codex-hook"}, Kind::hookHelper, "codex"},
      {"deepseek", {"velmoran", "--deepseek-hook-codex"}, Kind::hookHelper, "deepseek"},
      {"table order wins", {"velmoran", "--workbuddy-hook", "--codex-hook"}, Kind::hookHelper, "codex"},
      {"switch before unknown option", {"velmoran", "--help", "--antigravity-hook"}, Kind::hookHelper, "antigravity"},
      {"fixture", {"velmoran", "--workbuddy-fixture"}, Kind::workBuddyFixture, ""},
      {"switch with a value is unknown", {"velmoran", "--codex-hook=1"}, Kind::exitNow, ""},
      {"unknown option", {"velmoran", "--help"}, Kind::exitNow, ""},
      {"single dash is ignored", {"velmoran", "-psn_0_12345"}, Kind::application, ""},
      {"program path is not an option", {"--odd-program-name"}, Kind::application, ""},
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
