#include "platform/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace velmoran {
namespace {

class FileIdentityTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return home_.path() + "/" + name; }
  void create(const std::string& name) const {
    const UniqueFd file(::open(path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid()) << name;
    ASSERT_EQ(writeAll(file.get(), "SQLite format 3"), 0);
  }

  testing::TempHome home_;
};

// SQLite writes its database in place: every such write changes the file's
// times and size, never which file it is.
TEST_F(FileIdentityTest, AFileWrittenInPlaceStaysTheSameFile) {
  const std::string file = path("db");
  const struct {
    const char* name;
    std::function<void()> change;
  } kChanges[] = {
      {"a page written in place",
       [&] {
         const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_EQ(::pwrite(fd.get(), "x", 1, 3), 1);
       }},
      {"appended", [&] {
         const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
         ASSERT_EQ(writeAll(fd.get(), std::string(8192, 'p')), 0);
       }},
      {"truncated", [&] { ASSERT_EQ(::truncate(file.c_str(), 4), 0); }},
      {"its mode changed", [&] { ASSERT_EQ(::chmod(file.c_str(), 0644), 0); }},
      {"its times set", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), nullptr, 0), 0); }},
  };
  create("db");
  const auto before = FileIdentity::of(file);
  ASSERT_TRUE(before.has_value());
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(FileIdentity::of(file), before);
  }
}

// Whether the file system holding `folder` gives a freed inode number to
// the next file made there at once, as ext4 does; tmpfs never does.
bool reusesInodeNumbers(const std::string& folder) {
  const std::string file = folder + "/probe";
  const auto made = [&file]() -> std::optional<ino_t> {
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    return st.st_ino;
  };
  // Another process may take the number first now and then.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto first = made();
    ::unlink(file.c_str());
    const auto second = made();
    ::unlink(file.c_str());
    if (first && first == second) return true;
  }
  return false;
}

// A file removed and created again at once is another file, though ext4
// gives the next file made the freed inode number, and the kernel's coarse
// clock gives both the same birth time: the old file held keeps its number
// from the new one. Let go, the number is free again. Only where numbers
// are reused does this show anything, so the files go where they are.
TEST_F(FileIdentityTest, AFileRemovedAndCreatedAgainIsAnotherFile) {
  std::optional<testing::TempHome> inBuildTree;
  std::string folder = home_.path();
  if (!reusesInodeNumbers(folder)) {
    inBuildTree.emplace(std::filesystem::current_path().string());
    folder = inBuildTree->path();
    if (!reusesInodeNumbers(folder)) {
      GTEST_SKIP() << "neither " << home_.path() << " nor " << folder
                   << " reuses a freed inode number at once (tmpfs does not): there a recreated file gets "
                      "another number whether the old one is held or not";
    }
  }
  const std::string file = folder + "/db";
  const auto create = [&file] {
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
  };
  int reusedOnceLetGo = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    create();
    auto old = FileIdentity::of(file);
    ASSERT_TRUE(old.has_value());
    ASSERT_EQ(::unlink(file.c_str()), 0);
    create();
    const auto fresh = FileIdentity::of(file);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_NE(fresh, old);
    EXPECT_NE(fresh->inode(), old->inode());
    const auto number = old->inode();
    old.reset();
    ASSERT_EQ(::unlink(file.c_str()), 0);
    create();
    if (FileIdentity::of(file)->inode() == number) ++reusedOnceLetGo;
    ASSERT_EQ(::unlink(file.c_str()), 0);
  }
  EXPECT_GT(reusedOnceLetGo, 0);
}

TEST_F(FileIdentityTest, AFileRenamedOverOrALinkIsAnotherFile) {
  create("db");
  create("other");
  ASSERT_EQ(::symlink(path("db").c_str(), path("link").c_str()), 0);
  const auto db = FileIdentity::of(path("db"));
  const auto other = FileIdentity::of(path("other"));
  ASSERT_TRUE(db && other);
  EXPECT_NE(db, other);
  // The link itself, not the file it names.
  const auto link = FileIdentity::of(path("link"));
  ASSERT_TRUE(link.has_value());
  EXPECT_NE(link, db);
  EXPECT_EQ(FileIdentity::of(path("missing")), std::nullopt);
  ASSERT_EQ(::rename(path("other").c_str(), path("db").c_str()), 0);
  const auto renamed = FileIdentity::of(path("db"));
  ASSERT_TRUE(renamed.has_value());
  create("other");
  EXPECT_NE(FileIdentity::of(path("other")), renamed);
}

// The file held is the database SQLite may be reading in this process:
// letting it go must not drop SQLite's locks, as closing any other
// descriptor of the file would.
TEST_F(FileIdentityTest, LettingAHeldFileGoKeepsTheProcesssLocks) {
  create("db");
  const UniqueFd locked(::open(path("db").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(locked.valid());
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  ASSERT_EQ(::fcntl(locked.get(), F_SETLK, &lock), 0);
  {
    const auto held = FileIdentity::of(path("db"));
    ASSERT_TRUE(held.has_value());
  }
  // Another process sees the lock still held.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(path("db").c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_len = 1;
    ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_WRLCK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace velmoran
