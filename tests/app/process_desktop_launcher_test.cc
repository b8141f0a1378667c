/*
 * Drives ProcessDesktopLauncher against a shell script that stands in for xdg-open, then checks
 * its lookup of desktop entries under a temporary XDG_DATA_HOME. The fixture puts the script first
 * on PATH before each test and restores PATH afterwards. Results of opening a link come back
 * through a callback, so the test runs the event loop until that callback has filled its optional,
 * and then reads what the script recorded.
 */
#include "platform/gui/process_desktop_launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app_test_support.h"
#include "support/temp_home.h"

namespace velmoran {
namespace {

using app_test_support::runEventsUntil;

// A recording xdg-open first on PATH: it writes its arguments, one a line,
// and fails for a link that names "fail".
class ProcessDesktopLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_test_support::qtApplication();
    home.writeFile("bin/xdg-open",
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$(dirname \"$0\")/../opened.txt\"\n"
                   "case \"$1\" in *fail*) exit 4;; esac\n",
                   0700);
    const char* path = std::getenv("PATH");
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    savedPath = path ? path : "";
    ::setenv("PATH", (home.path() + "/bin:" + savedPath).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", savedPath.c_str(), 1); }
  std::string opened() const {
    std::ifstream in(home.path() + "/opened.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::TempHome home;
  std::string savedPath;
};

TEST_F(ProcessDesktopLauncherTest, OpensTheLinkAsOneArgumentAndReportsTheExitStatus) {
  ProcessDesktopLauncher launcher(nullptr);
  std::optional<bool> first;
  // Shell syntax in a link stays one inert argument.
  launcher.openUrl("codex://threads/t-1;touch pwned", [&](bool ok) { first = ok; });
  ASSERT_TRUE(runEventsUntil([&] { return first.has_value(); }));
  EXPECT_TRUE(*first);
  std::optional<bool> second;
  launcher.openUrl("codex://threads/fail", [&](bool ok) { second = ok; });
  ASSERT_TRUE(runEventsUntil([&] { return second.has_value(); }));
  EXPECT_FALSE(*second);
  // The script prints one line per argument, so a link split at its space would show up here as an
  // extra line.
  EXPECT_EQ(opened(), "codex://threads/t-1;touch pwned\ncodex://threads/fail\n");
  struct stat info {};
  EXPECT_NE(::stat((home.path() + "/bin/pwned").c_str(), &info), 0);
}

TEST_F(ProcessDesktopLauncherTest, FindsInstalledDesktopEntriesInOrder) {
  home.writeFile("data/applications/com.workbuddy.workbuddy-ai.desktop", "[Desktop Entry]\nType=Application\n");
  const char* data = std::getenv("XDG_DATA_HOME");
  const std::string saved = data ? data : "";
  ::setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
  ProcessDesktopLauncher launcher(nullptr);
  const auto found = launcher.installedApplications({"com.tencent.workbuddy.desktop", "com.workbuddy.workbuddy-ai.desktop"});
  // Put back before the assertions: a failing ASSERT_EQ returns from the test at once and would
  // leave the temporary directory set for later tests.
  if (data) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], home.path() + "/data/applications/com.workbuddy.workbuddy-ai.desktop");
}

}  // namespace
}  // namespace velmoran
