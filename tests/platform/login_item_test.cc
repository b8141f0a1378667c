/*
 * Checks the desktop entry that starts the program at login: how the executable path is written
 * into its Exec line, and how enabling, disabling and querying act on the file in a temporary
 * home. The state lives in that file, so a change made there by others shows in the next query.
 */
#include "platform/login_item.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/private_files.h"
#include "support/temp_home.h"

namespace velmoran {
namespace {

// Uses lstat, so a link is not followed. 0 stands for a missing file.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string execLine(const std::string& path) {
  const std::string text = XdgAutostartLoginItem::entryText(path);
  const auto start = text.find("Exec=") + 5;
  return text.substr(start, text.find('\n', start) - start);
}

TEST(LoginItemTest, ExecutablePathIsQuotedSoItStaysOneArgument) {
  // Two escapes apply in turn: quoting turns " into \", then the entry's string rules double each
  // backslash, giving \\". One backslash thus becomes four, and % is doubled because it starts a
  // field code.
  const struct {
    const char* path;
    const char* exec;
  } kCases[] = {
      {"/usr/bin/velmoran", R"("/usr/bin/velmoran")"},
      {"/home/me/my apps/velmoran", R"("/home/me/my apps/velmoran")"},
      {"/opt/a\"b$c`d/velmoran", R"("/opt/a\\"b\\$c\\`d/velmoran")"},
      {"/opt/back\\slash/velmoran", R"("/opt/back\\\\slash/velmoran")"},
      {"/opt/100%/velmoran", R"("/opt/100%%/velmoran")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(execLine(c.path), c.exec);
  }
}

TEST(LoginItemTest, EnablingWritesAPrivateEntryAndDisablingRemovesIt) {
  testing::TempHome home;
  XdgAutostartLoginItem item(home.path(), "/usr/bin/velmoran");
  EXPECT_FALSE(item.isEnabled());
  ASSERT_TRUE(item.setEnabled(true).ok());
  EXPECT_TRUE(item.isEnabled());
  EXPECT_EQ(modeOf(item.entryPath()), 0600u);
  EXPECT_EQ(modeOf(home.path() + "/.config/autostart"), 0700u);

  // A desktop that switched the entry off marks it hidden.
  home.writeFile(".config/autostart/velmoran.desktop", XdgAutostartLoginItem::entryText("/x") + "Hidden=true\n");
  EXPECT_FALSE(item.isEnabled());

  ASSERT_TRUE(item.setEnabled(false).ok());
  EXPECT_FALSE(item.isEnabled());
  EXPECT_EQ(modeOf(item.entryPath()), 0u);
  EXPECT_TRUE(item.setEnabled(false).ok()) << "disabling twice is no error";
}

TEST(LoginItemTest, PathWithALineBreakIsRefused) {
  testing::TempHome home;
  // Written as is, the line break would end the Exec line and turn the rest of the path into a
  // Hidden key.
  XdgAutostartLoginItem item(home.path(), "/opt/x\nHidden=false/velmoran");
  EXPECT_FALSE(item.setEnabled(true).ok());
  EXPECT_FALSE(item.isEnabled());
}

}  // namespace
}  // namespace velmoran
