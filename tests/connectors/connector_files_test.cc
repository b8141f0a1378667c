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

TEST(ConnectorFilesTest, JsonPastItsLimitsIsRefusedAndASyntaxErrorGivesOnlyItsPlace) {
  using Code = CanonicalJsonError::Code;
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(ConnectorFiles::parseJson(nested(ConnectorFiles::kMaxJsonDepth)).ok());
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(ConnectorFiles::parseJson("[\"" + std::string(1000, '[') + "\"]").ok());
  // The largest file read, all "{}," : 5.6 M values, refused at the budget.
  std::string empties = "[{}";
  while (empties.size() + 3 < ConnectorFiles::kMaxFileBytes) empties += ",{}";
  empties += ']';
  struct Case {
    const char* name;
    std::string text;
    Code wantCode;
    std::string wantReason;
  };
  const Case kCases[] = {
      {"too deep", nested(ConnectorFiles::kMaxJsonDepth + 1), Code::TooDeep, "嵌套超过 256 层"},
      {"far too deep", nested(1'000'000), Code::TooDeep, "嵌套超过 256 层"},
      {"too many values", empties, Code::TooManyValues, "超过 131072 个值"},
      {"a token cut by a line break", "{\n  \"command\": \"ntfy --token=S3cretPw\n\"}", Code::Malformed,
       "第 2 行第 36 列，语法错误"},
      {"cut short", "{\"a\": ", Code::Malformed, "第 1 行第 7 列，内容在 JSON 结束前中断"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto parsed = ConnectorFiles::parseJson(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().code, c.wantCode);
    EXPECT_EQ(parsed.error().reason(), c.wantReason);
  }
}

TEST(ConnectorFilesTest, FolderLinksAreFollowedOnlyIntoTheUsersOwnFolders) {
  using Refusal = ConnectorFiles::FolderLinkRefusal;
  const testing::TempHome home;
  const auto at = [&](const std::string& relative) { return home.path() + "/" + relative; };
  ASSERT_EQ(::mkdir(at("dotfiles").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(at("dotfiles/codex").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(at("dotfiles/codex").c_str(), at("link").c_str()), 0);
  auto followed = ConnectorFiles::followFolderLink(at("link"));
  ASSERT_TRUE(followed.ok());
  char* real = ::realpath(at("dotfiles/codex").c_str(), nullptr);
  EXPECT_EQ(*followed, std::string(real));
  std::free(real);

  ASSERT_EQ(::symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
  home.writeFile("plain.txt", "x", 0600);
  ASSERT_EQ(::symlink(at("plain.txt").c_str(), at("to-file").c_str()), 0);
  auto dangling = ConnectorFiles::followFolderLink(at("dangling"));
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error(), Refusal::Dangling);
  auto toFile = ConnectorFiles::followFolderLink(at("to-file"));
  ASSERT_FALSE(toFile.ok());
  EXPECT_EQ(toFile.error(), Refusal::NotAFolder);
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
