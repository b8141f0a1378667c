/*
 * Exercises how ConnectorFiles finds the program's path, recognises its own hook entries and
 * limits the JSON it parses. The path test works through APPIMAGE, which the whole process shares,
 * so it puts the old value back at its end. The other two tests run tables of in-memory text
 * through one loop each and touch neither files nor environment.
 */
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
  // Copied, because the setenv calls below may invalidate the pointer getenv returned.
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;

  ::setenv("APPIMAGE", "/home/u/Apps/Velmoran.AppImage", 1);
  EXPECT_EQ(ConnectorFiles::applicationExecutablePath(), "/home/u/Apps/Velmoran.AppImage");
  ::setenv("APPIMAGE", "relative/Velmoran.AppImage", 1);  // not a place a hook can run from
  const auto own = ConnectorFiles::applicationExecutablePath();
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(own->ends_with("/connectors_tests")) << *own;
  // Linux adds this suffix to the target of /proc/self/exe once the running binary is unlinked; a
  // hook command holding it would name no file.
  EXPECT_FALSE(own->ends_with(" (deleted)"));

  // An unset variable is unset again, not left as an empty string.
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
  // In these raw strings \t reaches the parser as a JSON escape and becomes a real tab, so that
  // row shows that only a space counts as the blank.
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
  // nested(2) gives "[[]]": the argument is exactly the depth.
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(ConnectorFiles::parseJson(nested(ConnectorFiles::kMaxJsonDepth)).ok());
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(ConnectorFiles::parseJson("[\"" + std::string(1000, '[') + "\"]").ok());
  // The largest file read, all "{}," : 5.6 M values, refused at the budget.
  std::string empties = "[{}";
  while (empties.size() + 3 < ConnectorFiles::kMaxFileBytes) empties += ",{}";
  // The loop leaves the text shorter than kMaxFileBytes, so this bracket brings it to the limit at
  // most.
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
    // Compared whole, so a reason that quoted the input, such as the token, would fail.
    EXPECT_EQ(parsed.error().reason(), c.wantReason);
  }
}

}  // namespace
}  // namespace velmoran::connectors
