#include "connectors/connector_files.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velmoran::connectors {
namespace {

TEST(ConnectorFilesTest, TheExecutableIsTheAppImageWhenThereIsOneElseOurOwnFile) {
  const char* saved = std::getenv("APPIMAGE");
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;

  ::setenv("APPIMAGE", "/home/u/Apps/Velmoran.AppImage", 1);
  EXPECT_EQ(ConnectorFiles::applicationExecutablePath(), "/home/u/Apps/Velmoran.AppImage");
  ::setenv("APPIMAGE", "relative/Velmoran.AppImage", 1);  // not a place a hook can run from
  const auto own = ConnectorFiles::applicationExecutablePath();
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(own->ends_with("/connectors_tests")) << *own;
  EXPECT_FALSE(own->ends_with(" (deleted)"));

  if (restore) {
    ::setenv("APPIMAGE", restore->c_str(), 1);
  } else {
    ::unsetenv("APPIMAGE");
  }
}

TEST(ConnectorFilesTest, OnlyAStringCommandWithTheMarkerAndABlankIsOurs) {
  struct Case {
    const char* entry;
    bool ours;
  };
  const Case cases[] = {
      {R"({"command":"VELMORAN_HOOK_MARKER=velmoran 'x' --codex-hook"})", true},
      {R"({"command":"VELMORAN_HOOK_MARKER=velmoran"})", false},
      {R"({"command":"VELMORAN_HOOK_MARKER=velmoran\t'x'"})", false},
      {R"({"command":"VELMORAN_HOOK_MARKER=velmoranx 'x'"})", false},
      {R"({"command":" VELMORAN_HOOK_MARKER=velmoran 'x'"})", false},
      {R"({"command":["VELMORAN_HOOK_MARKER=velmoran 'x'"]})", false},
      {R"({"type":"command"})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(ConnectorFiles::isOwnEntry(nlohmann::json::parse(c.entry)), c.ours);
  }
}

}  // namespace
}  // namespace velmoran::connectors
