/*
 * Checks which paths CodexHomeFile::open accepts and how its two reads differ once the opened file
 * has become shorter.
 */
#include "catalogs/codex_home_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_home.h"

namespace velmoran::catalogs {
namespace {

TEST(CodexHomeFileTest, OnlyRegularFilesWithinTheLimitOpen) {
  testing::TempHome home;
  home.writeFile("f", "0123456789");
  std::filesystem::create_symlink(home.path() + "/f", home.path() + "/link");
  ASSERT_EQ(::mkfifo((home.path() + "/fifo").c_str(), 0600), 0);  // an open without O_NONBLOCK would hang
  std::filesystem::create_directory(home.path() + "/dir");
  // The limit is inclusive: the ten-byte file opens at 10 and not at 9. The link points to that
  // same small file, so it is refused for being a link and not for its size.
  const struct {
    const char* name;
    std::string path;
    std::uint64_t maxBytes;
    bool opens;
  } kCases[] = {
      {"regular file", home.path() + "/f", 10, true},
      {"over the limit", home.path() + "/f", 9, false},
      {"symbolic link", home.path() + "/link", 100, false},
      {"FIFO", home.path() + "/fifo", 100, false},
      {"folder", home.path() + "/dir", 100, false},
      {"device", "/dev/zero", 100, false},
      {"missing", home.path() + "/none", 100, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodexHomeFile::open(c.path, c.maxBytes).has_value(), c.opens);
  }
}

TEST(CodexHomeFileTest, AFileThatShrinksWhileReadGivesNothing) {
  testing::TempHome home;
  home.writeFile("f", "0123456789");
  const auto file = CodexHomeFile::open(home.path() + "/f", 100);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->readAt(2, 3), "234");
  std::filesystem::resize_file(home.path() + "/f", 4);
  // readAt gives the full count or nothing: ten bytes were asked for and four are left. readUpTo
  // accepts the shorter result.
  EXPECT_FALSE(file->readAt(0, 10));
  EXPECT_EQ(file->readUpTo(0, 10), "0123");
}

}  // namespace
}  // namespace velmoran::catalogs
