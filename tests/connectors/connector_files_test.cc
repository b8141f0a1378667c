#include "connectors/connector_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/connector_test_home.h"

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

TEST(ConnectorFilesTest, JsonNestedPastTheLimitIsRefusedAndSyntaxErrorsKeepTheParsersWords) {
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(ConnectorFiles::parseJson(nested(ConnectorFiles::kMaxJsonDepth)).has_value());
  for (const int levels : {ConnectorFiles::kMaxJsonDepth + 1, 1'000'000}) {
    ConnectorFiles::JsonRefusal refusal;
    EXPECT_FALSE(ConnectorFiles::parseJson(nested(levels), &refusal).has_value());
    EXPECT_TRUE(refusal.tooDeep);
  }
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(ConnectorFiles::parseJson("[\"" + std::string(1000, '[') + "\"]").has_value());
  ConnectorFiles::JsonRefusal refusal;
  EXPECT_FALSE(ConnectorFiles::parseJson("{\"a\": ", &refusal).has_value());
  EXPECT_FALSE(refusal.tooDeep);
  EXPECT_NE(refusal.message.find("parse error"), std::string::npos);
}

class ConnectorFilesReplaceTest : public connector_test_home::ConnectorTestHome {};

TEST_F(ConnectorFilesReplaceTest, ATemporaryLeftByAKilledWriteIsRemovedByTheNextWrite) {
  write("conf/settings.json", "{}");
  write("conf/.settings.json.velmoran-tmp-killed", "{\"half\":");
  write("conf/.settings.json.velmoran-tmp-running", "{}");
  write("conf/.settings.json.tmp-somebody-else", "{}");
  // The killed write's temporary is an hour old; the running one is new.
  const timespec anHourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("conf/.settings.json.velmoran-tmp-killed").c_str(), anHourAgo, 0), 0);

  auto replaced = ConnectorFiles::replaceIfUnchanged(path("conf/settings.json"), "{\"a\":1}", 0600, "{}");
  ASSERT_TRUE(replaced.ok()) << replaced.error().detail;
  EXPECT_EQ(*replaced, ConnectorFiles::Replacement::Written);
  EXPECT_EQ(read(path("conf/settings.json")), "{\"a\":1}");
  EXPECT_EQ(folderNames(path("conf")), (std::vector<std::string>{".settings.json.tmp-somebody-else",
                                                                  ".settings.json.velmoran-tmp-running",
                                                                  "settings.json"}));
}

TEST_F(ConnectorFilesReplaceTest, AFileThatIsNoLongerTheOneReadIsNotReplaced) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::function<void(const std::string& file)> meanwhile;
  };
  const Case cases[] = {
      {"rewritten", "{}", [](const std::string& file) { ASSERT_TRUE(PrivateFiles::writeAtomically(file, "[]").ok()); }},
      {"same size", "{\"a\":1}",
       [](const std::string& file) { ASSERT_TRUE(PrivateFiles::writeAtomically(file, "{\"a\":2}").ok()); }},
      {"created", std::nullopt,
       [](const std::string& file) { ASSERT_TRUE(PrivateFiles::writeAtomically(file, "{}").ok()); }},
      {"hard-linked", "{}",
       [](const std::string& file) { ASSERT_EQ(::link(file.c_str(), (file + ".link").c_str()), 0); }},
      {"removed", "{}", [](const std::string& file) { ASSERT_EQ(::unlink(file.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("conf/" + std::string(c.name) + ".json");
    if (c.before) write("conf/" + std::string(c.name) + ".json", *c.before);
    std::optional<std::string> meanwhile;
    {
      const ConnectorFiles::ReplaceWindowForTesting window([&](const std::string& at) {
        c.meanwhile(at);
        meanwhile = read(at);
      });
      auto replaced = ConnectorFiles::replaceIfUnchanged(file, "\"ours\"", 0600, c.before);
      ASSERT_TRUE(replaced.ok()) << replaced.error().detail;
      EXPECT_EQ(*replaced, ConnectorFiles::Replacement::ChangedSinceRead);
    }
    EXPECT_EQ(read(file), meanwhile);
  }
  EXPECT_EQ(folderNames(path("conf")),
            (std::vector<std::string>{"created.json", "hard-linked.json", "hard-linked.json.link", "rewritten.json",
                                      "same size.json"}));
}

}  // namespace
}  // namespace velmoran::connectors
