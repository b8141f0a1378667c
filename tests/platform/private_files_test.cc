/*
 * Writes and reads real files in directories made by TempHome, then looks at what is left on disk.
 * Content is checked by a size-bounded read, permissions by the mode bits, and cleanup by counting
 * directory entries. The naming test needs no disk: it checks how a temporary's name is cut to
 * leave room for its suffix.
 */
#include "platform/private_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_home.h"

namespace velmoran {
namespace {

// Uses lstat, so a link at the path would be judged itself and not through its target. The mask
// drops the file type but keeps the set-id and sticky bits, so a match with 0600 rules those out
// too. The struct starts zeroed because EXPECT_EQ lets the function go on after a failed call.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PrivateFilesTest, CreatesPrivateDirectoriesAndFiles) {
  testing::TempHome home;
  const auto paths = home.paths();
  const mode_t old = ::umask(0);  // even a permissive umask must not widen them
  ASSERT_TRUE(PrivateFiles::ensureDirectory(paths.stateDirectory()).ok());
  ASSERT_TRUE(PrivateFiles::writeAtomically(paths.snapshotPath(), "first").ok());
  ::umask(old);
  EXPECT_EQ(modeOf(paths.applicationSupport()), 0700u);
  EXPECT_EQ(modeOf(paths.stateDirectory()), 0700u);
  EXPECT_EQ(modeOf(paths.snapshotPath()), 0600u);
  ASSERT_TRUE(PrivateFiles::writeAtomically(paths.snapshotPath(), "second").ok());
  EXPECT_EQ(PrivateFiles::read(paths.snapshotPath(), 100).value(), "second");
}

TEST(PrivateFilesTest, ReadRefusesLinksOtherKindsAndOversizedFiles) {
  testing::TempHome home;
  home.writeFile("data.json", "0123456789");
  const std::string file = home.path() + "/data.json";
  const std::string link = home.path() + "/link.json";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

  // The limit is inclusive: the ten bytes pass with a limit of 10 and are TooLarge with 9.
  EXPECT_EQ(PrivateFiles::read(file, 10).value(), "0123456789");
  EXPECT_EQ(PrivateFiles::read(file, 9).error().code, FileError::Code::TooLarge);
  EXPECT_EQ(PrivateFiles::read(link, 100).error().code, FileError::Code::System);  // ELOOP
  EXPECT_EQ(PrivateFiles::read(home.path(), 100).error().code, FileError::Code::NotRegularFile);
  EXPECT_EQ(PrivateFiles::read(home.path() + "/missing", 100).error().code, FileError::Code::NotFound);
}

// A save dialog takes any name the file system takes: up to NAME_MAX bytes.
TEST(PrivateFilesTest, ANameAsLongAsTheFileSystemTakesIsWrittenAtomically) {
  testing::TempHome home;
  const std::string multibyte = "\xe8\xaf\x8a\xe6\x96\xad";  // two 3-byte characters
  // The names are 250, NAME_MAX and NAME_MAX bytes long, so a temporary made by adding to the full
  // name would not fit.
  for (const std::string& name : {std::string(245, 'a') + ".json", std::string(NAME_MAX, 'b'),
                                  std::string(NAME_MAX - 5 - 6, 'c') + multibyte + ".json"}) {
    SCOPED_TRACE(name.size());
    const std::string path = home.path() + "/" + name;
    const auto written = PrivateFiles::writeAtomically(path, "{}");
    ASSERT_TRUE(written.ok()) << written.error().detail;
    EXPECT_EQ(PrivateFiles::read(path, 100).value(), "{}");
    ASSERT_TRUE(PrivateFiles::writeAtomically(path, "{\"again\":1}").ok());
    EXPECT_EQ(PrivateFiles::read(path, 100).value(), "{\"again\":1}");
    EXPECT_EQ(modeOf(path), 0600u);
  }
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 3u);  // no temporary left beside them
}

TEST(PrivateFilesTest, ATemporarysNameKeepsWithinNameMaxAndWholeCharacters) {
  const std::string multibyte = "\xe8\xaf\x8a";
  struct Case {
    std::string name;
    std::size_t wantKeptBytes;
  };
  // With a NAME_MAX of 255, the dot, the five bytes of ".tmp-" and the ten reserved for the suffix
  // leave 239 bytes of the name. In the last case 238 are taken by x, so the three-byte character
  // would cross the limit and 238 are kept.
  const Case kCases[] = {
      {"report.json", 11},
      {std::string(NAME_MAX, 'x'), NAME_MAX - 1 - 5 - 10},
      // The cut would fall inside the character: it goes whole.
      {std::string(NAME_MAX - 1 - 5 - 10 - 1, 'x') + multibyte, NAME_MAX - 1 - 5 - 10 - 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name.size());
    const std::string prefix = PrivateFiles::temporaryPrefix(c.name, ".tmp-", 10);
    EXPECT_EQ(prefix, "." + c.name.substr(0, c.wantKeptBytes) + ".tmp-");
    EXPECT_LE(prefix.size() + 10, std::size_t{NAME_MAX});
  }
}

TEST(PrivateFilesTest, FailedWriteLeavesNoTempFileBehind) {
  testing::TempHome home;
  home.writeFile("state/target/inside", "old");  // a folder where the file should go
  const std::string dir = home.path() + "/state";
  // A plain file cannot take the place of a directory, so the write fails. The count of 1 below is
  // the target folder alone.
  EXPECT_FALSE(PrivateFiles::writeAtomically(dir + "/target", "new").ok());
  EXPECT_EQ(PrivateFiles::read(dir + "/target/inside", 100).value(), "old");
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(PrivateFilesTest, EnsureDirectoryRefusesAFileInTheWay) {
  testing::TempHome home;
  home.writeFile("blocker", "x");
  EXPECT_FALSE(PrivateFiles::ensureDirectory(home.path() + "/blocker/child").ok());
}

}  // namespace
}  // namespace velmoran
