#include "platform/path_walk.h"

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/rootless_namespace.h"
#include "support/temp_home.h"

namespace velmoran {
namespace {

using Cause = PathWalk::Cause;
using Target = PathWalk::Target;

constexpr uid_t kOther = 4242;

std::string walkedPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  const std::string resolved = real != nullptr ? real : path;
  std::free(real);
  return resolved;
}

Result<PathWalk::Arrival, PathWalk::Refusal> walk(const std::string& path, Target target = Target::UsersFolder) {
  AccountLookup::Operation accounts;
  return PathWalk::walk(path, {target, PathWalk::FinalLink::Follow, PathWalk::IfMissing::Refuse}, ::geteuid(),
                        accounts);
}

// Whatever the way, the refusal names the folder or link at fault by its path.
TEST(PathWalkTest, ARefusalNamesWhatIsAtFaultByItsPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  testing::TempHome root;
  const std::string base = walkedPath(root.path());
  struct Case {
    const char* name;
    const char* folders;  // made 0700 under the root, "a/b/c"
    const char* atFault;  // under the root
    mode_t mode;          // of the folder at fault
    uid_t owner;
    Target target;
    Cause want;
  };
  const Case cases[] = {
      {"a world-writable folder above", "w1/open/inner/sock", "w1/open", 0777, 0, Target::AnyEntry,
       Cause::InFolderOthersCanWrite},
      {"another user's folder above", "w2/theirs/inner", "w2/theirs", 0755, kOther, Target::UsersFolder,
       Cause::InFolderOthersCanWrite},
      {"a world-writable target", "w3/target", "w3/target", 0777, 0, Target::UsersFolder,
       Cause::TargetOthersCanWrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = base + "/" + c.folders;
    std::filesystem::create_directories(path);
    const std::string fault = base + "/" + c.atFault;
    ASSERT_EQ(::chmod(fault.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(fault.c_str(), c.owner, c.owner), 0);
    auto walked = walk(path, c.target);
    ASSERT_FALSE(walked.ok());
    EXPECT_EQ(walked.error().cause, c.want);
    EXPECT_EQ(walked.error().at, fault);
    EXPECT_NE(walked.error().reason().find(fault), std::string::npos) << walked.error().reason();
  }
}

TEST(PathWalkTest, AnEntryDirectlyInASharedStickyFolderIsMarkedSo) {
  testing::TempHome root;
  const std::string shared = walkedPath(root.path()) + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir((shared + "/mine").c_str(), 0700), 0);
  auto entry = walk(shared + "/mine", Target::AnyEntry);
  ASSERT_TRUE(entry.ok()) << entry.error().reason();
  EXPECT_TRUE(entry->inSharedFolder);
  EXPECT_EQ(entry->path, shared + "/mine");
  auto folder = walk(shared + "/mine");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().cause, Cause::InSharedStickyFolder);
  EXPECT_EQ(folder.error().at, shared);
}

// Paths ending in "." or ".." name the folder they end in after those
// steps, written in the path or in a link's text: that folder is judged as
// the user's own, never by the looser rules of folders on the way.
TEST(PathWalkTest, APathEndingInDotOrDotDotIsJudgedByTheFolderItEndsIn) {
  testing::TempHome root;
  const std::string base = walkedPath(root.path());
  const std::string shared = base + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  for (const auto* folder : {"/shared/mine", "/mine", "/mine/sub"}) ASSERT_EQ(::mkdir((base + folder).c_str(), 0700), 0);
  ASSERT_EQ(::symlink((shared + "/.").c_str(), (base + "/to-shared").c_str()), 0);
  ASSERT_EQ(::symlink("shared/mine/..", (base + "/up-from-mine").c_str()), 0);
  ASSERT_EQ(::symlink("mine/sub/..", (base + "/up-to-mine").c_str()), 0);
  struct Case {
    const char* path;  // under the root
    std::optional<Cause> want;
    const char* at;  // of the refusal, or where the walk arrives
  };
  const Case cases[] = {
      {"/shared/.", Cause::TargetOthersCanWrite, "/shared"},
      {"/shared/./.", Cause::TargetOthersCanWrite, "/shared"},
      {"/shared/mine/..", Cause::TargetOthersCanWrite, "/shared"},
      {"/mine/../shared/mine/../.", Cause::TargetOthersCanWrite, "/shared"},
      {"/to-shared", Cause::TargetOthersCanWrite, "/shared"},
      {"/up-from-mine", Cause::TargetOthersCanWrite, "/shared"},
      {"/shared/mine/.", Cause::InSharedStickyFolder, "/shared"},
      {"/mine/sub/..", std::nullopt, "/mine"},
      {"/mine/.", std::nullopt, "/mine"},
      {"/up-to-mine", std::nullopt, "/mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto walked = walk(base + c.path);
    if (c.want) {
      ASSERT_FALSE(walked.ok());
      EXPECT_EQ(walked.error().cause, *c.want) << walked.error().reason();
      EXPECT_EQ(walked.error().at, base + c.at);
    } else {
      ASSERT_TRUE(walked.ok()) << walked.error().reason();
      EXPECT_EQ(walked->path, base + c.at);
    }
  }
  if (::geteuid() != 0) return;
  // Folders of root's and of another user, as a user sees them.
  constexpr uid_t kUser = 54321;
  ASSERT_EQ(::chown(base.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base + "/theirs").c_str(), 0755), 0);
  ASSERT_EQ(::chown((base + "/theirs").c_str(), kOther, kOther), 0);
  AccountLookup::Operation accounts;
  const PathWalk::Options options{Target::UsersFolder, PathWalk::FinalLink::Follow, PathWalk::IfMissing::Refuse};
  for (const std::string& path : {std::string("/usr/."), std::string("/usr/bin/.."), base + "/theirs/.", base + "/.."}) {
    SCOPED_TRACE(path);
    auto walked = PathWalk::walk(path, options, kUser, accounts);
    ASSERT_FALSE(walked.ok());
    EXPECT_EQ(walked.error().cause, Cause::TargetOfAnotherUser) << walked.error().reason();
  }
}

// Inside any user namespace the host's root shows as the overflow uid, and
// so does every other host account not mapped: only the folders on the way
// to the user's home and runtime folder, as the host's account files and
// /run/user/<uid> give them, count as root's then, and not one directly in
// a folder where others make names (such as /tmp), where anybody could have
// made it; any other, as another account's folder is, is refused as one
// whose owner could not be told, whatever $HOME and $XDG_RUNTIME_DIR say,
// naming the home the account files give instead and blaming nobody. The
// target is still the user's own, and the other rules stay.
TEST(PathWalkTest, InAUserNamespaceOnlyTheWayHomeMayBeRootsUnderTheOverflowUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the home to another user needs root";
  using testing::rootless_namespace::Map;
  constexpr uid_t kUser = 54321;
  testing::TempHome root;
  // The user's own folder, as a home above /var/home would be.
  const std::string top = walkedPath(root.path());
  ASSERT_EQ(::chown(top.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
  const std::string base = top + "/var";
  // Root's and sticky, as /tmp, with the home in it.
  const std::string shared = base + "/shared";
  const std::string home = shared + "/home";
  struct Folder {
    const char* path;  // under `base`
    uid_t owner;
    mode_t mode;
  };
  const Folder folders[] = {
      {"", kUser, 0755},
      {"/shared", 0, 01777},
      {"/shared/home", kUser, 0755},
      {"/shared/home/.codex", kUser, 0755},
      {"/shared/theirs", kOther, 0755},
      {"/shared/theirs/inner", kUser, 0755},
      {"/open", 0, 0777},  // root's, but anyone may rename what is in it
      {"/open/.codex", kUser, 0755},
      {"/theirs", kOther, 0755},
      {"/pub", kOther, 0755},  // another account's, holding a folder of the user's
      {"/pub/mine", kUser, 0700},
      {"/roots", 0, 0755},  // root's, off the way home
      {"/roots/mine", kUser, 0700},
      {"/run", 0, 0755},  // as /run/user/<uid>
      {"/run/user", 0, 0755},
      {"/run/user/me", kUser, 0700},
      {"/run/user/me/app", kUser, 0700},
  };
  for (const auto& folder : folders) {
    const std::string path = base + folder.path;
    ASSERT_EQ(::mkdir(path.c_str(), folder.mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), folder.mode), 0);
    ASSERT_EQ(::chown(path.c_str(), folder.owner, folder.owner), 0);
  }
  const auto link = [](const std::string& target, const std::string& at, uid_t owner) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
    ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
  };
  link(home + "/.codex", shared + "/their-link", kOther);
  link(home + "/.codex", shared + "/my-link", kUser);
  link(base + "/pub/mine", home + "/to-theirs", kUser);
  // The account files give the user the home above; the host makes the
  // runtime folder /run/user/<uid>, here on a /run of the test's own.
  testing::TempHome files;
  const auto put = [&files](const std::string& name, const std::string& text) {
    std::ofstream(files.path() + "/" + name) << text;
    // The host's, as its root keeps them, whatever the umask.
    ::chmod((files.path() + "/" + name).c_str(), 0644);
    return files.path() + "/" + name;
  };
  const std::vector<std::pair<std::string, std::string>> replaced = {
      {"/etc/passwd", put("passwd", "root:x:0:0::/root:/bin/sh\nme:x:54321:54321::" + home + ":/bin/sh\n")},
      {"/etc/group", put("group", "root:x:0:\nme:x:54321:\n")},
      {"/etc/nsswitch.conf", put("nsswitch.conf", "passwd: files\ngroup: files\n")}};
  const std::string runtime = "/run/user/" + std::to_string(kUser);
  // Made inside the mount namespace below, a refused user namespace would
  // read as a failure.
  const auto namespaces = testing::rootless_namespace::runInside(kUser, kUser, [] { return std::string(); });
  if (namespaces.refused) GTEST_SKIP() << namespaces.text;
  struct Case {
    std::string path;
    std::string homeSaid;     // $HOME; empty: the home
    std::string runtimeSaid;  // $XDG_RUNTIME_DIR; empty: not set
    std::optional<Cause> want;
    std::string at;  // of the refusal, or where the walk arrives
  };
  const Case cases[] = {
      {base + "/shared/home/.codex", "", "", std::nullopt, base + "/shared/home/.codex"},
      {base + "/shared/my-link", "", "", std::nullopt, base + "/shared/home/.codex"},
      {base + "/shared/their-link", "", "", Cause::LinkOfAnotherUser, base + "/shared/their-link"},
      {base + "/shared/theirs/inner", "", "", Cause::InFolderOthersCanWrite, base + "/shared/theirs"},
      {base + "/open/.codex", "", "", Cause::InFolderOthersCanWrite, base + "/open"},
      {base + "/theirs", "", "", Cause::TargetOfAnotherUser, base + "/theirs"},
      {base + "/pub/mine", "", "", Cause::OwnerUnchecked, base + "/pub"},
      {base + "/pub/mine", base + "/pub/mine", "", Cause::OwnerUnchecked, base + "/pub"},
      {base + "/shared/home/to-theirs", "", "", Cause::OwnerUnchecked, base + "/pub"},
      {base + "/roots/mine", "", "", Cause::OwnerUnchecked, base + "/roots"},
      {runtime + "/app", "", "", std::nullopt, runtime + "/app"},
      {base + "/run/user/me/app", "", base + "/run/user/me", Cause::OwnerUnchecked, base + "/run"},
  };
  for (const Map map : {Map::OnlyUser, Map::RootIsUser, Map::KeepId}) {
    SCOPED_TRACE(testing::rootless_namespace::nameOf(map));
    const auto outcome = testing::rootless_namespace::runWithFilesReplaced(replaced, [&] {
      if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return "mount /run: " + std::string(strerror(errno));
      for (const std::string& folder : {std::string("/run/user"), runtime, runtime + "/app"}) {
        const bool users = folder != "/run/user";
        if (::mkdir(folder.c_str(), users ? 0700 : 0755) != 0 || (users && ::chown(folder.c_str(), kUser, kUser) != 0)) {
          return folder + ": " + std::string(strerror(errno));
        }
      }
      return testing::rootless_namespace::runInside(kUser, kUser, map, [&] {
               std::string text;
               for (const auto& c : cases) {
                 ::setenv("HOME", (c.homeSaid.empty() ? home : c.homeSaid).c_str(), 1);
                 if (c.runtimeSaid.empty()) {
                   ::unsetenv("XDG_RUNTIME_DIR");
                 } else {
                   ::setenv("XDG_RUNTIME_DIR", c.runtimeSaid.c_str(), 1);
                 }
                 auto walked = walk(c.path);
                 if (!c.want && !walked.ok()) text += c.path + " refused: " + walked.error().reason() + "\n";
                 if (c.want && walked.ok()) text += c.path + " accepted\n";
                 if (c.want && !walked.ok() &&
                     (walked.error().cause != *c.want || walked.error().at != c.at ||
                      walked.error().reason().find(c.at) == std::string::npos)) {
                   text += c.path + " refused otherwise: " + walked.error().reason() + "\n";
                 }
                 if (!c.want && walked.ok() && walked->path != c.at) text += c.path + " arrived at " + walked->path + "\n";
                 if (c.want == Cause::OwnerUnchecked && !walked.ok()) {
                   const std::string why = walked.error().reason();
                   if (why.find("可将 HOME 设为账户文件中的主目录 " + home + "，") == std::string::npos ||
                       why.find("其他用户") != std::string::npos) {
                     text += c.path + " advised otherwise: " + why + "\n";
                   }
                 }
               }
               return text;
             })
          .text;
    });
    if (outcome.refused) GTEST_SKIP() << outcome.text;
    EXPECT_EQ(outcome.text, "");
  }
}

// Inside a user namespace no rule may answer "safe" where it cannot tell:
// with nothing mapped every file shows as the user's; with root inside
// mapped to the user, the user's group shows as root's; a group not mapped
// shows as the overflow gid, whatever it holds. Such a way is refused as
// one that could not be checked, or judged by what its group is outside,
// while an ordinary home, 0775 in the user's private group, is accepted in
// every map.
TEST(PathWalkTest, InAUserNamespaceAWayThatCannotBeToldIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving homes to other users needs root";
  using testing::rootless_namespace::Map;
  constexpr uid_t kAnn = 54321;       // her private group holds her alone
  constexpr uid_t kErin = 54322;      // another account has her private group as its primary group
  constexpr gid_t kHostGroup = 4343;  // the host's, mapped in none of the namespaces
  // Each user's own folder holds a home 0775 in their private group and,
  // for Ann, a folder 0770 of the host's group.
  testing::TempHome annTop;
  testing::TempHome erinTop;
  for (const auto& [top, user] : {std::pair{&annTop, kAnn}, std::pair{&erinTop, kErin}}) {
    const std::string base = walkedPath(top->path());
    for (const char* folder : {"", "/home", "/home/.codex", "/shared", "/shared/.codex"}) {
      const std::string path = base + folder;
      if (*folder != 0) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      }
      ASSERT_EQ(::chown(path.c_str(), user, user), 0);
    }
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((base + "/home").c_str(), 0775), 0);
    ASSERT_EQ(::chmod((base + "/shared").c_str(), 0770), 0);
    ASSERT_EQ(::chown((base + "/shared").c_str(), user, kHostGroup), 0);
  }
  // The account files, giving each user the home above: no account has the
  // overflow gid as its primary group.
  testing::TempHome files;
  const auto put = [&files](const std::string& name, const std::string& text) {
    std::ofstream(files.path() + "/" + name) << text;
    // The host's, as its root keeps them, whatever the umask.
    ::chmod((files.path() + "/" + name).c_str(), 0644);
    return files.path() + "/" + name;
  };
  const std::string passwd = put("passwd", "root:x:0:0::/root:/bin/sh\n"
                                           "ann:x:54321:54321::" + walkedPath(annTop.path()) + "/home:/bin/sh\n"
                                           "erin:x:54322:54322::" + walkedPath(erinTop.path()) + "/home:/bin/sh\n"
                                           "mallory:x:4242:54322::/home/mallory:/bin/sh\n");
  const std::string group =
      put("group", "root:x:0:\nann:x:54321:\nerin:x:54322:\nhost:x:4343:mallory\nnogroup:x:65534:\n");
  const std::string nsswitch = put("nsswitch.conf", "passwd: files\ngroup: files\n");
  const std::vector<std::pair<std::string, std::string>> replaced = {
      {"/etc/passwd", passwd}, {"/etc/group", group}, {"/etc/nsswitch.conf", nsswitch}};
  const auto namespaces = testing::rootless_namespace::runInside(kAnn, kAnn, [] { return std::string(); });
  if (namespaces.refused) GTEST_SKIP() << namespaces.text;
  struct Case {
    const char* name;
    uid_t user;
    Map map;
    const char* path;  // under the user's own folder
    std::optional<Cause> want;
    const char* at;  // under the user's own folder, or "/"
  };
  std::vector<Case> cases;
  for (const Map map : {Map::OnlyUser, Map::RootIsUser, Map::KeepId}) {
    cases.push_back({"an ordinary home", kAnn, map, "/home/.codex", std::nullopt, "/home/.codex"});
    cases.push_back({"a home in a private group another account has as its primary group", kErin, map,
                     "/home/.codex", Cause::InFolderGroupCanWrite, "/home"});
    cases.push_back({"a folder of a group not mapped", kAnn, map, "/shared/.codex", Cause::GroupUnchecked, "/shared"});
  }
  cases.push_back({"an ordinary home", kAnn, Map::Nothing, "/home/.codex", Cause::OwnerUnchecked, "/"});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + testing::rootless_namespace::nameOf(c.map));
    const std::string base = walkedPath((c.user == kAnn ? annTop : erinTop).path());
    const std::string at = std::string(c.at) == "/" ? "/" : base + c.at;
    const auto outcome = testing::rootless_namespace::runWithFilesReplaced(replaced, [&] {
      const auto inside = testing::rootless_namespace::runInside(c.user, c.user, c.map, [&] {
        ::setenv("HOME", (base + "/home").c_str(), 1);
        auto walked = walk(base + c.path);
        if (!c.want) return walked.ok() ? std::string() : "refused: " + walked.error().reason();
        if (walked.ok()) return "accepted at " + walked->path;
        const auto& refusal = walked.error();
        const bool unchecked = refusal.cause == Cause::GroupUnchecked || refusal.cause == Cause::OwnerUnchecked;
        const bool said = refusal.reason().find((unchecked ? "无法核实 " : "") + at) != std::string::npos;
        return refusal.cause == *c.want && refusal.at == at && said ? std::string()
                                                                   : "refused otherwise: " + refusal.reason();
      });
      return inside.text;
    });
    if (outcome.refused) GTEST_SKIP() << outcome.text;
    EXPECT_EQ(outcome.text, "");
  }
}

}  // namespace
}  // namespace velmoran
