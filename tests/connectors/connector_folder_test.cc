#include "connectors/connector_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/antigravity_connector_service.h"
#include "connectors/codex_connector_service.h"
#include "connectors/connector_test_home.h"
#include "connectors/deepseek_dsh_peer.h"
#include "connectors/deepseek_hook_service.h"
#include "connectors/workbuddy_connector_service.h"
#include "platform/private_files.h"
#include "support/fake_account_lookup.h"
#include "support/rootless_namespace.h"
#include "support/temp_home.h"

namespace velmoran::connectors {
namespace {

using Cause = ConnectorFolder::Refusal::Cause;
using FinalLink = ConnectorFolder::FinalLink;
using IfMissing = ConnectorFolder::IfMissing;

// One request's walk to `path`, with a look at the accounts of its own.
Result<ConnectorFolder, ConnectorFolder::Refusal> openFolder(const std::string& path, FinalLink finalLink,
                                                             IfMissing ifMissing) {
  AccountLookup::Operation accounts;
  return ConnectorFolder::open(path, finalLink, ifMissing, accounts);
}

constexpr uid_t kOther = 4242;

class ConnectorFolderTest : public connector_test_home::ConnectorTestHome {
 protected:
  void makeFolder(const std::string& relative, mode_t mode = 0700) const {
    ASSERT_EQ(::mkdir(path(relative).c_str(), 0700), 0) << relative;
    ASSERT_EQ(::chmod(path(relative).c_str(), mode), 0);
  }
  void link(const std::string& target, const std::string& relative) const {
    ASSERT_EQ(::symlink(path(target).c_str(), path(relative).c_str()), 0) << relative;
  }
  // The cause open() refuses `relative` with; none when it opens.
  std::optional<Cause> refusalOf(const std::string& relative, FinalLink finalLink = FinalLink::Follow) const {
    auto opened = openFolder(path(relative), finalLink, IfMissing::Refuse);
    if (opened.ok()) return std::nullopt;
    return opened.error().cause;
  }
};

TEST_F(ConnectorFolderTest, FolderLinksAreFollowedOnlyIntoTheUsersOwnFolders) {
  makeFolder("dotfiles");
  makeFolder("dotfiles/codex");
  link("dotfiles/codex", "link");
  auto followed = openFolder(path("link"), FinalLink::Follow, IfMissing::Refuse);
  ASSERT_TRUE(followed.ok()) << followed.error().reason();
  char* real = ::realpath(path("dotfiles/codex").c_str(), nullptr);
  EXPECT_EQ(followed->path(), std::string(real));
  std::free(real);

  link("nowhere", "dangling");
  write("plain.txt", "x");
  link("plain.txt", "to-file");
  EXPECT_EQ(refusalOf("dangling"), Cause::Dangling);
  EXPECT_EQ(refusalOf("to-file"), Cause::NotAFolder);
  EXPECT_EQ(refusalOf("link", FinalLink::Refuse), Cause::FinalLink);
  EXPECT_EQ(refusalOf("absent"), Cause::Missing);
  // Made on the way when asked, private from the start; a link's target never.
  auto made = openFolder(path("new/inner"), FinalLink::Follow, IfMissing::Create);
  ASSERT_TRUE(made.ok()) << made.error().reason();
  EXPECT_EQ(modeOf(path("new")), 0700u);
  EXPECT_EQ(modeOf(path("new/inner")), 0700u);
  auto dangling = openFolder(path("dangling"), FinalLink::Follow, IfMissing::Create);
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().cause, Cause::Dangling);
  EXPECT_FALSE(exists(path("nowhere")));
}

// Each link of a chain and each folder above the target counts, wherever
// the chain goes; the message names the cause.
TEST_F(ConnectorFolderTest, EveryLinkAndFolderOnTheWayIsChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  struct Case {
    const char* name;
    std::function<void()> arrange;  // makes "<name>/start" and what it leads to
    const char* wantReason;  // "%" stands for the walked path of the home
  };
  const Case cases[] = {
      {"a link in the middle owned by another user",
       [&] {
         makeFolder("c1/mine");
         link("c1/mine", "c1/middle");
         ASSERT_EQ(::lchown(path("c1/middle").c_str(), kOther, kOther), 0);
         link("c1/middle", "c1/start");
       },
       "start 是符号链接，指向其他用户的符号链接 %/c1/middle"},
      {"a folder of another user reached through a second link",
       [&] {
         makeFolder("c2/theirs", 0777);
         ASSERT_EQ(::chown(path("c2/theirs").c_str(), kOther, kOther), 0);
         makeFolder("c2/theirs/codex");
         link("c2/theirs", "c2/middle");
         link("c2/middle/codex", "c2/start");
       },
       "start 是符号链接，指向的文件夹位于其他用户可改动的文件夹 %/c2/theirs 中"},
      {"a target others can write",
       [&] {
         makeFolder("c3/wide", 0777);
         link("c3/wide", "c3/start");
       },
       "start 是符号链接，指向其他用户可写入的文件夹 %/c3/wide"},
      {"a folder inside another user's, by a relative link",
       [&] {
         makeFolder("c4/theirs");
         makeFolder("c4/theirs/start");
         ASSERT_EQ(::chown(path("c4/theirs").c_str(), kOther, kOther), 0);
         ASSERT_EQ(::symlink("theirs/start", path("c4/start").c_str()), 0);
       },
       "start 是符号链接，指向的文件夹位于其他用户可改动的文件夹 %/c4/theirs 中"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = std::string("c") + std::to_string(&c - cases + 1);
    makeFolder(folder);
    c.arrange();
    auto opened = openFolder(path(folder + "/start"), FinalLink::Follow, IfMissing::Create);
    ASSERT_FALSE(opened.ok());
    std::string want = c.wantReason;
    want.replace(want.find('%'), 1, walkedPath(""));
    EXPECT_EQ(opened.error().reason(), want);
  }
  // Without a link the folder is named by its own name.
  makeFolder("open", 0777);
  makeFolder("open/.codex");
  auto plain = openFolder(path("open/.codex"), FinalLink::Follow, IfMissing::Refuse);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().reason(), ".codex 位于其他用户可改动的文件夹 " + walkedPath("open") + " 中");
}

// A group-writable folder above the target is safe only while the group
// holds nobody but the user (and root), which takes one whole listing to
// learn, for the user's private group too; a listing cut short shows only
// whom it read.
TEST_F(ConnectorFolderTest, AGroupWritableFolderAboveIsRefusedWhenTheGroupHoldsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to a group needs root";
  constexpr gid_t kGroup = 4343;  // only the fake knows it
  makeFolder("grp", 0775);
  ASSERT_EQ(::chown(path("grp").c_str(), 0, kGroup), 0);
  makeFolder("grp/codex");
  link("grp/codex", ".codex");
  using Account = AccountLookup::Account;
  using Group = AccountLookup::Group;
  const Account root{0, 0, "root"};
  const Account rootInTheGroup{0, kGroup, "root"};
  const Account other{kOther, kOther, "other"};
  const Account otherInTheGroup{kOther, kGroup, "other"};
  struct Case {
    const char* name;
    std::vector<Account> accounts;
    std::optional<Group> group;
    bool cutShort;
    std::optional<Cause> want;
    int wantListings;
  };
  const Case cases[] = {
      {"the user's private group", {rootInTheGroup, other}, Group{"root", {}}, false, std::nullopt, 1},
      {"the user's private group, too many accounts to check", {rootInTheGroup, other}, Group{"root", {}}, true,
       Cause::GroupUnchecked, 1},
      {"the user's private group, another account's primary before the bound", {rootInTheGroup, otherInTheGroup},
       Group{"root", {}}, true, Cause::InFolderGroupCanWrite, 1},
      {"the user's private group, another account's primary", {rootInTheGroup, otherInTheGroup}, Group{"root", {}},
       false, Cause::InFolderGroupCanWrite, 1},
      {"the user's primary group, unlisted", {rootInTheGroup, other}, std::nullopt, false, std::nullopt, 1},
      {"the user's primary group, unlisted, another account's primary", {rootInTheGroup, otherInTheGroup},
       std::nullopt, false, Cause::InFolderGroupCanWrite, 1},
      {"the user's primary group, unlisted, too many accounts to check", {rootInTheGroup, other}, std::nullopt, true,
       Cause::GroupUnchecked, 1},
      {"a group of nobody", {root, other}, Group{"staff", {}}, false, std::nullopt, 1},
      {"a group listing another user", {root, other}, Group{"staff", {"root", "other"}}, false,
       Cause::InFolderGroupCanWrite, 0},
      {"the primary group of another user", {root, otherInTheGroup}, Group{"staff", {}}, false,
       Cause::InFolderGroupCanWrite, 1},
      {"a group the system does not know", {root, other}, std::nullopt, false, Cause::InFolderGroupCanWrite, 0},
      {"a group too many accounts to check", {root, other}, Group{"staff", {}}, true, Cause::GroupUnchecked, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeAccountLookup accounts;
    accounts.accountList = c.accounts;
    if (c.group) accounts.groups[kGroup] = *c.group;
    accounts.listingCutShort = c.cutShort;
    const AccountLookup::SystemForTesting fake(accounts);
    EXPECT_EQ(refusalOf(".codex"), c.want);
    EXPECT_EQ(accounts.listings, c.wantListings);
  }
  testing::FakeAccountLookup accounts;
  accounts.accountList = {root, other};
  accounts.groups[kGroup] = Group{"staff", {"other"}};
  const AccountLookup::SystemForTesting fake(accounts);
  auto refused = openFolder(path(".codex"), FinalLink::Follow, IfMissing::Refuse);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().reason(),
            ".codex 是符号链接，指向的文件夹位于其他用户可经由用户组改动的文件夹 " + walkedPath("grp") + " 中");
  accounts.groups[kGroup] = Group{"staff", {}};
  accounts.listingCutShort = true;
  auto unchecked = openFolder(path(".codex"), FinalLink::Follow, IfMissing::Refuse);
  ASSERT_FALSE(unchecked.ok());
  EXPECT_EQ(unchecked.error().reason(), ".codex 是符号链接，无法核实 " + walkedPath("grp") +
                                            " 的用户组中是否有其他用户，可运行 chmod g-w " + walkedPath("grp") +
                                            " 去掉用户组的写入权限");

  // Root's sticky folder (as /tmp) may be above, not directly around the target.
  accounts.listingCutShort = false;
  ASSERT_EQ(::chmod(path("grp").c_str(), 01777), 0);
  EXPECT_EQ(refusalOf(".codex"), Cause::InSharedStickyFolder);
  makeFolder("grp/codex/inner");
  EXPECT_EQ(refusalOf(".codex/inner"), std::nullopt);
}

// An ACL's named entries write whenever the group bits (its mask) allow.
TEST_F(ConnectorFolderTest, AnAclThatLetsAnotherUserOrGroupWriteIsSeen) {
  if (::geteuid() != 0) GTEST_SKIP() << "an ACL naming another user needs root";
  constexpr std::uint16_t kNamedUser = 0x02;
  constexpr std::uint16_t kNamedGroup = 0x08;
  constexpr gid_t kTheirGroup = 4343;
  struct Case {
    const char* name;
    std::uint16_t tag;
    std::uint32_t id;
    std::optional<Cause> want;
  };
  const Case cases[] = {
      {"another user", kNamedUser, kOther, Cause::InFolderOthersCanWrite},
      {"the user", kNamedUser, ::geteuid(), std::nullopt},
      {"a group holding another user", kNamedGroup, kTheirGroup, Cause::InFolderGroupCanWrite},
  };
  // Root's group holds root; 4343 holds another user as well.
  testing::FakeAccountLookup accounts;
  accounts.accountList = {{0, 0, "root"}, {kOther, kOther, "other"}};
  accounts.groups[0] = {"root", {}};
  accounts.groups[kTheirGroup] = {"theirs", {"root", "other"}};
  const AccountLookup::SystemForTesting fake(accounts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = std::string("acl-") + std::to_string(&c - cases);
    makeFolder(folder, 0755);
    makeFolder(folder + "/codex");
    ASSERT_EQ(::chown(path(folder).c_str(), 0, 0), 0);
    // user::rwx, group::r-x, the named entry rwx, mask::rwx, other::r-x,
    // in the order of their tags, as the kernel wants them.
    std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries = {
        {0x01, 7, 0xffffffff}, {0x04, 5, 0xffffffff}, {c.tag, 7, c.id}, {0x10, 7, 0xffffffff}, {0x20, 5, 0xffffffff}};
    std::sort(entries.begin(), entries.end());
    std::string acl;
    const auto add = [&acl](std::uint32_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) acl += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    add(2, 4);
    for (const auto& [tag, perm, id] : entries) {
      add(tag, 2);
      add(perm, 2);
      add(id, 4);
    }
    if (::setxattr(path(folder).c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
      GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
    }
    EXPECT_EQ(refusalOf(folder + "/codex"), c.want);
  }
}

class ConnectorFolderNamespaceTest : public deepseek_dsh_peer::DshPeerTest {
 protected:
  static constexpr uid_t kUser = 54321;
  static constexpr gid_t kGroup = 54321;

  // Account files for the namespaces to see, as the files they replace:
  // the host's, its root's, or a container's own, its root's, `owner`.
  std::vector<std::pair<std::string, std::string>> accountFiles(const std::string& passwd, const std::string& group,
                                                                uid_t owner = 0) {
    write("accounts/passwd", passwd, 0644);
    write("accounts/group", group, 0644);
    for (const char* file : {"accounts/passwd", "accounts/group"}) {
      EXPECT_EQ(::chown(path(file).c_str(), owner, owner), 0) << file;
    }
    write("accounts/nsswitch.conf", "passwd: files\ngroup: files\n", 0644);
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* file : {"passwd", "group", "nsswitch.conf"}) {
      files.emplace_back(std::string("/etc/") + file, path(std::string("accounts/") + file));
    }
    return files;
  }

  // Account files as the host's, shown at /run/host/etc in a toolbox: the
  // folder that holds them, made `owner`'s.
  std::string hostFiles(const std::string& passwd, const std::string& group, uid_t owner = 0) {
    write("host-etc/passwd", passwd, 0644);
    write("host-etc/group", group, 0644);
    EXPECT_EQ(::chown(path("host-etc").c_str(), owner, owner), 0);
    return path("host-etc");
  }

  // Shows the test's "var" at /home, where the system puts homes, to the
  // namespaces that see `files`.
  void homesAtHome(std::vector<std::pair<std::string, std::string>>& files) const {
    files.emplace_back("/home", walkedPath("var"));
  }

  // The user's own folder holds the test's files and, below one of root's
  // ("var", as /var/home), the homes. The dsh wrapper's log and pnpm's
  // store copy are written as the user.
  void giveTheTestsFilesToTheUser() {
    ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(home_.path().c_str(), kUser, kGroup), 0);
    ASSERT_EQ(::mkdir(path("var").c_str(), 0755), 0);
    write("dsh-argv.log", "");
    ASSERT_EQ(::chown(path("dsh-argv.log").c_str(), kUser, kGroup), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path("bridge-store"))) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kGroup), 0);
    }
    ASSERT_EQ(::lchown(path("bridge-store").c_str(), kUser, kGroup), 0);
  }

  // What `work` reports as the user in namespaces nested as `nesting`,
  // which see `accounts` (accountFiles) and, given `host`, the host's files
  // there (hostFiles), mounted or, `hostLinked`, linked.
  static std::string nestedWith(const std::vector<std::pair<std::string, std::string>>& accounts,
                                testing::rootless_namespace::Nesting nesting, const std::function<std::string()>& work,
                                const std::optional<std::string>& host = std::nullopt, bool hostLinked = false,
                                const testing::rootless_namespace::RunFolders& run = {}) {
    return testing::rootless_namespace::runWithFilesReplaced(
               accounts, [&] { return testing::rootless_namespace::runNested(kUser, kGroup, nesting, work).text; },
               host, hostLinked, run)
        .text;
  }

  // What `work` reports as the user in a namespace mapped as `map`, which
  // sees `accounts` (accountFiles).
  static std::string insideWith(const std::vector<std::pair<std::string, std::string>>& accounts,
                                testing::rootless_namespace::Map map, const std::function<std::string()>& work) {
    return testing::rootless_namespace::runWithFilesReplaced(accounts, [&] {
      return testing::rootless_namespace::runInside(kUser, kGroup, map, work).text;
    }).text;
  }

  // A login's environment at home in `home`: $USER and $LOGNAME, as a
  // profile sets them, name nobody in particular.
  static void logIn(const std::string& home, const char* user, const char* logname) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("USER", user, 1);
    ::setenv("LOGNAME", logname, 1);
  }

  // A folder of `owner`'s at `folder`, `mode` whatever the umask.
  static void makeFolderOf(const std::string& folder, mode_t mode, uid_t owner, gid_t group) {
    ASSERT_EQ(::mkdir(folder.c_str(), mode), 0) << folder;
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    ASSERT_EQ(::chown(folder.c_str(), owner, group), 0);
  }

  // As the user logged in (logIn): connects, probes and disconnects every
  // tool; what failed, one line each.
  std::string everyToolConnects() const {
    std::string text;
    const auto check = [&text](const char* what, bool ok, const std::string& why) {
      if (!ok) text += std::string(what) + ": " + why + "\n";
    };
    const auto failure = [](const auto& result) { return result.ok() ? std::string() : result.error().description(); };
    const std::string exe = executable_;
    auto codex = CodexConnectorService::connect(exe);
    check("Codex connect", codex.ok(), failure(codex));
    auto workbuddy = WorkBuddyConnectorService::connect(exe);
    check("WorkBuddy connect", workbuddy.ok(), failure(workbuddy));
    auto antigravity = AntigravityConnectorService::connect(exe);
    check("Antigravity connect", antigravity.ok(), failure(antigravity));
    auto deepseek = DeepSeekHookService::connect(exe);
    check("DeepSeek Harness connect", deepseek.ok(), failure(deepseek));
    check("Codex probe", CodexConnectorService::isConnected(), "not connected");
    check("WorkBuddy probe", WorkBuddyConnectorService::isConnected(), "not connected");
    check("Antigravity probe", AntigravityConnectorService::isConnected(), "not connected");
    check("DeepSeek Harness probe", DeepSeekHookService::isConnected(), "not connected");
    auto codexOff = CodexConnectorService::disconnect();
    check("Codex disconnect", codexOff.ok(), failure(codexOff));
    auto workbuddyOff = WorkBuddyConnectorService::disconnect();
    check("WorkBuddy disconnect", workbuddyOff.ok(), failure(workbuddyOff));
    auto antigravityOff = AntigravityConnectorService::disconnect();
    check("Antigravity disconnect", antigravityOff.ok(), failure(antigravityOff));
    auto deepseekOff = DeepSeekHookService::disconnect();
    check("DeepSeek Harness disconnect", deepseekOff.ok(), failure(deepseekOff));
    check("Codex probe after", !CodexConnectorService::isConnected(), "still connected");
    check("DeepSeek Harness probe after", !DeepSeekHookService::isConnected(), "still connected");
    return text;
  }

  // As the user logged in (logIn): Codex connect is refused, naming
  // `atFault` (with `saying` in the reason), and nothing is written in
  // `untouched` (the home when empty); otherwise what happened.
  std::string codexRefused(const std::string& atFault, const std::string& saying = "",
                           std::string untouched = "") const {
    if (untouched.empty()) untouched = std::getenv("HOME");
    const auto before = everythingIn(untouched);
    auto codex = CodexConnectorService::connect(executable_);
    if (codex.ok()) return std::string("Codex connected where others write");
    const std::string why = codex.error().description();
    if (why.find(saying + atFault) == std::string::npos) return "refused otherwise: " + why;
    return everythingIn(untouched) == before ? std::string() : std::string("written in " + untouched);
  }

  // Every path under `folder`, sorted.
  static std::vector<std::string> everythingIn(const std::string& folder) {
    std::vector<std::string> paths;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      paths.push_back(it->path().string());
    }
    if (error) paths.push_back("unreadable: " + error.message());
    std::sort(paths.begin(), paths.end());
    return paths;
  }
};

// A home of the user's, 0775 in their private group as umask 002 leaves
// it, in a folder of root's such as /var/home, seen from the containers
// users run, where the host's root shows as the overflow uid and, with
// root inside mapped to the user, the user's group as root's: every tool
// connects and disconnects, under `unshare -r` after a Fedora login too,
// whose profile names root in $USER and $LOGNAME. A home whose private
// group another account has as its primary group is refused in every map,
// nothing written in it.
TEST_F(ConnectorFolderNamespaceTest, EveryToolConnectsInAUserNamespaceWhereRootShowsAsTheOverflowUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the home to another user needs root";
  using testing::rootless_namespace::Map;
  constexpr uid_t kShared = 54322;  // another account has this user's private group as its primary group
  giveTheTestsFilesToTheUser();

  const auto namespaces = testing::rootless_namespace::runInside(kUser, kGroup, [] { return std::string(); });
  if (namespaces.refused) GTEST_SKIP() << namespaces.text;
  for (const Map map : {Map::OnlyUser, Map::RootIsUser, Map::KeepId}) {
    SCOPED_TRACE(testing::rootless_namespace::nameOf(map));
    const std::string home = path("var/user-" + std::to_string(static_cast<int>(map)));
    makeFolderOf(home, 0775, kUser, kGroup);
    makeFolderOf(home + "/.codex", 0775, kUser, kGroup);
    // The other user's own folder, as their /var/home would be.
    testing::TempHome sharedTop;
    ASSERT_EQ(::chmod(sharedTop.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(sharedTop.path().c_str(), kShared, kShared), 0);
    const std::string sharedHome = std::filesystem::canonical(sharedTop.path()).string() + "/home";
    makeFolderOf(sharedHome, 0775, kShared, kShared);
    const auto accounts = accountFiles(
        "root:x:0:0::/root:/bin/sh\n"
        "ann:x:54321:54321::" + home + ":/bin/sh\n"
        "erin:x:54322:54322::" + sharedHome + ":/bin/sh\n"
        "mallory:x:4242:54322::/home/mallory:/bin/sh\n",
        "root:x:0:\nann:x:54321:\nerin:x:54322:\n");
    const auto refused = testing::rootless_namespace::runWithFilesReplaced(accounts, [&] {
      return testing::rootless_namespace::runInside(kShared, kShared, map, [&] {
        logIn(sharedHome, "erin", "erin");
        return codexRefused(sharedHome);
      }).text;
    });
    EXPECT_EQ(refused.text, "");
    std::vector<std::pair<const char*, const char*>> logins = {{"ann", "ann"}};
    if (map == Map::RootIsUser) logins.emplace_back("root", "root");
    for (const auto& [user, logname] : logins) {
      SCOPED_TRACE(std::string("USER=") + user + " LOGNAME=" + logname);
      EXPECT_EQ(insideWith(accounts, map, [&] {
                  logIn(home, user, logname);
                  return everyToolConnects();
                }),
                "");
    }
  }
}

// Toolbox and distrobox run rootless podman with --userns=keep-id: the
// container's namespace sits in the one podman made for the user, and maps
// the user's uid and private gid to root of that one. A Fedora image has
// accounts whose primary group is root's (sync, shutdown, halt, operator),
// and Fedora's umask 002 leaves ~/.codex 0775 in the private group: the
// container's own account files speak the ids shown inside, and know
// nothing of the host's groups, which the host's files at /run/host/etc
// tell. The image's files belong to the container's root, an id mapped
// inside: they never speak for the host. Every tool connects where both
// list the user alone in her group; a home whose private group lists
// another account in either is refused, and so is one whose host's files
// are not in view, or are a link or a container account's, or /run or
// /run/host is a container account's or writable by others, saying how to
// make it safe. A namespace made inside (`unshare -r`, `unshare -c`) is
// judged by the host's files all the same, its ids led to theirs.
TEST_F(ConnectorFolderNamespaceTest, EveryToolConnectsInAToolboxContainerWhereTheHostAgrees) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the home to another user needs root";
  using testing::rootless_namespace::Map;
  using testing::rootless_namespace::Nesting;
  giveTheTestsFilesToTheUser();
  // At /home, where the system puts homes: the container's own files say
  // nothing of the folders on the way but for those.
  const std::string home = "/home/ann";
  const std::string fedora =
      "root:x:0:0:root:/root:/bin/bash\n"
      "bin:x:1:1:bin:/bin:/sbin/nologin\n"
      "daemon:x:2:2:daemon:/sbin:/sbin/nologin\n"
      "adm:x:3:4:adm:/var/adm:/sbin/nologin\n"
      "sync:x:5:0:sync:/sbin:/bin/sync\n"
      "shutdown:x:6:0:shutdown:/sbin:/sbin/shutdown\n"
      "halt:x:7:0:halt:/sbin:/sbin/halt\n"
      "operator:x:11:0:operator:/root:/sbin/nologin\n"
      "nobody:x:65534:65534:Kernel Overflow User:/:/sbin/nologin\n"
      "ann:x:54321:54321:ann:" + home + ":/bin/bash\n";
  const std::string groups = "root:x:0:\nbin:x:1:\ndaemon:x:2:\nadm:x:4:\nwheel:x:10:ann\nnobody:x:65534:\n";
  const std::string hostPasswd = "root:x:0:0::/root:/bin/sh\n"
                                 "ann:x:54321:54321::" + home + ":/bin/sh\n"
                                 "mallory:x:4242:4242::/home/mallory:/bin/sh\n";
  makeFolderOf(walkedPath("var/ann"), 0700, kUser, kGroup);
  // What the tools and the user made under umask 002.
  for (const char* folder : {"/.codex", "/.workbuddy", "/.gemini", "/.local", "/.local/share"}) {
    makeFolderOf(walkedPath("var/ann") + folder, 0775, kUser, kGroup);
  }

  const auto namespaces = testing::rootless_namespace::runNested(kUser, kGroup, Nesting::PodmanKeepId,
                                                                [] { return std::string(); });
  if (namespaces.refused) GTEST_SKIP() << namespaces.text;
  const auto login = [&home] { logIn(home, "ann", "ann"); };
  // The image's files belong to the container's root, the first subordinate id.
  const uid_t containerRoot = testing::rootless_namespace::kSubordinate;
  // Inside the container, or in a namespace made there as `unshare` makes it.
  enum class Inside { Container, UnshareR, UnshareC };
  // How the host's files show at /run/host/etc.
  enum class Shown { Mounted, Linked, OfAContainerAccount };
  // The container's operator, 11 inside, is the eleventh subordinate id.
  const uid_t containerOperator = containerRoot + 11;
  struct Case {
    const char* name;
    Inside inside;
    const char* containerMembers;           // of her private group
    std::optional<std::string> hostGroups;  // none: not in view
    Shown shown;
    const char* saying;  // before the folder's name; none: every tool connects
    testing::rootless_namespace::RunFolders run = {};
  };
  const std::string hostAlone = "root:x:0:\nann:x:54321:\nmallory:x:4242:\n";
  const std::string hostListing = "root:x:0:\nann:x:54321:mallory\nmallory:x:4242:\n";
  const char* const groupSaying = "经由用户组改动的文件夹 ";
  const char* const unchecked = "可运行 chmod g-w ";
  const Case cases[] = {
      {"the host agreeing", Inside::Container, "", hostAlone, Shown::Mounted, nullptr},
      {"the host's group listing another", Inside::Container, "", hostListing, Shown::Mounted, groupSaying},
      {"the container's group listing another", Inside::Container, "operator", hostAlone, Shown::Mounted,
       groupSaying},
      {"the host's files not in view", Inside::Container, "", std::nullopt, Shown::Mounted, unchecked},
      {"unshare -r inside, the host agreeing", Inside::UnshareR, "", hostAlone, Shown::Mounted, nullptr},
      {"unshare -r inside, the host's group listing another", Inside::UnshareR, "", hostListing, Shown::Mounted,
       groupSaying},
      {"unshare -c inside, the host agreeing", Inside::UnshareC, "", hostAlone, Shown::Mounted, nullptr},
      {"unshare -c inside, the host's group listing another", Inside::UnshareC, "", hostListing, Shown::Mounted,
       groupSaying},
      {"the host's files a link", Inside::Container, "", hostAlone, Shown::Linked, unchecked},
      {"the host's files a container account's", Inside::Container, "", hostAlone, Shown::OfAContainerAccount,
       unchecked},
      {"/run a container account's", Inside::Container, "", hostAlone, Shown::Mounted, unchecked,
       {.runOwner = containerOperator}},
      {"/run/host a container account's", Inside::Container, "", hostAlone, Shown::Mounted, unchecked,
       {.hostOwner = containerOperator}},
      {"/run writable by its group", Inside::Container, "", hostAlone, Shown::Mounted, unchecked, {.runMode = 0775}},
      {"/run/host writable by all", Inside::Container, "", hostAlone, Shown::Mounted, unchecked, {.hostMode = 0777}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto accounts = accountFiles(fedora, groups + "ann:x:54321:" + c.containerMembers + "\n", containerRoot);
    homesAtHome(accounts);
    std::optional<std::string> host;
    const uid_t hostFilesOwner = c.shown == Shown::OfAContainerAccount ? containerOperator : 0;
    if (c.hostGroups) host = hostFiles(hostPasswd, *c.hostGroups, hostFilesOwner);
    const auto judged = [&] {
      login();
      return c.saying == nullptr ? everyToolConnects() : codexRefused(home + "/.local", c.saying);
    };
    const auto inside = [&] {
      if (c.inside == Inside::Container) return judged();
      const auto map = c.inside == Inside::UnshareR ? Map::RootIsUser : Map::OnlyUser;
      const auto outcome = testing::rootless_namespace::runUnshared(map, judged);
      return outcome.refused ? "refused: " + outcome.text : outcome.text;
    };
    EXPECT_EQ(nestedWith(accounts, Nesting::PodmanKeepId, inside, host, c.shown == Shown::Linked, c.run), "");
  }
}

// Under `unshare -r` the user's home shows as uid 0 and root's /root as
// the overflow uid: the account files speak the host's ids, whatever
// $USER and $LOGNAME say. Under `unshare -r unshare -r` the user is root
// of a namespace whose parent's ids are not the host's either, and nothing
// inside can translate them. A 0775 home in a private group listing
// another account is refused in both, naming it, and nothing is written;
// an ordinary 0755 home connects every tool.
TEST_F(ConnectorFolderNamespaceTest, NoNameInTheEnvironmentSaysWhoseIdsTheAccountFilesSpeak) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the home to another user needs root";
  using testing::rootless_namespace::Map;
  using testing::rootless_namespace::Nesting;
  giveTheTestsFilesToTheUser();
  // At /home, as the system puts homes: under `unshare -r unshare -r` the
  // files in /etc are not proven the host's, and say nothing of any other
  // folder on the way.
  const std::string open = "/home/open";
  const std::string ordinary = "/home/ordinary";
  auto accounts = accountFiles(
      "root:x:0:0::/root:/bin/sh\n"
      "ann:x:54321:54321::" + ordinary + ":/bin/sh\n"
      "bob:x:4242:4242::/home/bob:/bin/sh\n",
      "root:x:0:\nann:x:54321:bob\nbob:x:4242:\n");
  homesAtHome(accounts);
  makeFolderOf(walkedPath("var/open"), 0775, kUser, kGroup);
  makeFolderOf(walkedPath("var/ordinary"), 0755, kUser, kGroup);
  makeFolderOf(walkedPath("var/ordinary/work"), 0775, kUser, kGroup);

  const auto namespaces = testing::rootless_namespace::runNested(kUser, kGroup, Nesting::RootIsUserTwice,
                                                                [] { return std::string(); });
  if (namespaces.refused) GTEST_SKIP() << namespaces.text;
  struct Case {
    bool twice;
    std::string home;
    const char* user;
    const char* logname;
    const char* saying;  // before the home's name
  };
  const Case cases[] = {
      {true, open, "ann", "ann", "无法核实 "},
      {true, open, "root", "ann", "无法核实 "},
      {true, open, "ann", "root", "无法核实 "},
      {false, ordinary + "/work", "root", "ann", "经由用户组改动的文件夹 "},
      {false, ordinary + "/work", "ann", "root", "经由用户组改动的文件夹 "},
  };
  for (const auto& c : cases) {
    const std::string& home = c.home;
    SCOPED_TRACE(std::string(c.twice ? "unshare -r twice" : "unshare -r") + ", HOME=" + home + " USER=" + c.user +
                 " LOGNAME=" + c.logname);
    const auto refused = [&] {
      logIn(home, c.user, c.logname);
      return codexRefused(home, c.saying);
    };
    EXPECT_EQ(c.twice ? nestedWith(accounts, Nesting::RootIsUserTwice, refused)
                      : insideWith(accounts, Map::RootIsUser, refused),
              "");
  }
  EXPECT_EQ(nestedWith(accounts, Nesting::RootIsUserTwice,
                       [&] {
                         logIn(ordinary, "ann", "ann");
                         return everyToolConnects();
                       }),
            "");
  // A namespace in a namespace maps its parent's root, and so never takes
  // /etc for the host's: a home the files put below another folder of
  // root's than the system's own, here the test's temporary folder, is
  // refused as one whose owner cannot be told.
  const std::string elsewhere = walkedPath("var/elsewhere");
  makeFolderOf(elsewhere, 0755, kUser, kGroup);
  const std::string above = std::filesystem::path(walkedPath("")).parent_path().string();
  EXPECT_EQ(nestedWith(accountFiles("root:x:0:0::/root:/bin/sh\nann:x:54321:54321::" + elsewhere + ":/bin/sh\n",
                                    "root:x:0:\nann:x:54321:\n"),
                       Nesting::RootIsUserTwice,
                       [&] {
                         logIn(elsewhere, "ann", "ann");
                         return codexRefused(above, "无法核实 ");
                       }),
            "");
}

// Inside a user namespace another account's folders show as the overflow
// uid, as root's do, and only those on the way to the home and runtime
// folder the account files give the user count as root's: a link from the
// user's home into another account's 0755 folder (to a folder of the
// user's own there), $HOME set inside that folder, or a link there with
// $XDG_RUNTIME_DIR beside its target, is refused in every map as one whose
// owner cannot be told, and nothing is written there.
TEST_F(ConnectorFolderNamespaceTest, AnotherAccountsFolderIsRefusedInAUserNamespaceWhateverTheEnvironmentSays) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the home to another user needs root";
  using testing::rootless_namespace::Map;
  giveTheTestsFilesToTheUser();
  const std::string theirs = walkedPath("var/mallory");
  makeFolderOf(theirs, 0755, kOther, kOther);
  makeFolderOf(theirs + "/pub", 0755, kOther, kOther);

  const auto namespaces = testing::rootless_namespace::runInside(kUser, kGroup, [] { return std::string(); });
  if (namespaces.refused) GTEST_SKIP() << namespaces.text;
  enum class Way { LinkFromHome, HomeInTheirs, RuntimeFolderInTheirs };
  for (const Map map : {Map::OnlyUser, Map::RootIsUser, Map::KeepId}) {
    for (const Way way : {Way::LinkFromHome, Way::HomeInTheirs, Way::RuntimeFolderInTheirs}) {
      const std::string name = "ann-" + std::to_string(static_cast<int>(map)) + std::to_string(static_cast<int>(way));
      SCOPED_TRACE(std::string(testing::rootless_namespace::nameOf(map)) + ", " + name);
      // Her home as the account files give it; the folder of hers in theirs.
      const std::string home = walkedPath("var") + "/" + name;
      const std::string inTheirs = theirs + "/pub/" + name;
      makeFolderOf(home, 0755, kUser, kGroup);
      makeFolderOf(inTheirs, 0700, kUser, kGroup);
      if (way != Way::HomeInTheirs) {
        const std::string target = way == Way::LinkFromHome ? inTheirs : inTheirs + "/codex";
        if (way == Way::RuntimeFolderInTheirs) makeFolderOf(target, 0700, kUser, kGroup);
        ASSERT_EQ(::symlink(target.c_str(), (home + "/.codex").c_str()), 0);
        ASSERT_EQ(::lchown((home + "/.codex").c_str(), kUser, kGroup), 0);
      }
      const auto accounts = accountFiles("root:x:0:0::/root:/bin/sh\nann:x:54321:54321::" + home +
                                             ":/bin/sh\nmallory:x:4242:4242::" + theirs + ":/bin/sh\n",
                                         "root:x:0:\nann:x:54321:\nmallory:x:4242:\n");
      EXPECT_EQ(insideWith(accounts, map, [&] {
                  logIn(way == Way::HomeInTheirs ? inTheirs : home, "ann", "ann");
                  if (way == Way::RuntimeFolderInTheirs) ::setenv("XDG_RUNTIME_DIR", inTheirs.c_str(), 1);
                  const std::string saying = way == Way::HomeInTheirs ? "无法核实 " : ".codex 是符号链接，无法核实 ";
                  return codexRefused(theirs, saying, inTheirs);
                }),
                "");
    }
  }
}

// A gid named twice in /etc/group: getgrgid gives the first entry, but the
// system gives the group to the names every entry lists, and another
// account listed in the second may write the user's 0775 home. Refused,
// nothing written; with no such entry every tool connects.
TEST_F(ConnectorFolderNamespaceTest, AGroupListingAnotherAccountInASecondEntryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the home to another user needs root";
  giveTheTestsFilesToTheUser();
  const std::string home = walkedPath("var/ann");
  makeFolderOf(home, 0775, kUser, kGroup);
  const std::string passwd = "root:x:0:0::/root:/bin/sh\nann:x:54321:54321::" + home +
                             ":/bin/sh\nmallory:x:4242:4242::/home/mallory:/bin/sh\n";
  const std::string groups = "root:x:0:\nann:x:54321:\nmallory:x:4242:\n";
  // As the user, outside any user namespace.
  const auto asTheUser = [&](const std::string& group, const std::function<std::string()>& work) {
    return testing::rootless_namespace::runWithFilesReplaced(accountFiles(passwd, group), [&] {
             if (::setgroups(0, nullptr) != 0 || ::setresgid(kGroup, kGroup, kGroup) != 0 ||
                 ::setresuid(kUser, kUser, kUser) != 0) {
               return std::string("setresuid: ") + std::strerror(errno);
             }
             logIn(home, "ann", "ann");
             return work();
           });
  };
  const auto alone = asTheUser(groups, [&] { return everyToolConnects(); });
  if (alone.refused) GTEST_SKIP() << alone.text;
  EXPECT_EQ(alone.text, "");
  EXPECT_EQ(
      asTheUser(groups + "ann:x:54321:mallory\n", [&] { return codexRefused(home, "经由用户组改动的文件夹 "); }).text,
      "");
}

// Where the host's files are in view they decide, whatever the container's
// own files say, with the ids shown led through the map to the host's: a
// map keeping the user's ids over a container's own files (podman
// --uidmap, LXD's raw.idmap "both"), and rootless podman's own map, where
// root inside is the user and the container's /root is theirs. A 0775 home
// in a group the host's files list another account in is refused, nothing
// written; with the user alone in it every tool connects.
TEST_F(ConnectorFolderNamespaceTest, TheHostsFilesDecideOverAContainersOwnFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the home to another user needs root";
  using testing::rootless_namespace::Map;
  giveTheTestsFilesToTheUser();
  const std::string home = walkedPath("var/ann");
  makeFolderOf(home, 0775, kUser, kGroup);
  makeFolderOf(path("container-root"), 0700, kUser, kGroup);
  const std::string hostPasswd = "root:x:0:0::/root:/bin/sh\nann:x:54321:54321::" + home +
                                 ":/bin/sh\nmallory:x:4242:4242::/home/mallory:/bin/sh\n";

  const auto namespaces = testing::rootless_namespace::runInside(kUser, kGroup, [] { return std::string(); });
  if (namespaces.refused) GTEST_SKIP() << namespaces.text;
  struct Case {
    const char* name;
    Map map;
    bool hostListsAnother;
  };
  const Case cases[] = {
      {"the user's ids kept, the host agreeing", Map::KeepId, false},
      {"the user's ids kept, the host's group listing another", Map::KeepId, true},
      {"root inside the user, the host agreeing", Map::Rootless, false},
      {"root inside the user, the host's group listing another", Map::Rootless, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The image's files, its root's: the first subordinate id under keep-id,
    // the user under rootless podman's map, whose /root is the user's too.
    const bool rootless = c.map == Map::Rootless;
    auto accounts = rootless ? accountFiles("root:x:0:0:root:/root:/bin/sh\n"
                                            "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n",
                                            "root:x:0:\nnogroup:x:65534:\n", kUser)
                             : accountFiles("root:x:0:0:root:/root:/bin/sh\nann:x:54321:54321::" + home + ":/bin/sh\n",
                                            "root:x:0:\nann:x:54321:\n", testing::rootless_namespace::kSubordinate);
    if (rootless) accounts.emplace_back("/root", path("container-root"));
    const std::string host =
        hostFiles(hostPasswd, std::string("root:x:0:\nann:x:54321:") + (c.hostListsAnother ? "mallory" : "") +
                                  "\nmallory:x:4242:\n");
    const auto outcome = testing::rootless_namespace::runWithFilesReplaced(
        accounts,
        [&] {
          return testing::rootless_namespace::runInside(kUser, kGroup, c.map, [&] {
                   logIn(home, rootless ? "root" : "ann", rootless ? "root" : "ann");
                   return c.hostListsAnother ? codexRefused(home, "经由用户组改动的文件夹 ") : everyToolConnects();
                 })
              .text;
        },
        host);
    EXPECT_EQ(outcome.text, "");
  }
}

// A container's or sandbox's own account files are written by whoever made
// it: they may say where below /home the home is, not that another folder
// shown as the overflow uid is root's. A home they put in another
// account's folder (/home/mallory/pub/ann, hers in mallory's 0755 folders,
// as podman writes a keep-id container's workdir into its passwd) is
// refused as it is outside a namespace, naming the folder, in bwrap over a
// passwd of the user's, a flat or nested keep-id container and `unshare -r`
// inside one; where the host's files are in view, the refusal names the
// home they give, blaming nobody. /home/ann connects every tool in each.
TEST_F(ConnectorFolderNamespaceTest, AHomeAContainersOwnFilesPutInAnotherAccountsFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the home to another user needs root";
  using testing::rootless_namespace::Map;
  using testing::rootless_namespace::Nesting;
  giveTheTestsFilesToTheUser();
  makeFolderOf(walkedPath("var/mallory"), 0755, kOther, kOther);
  makeFolderOf(walkedPath("var/mallory/pub"), 0755, kOther, kOther);
  makeFolderOf(walkedPath("var/mallory/pub/ann"), 0755, kUser, kGroup);
  makeFolderOf(walkedPath("var/ann"), 0755, kUser, kGroup);
  const std::string inTheirs = "/home/mallory/pub/ann";
  const std::string own = "/home/ann";

  const auto namespaces = testing::rootless_namespace::runNested(kUser, kGroup, Nesting::PodmanKeepId,
                                                                [] { return std::string(); });
  if (namespaces.refused) GTEST_SKIP() << namespaces.text;
  enum class Shape { Bwrap, KeepId, KeepIdUnshareR, Nested, NestedUnshareR, NestedHostInView };
  const std::pair<Shape, const char*> shapes[] = {
      {Shape::Bwrap, "bwrap over a passwd of the user's"},
      {Shape::KeepId, "a flat keep-id container"},
      {Shape::KeepIdUnshareR, "unshare -r in a flat keep-id container"},
      {Shape::Nested, "podman keep-id"},
      {Shape::NestedUnshareR, "unshare -r in podman keep-id"},
      {Shape::NestedHostInView, "podman keep-id, the host's files in view"},
  };
  const std::string hostPasswd = "root:x:0:0::/root:/bin/sh\nann:x:54321:54321::" + own +
                                 ":/bin/sh\nmallory:x:4242:4242::/home/mallory:/bin/sh\n";
  const std::string groups = "root:x:0:\nann:x:54321:\nmallory:x:4242:\n";
  for (const auto& [shape, name] : shapes) {
    for (const std::string& home : {inTheirs, own}) {
      SCOPED_TRACE(std::string(name) + ", the home " + home);
      // The container's own files, its root's (the first subordinate id),
      // or under bwrap the user's.
      auto accounts = accountFiles("root:x:0:0::/root:/bin/sh\nann:x:54321:54321::" + home +
                                       ":/bin/sh\nmallory:x:4242:4242::/home/mallory:/bin/sh\n",
                                   groups, shape == Shape::Bwrap ? kUser : testing::rootless_namespace::kSubordinate);
      homesAtHome(accounts);
      const std::optional<std::string> host =
          shape == Shape::NestedHostInView ? std::optional<std::string>(hostFiles(hostPasswd, groups)) : std::nullopt;
      const auto judged = [&] {
        logIn(home, "ann", "ann");
        if (home == own) return everyToolConnects();
        std::string text = codexRefused("/home/mallory", "无法核实 ");
        auto codex = CodexConnectorService::connect(executable_);
        const std::string detail = codex.ok() ? std::string() : codex.error().detail();
        if (detail.find("其他用户") != std::string::npos || detail.find("redirect") != std::string::npos) {
          text += "blames others: " + detail + "\n";
        }
        const bool advised = detail.find("可将 HOME 设为账户文件中的主目录 " + own) != std::string::npos;
        if (advised != (shape == Shape::NestedHostInView)) text += "advised otherwise: " + detail + "\n";
        return text;
      };
      const auto unshared = [&] {
        const auto outcome = testing::rootless_namespace::runUnshared(Map::RootIsUser, judged);
        return outcome.refused ? "refused: " + outcome.text : outcome.text;
      };
      std::string got;
      switch (shape) {
        case Shape::Bwrap: got = insideWith(accounts, Map::OnlyUser, judged); break;
        case Shape::KeepId: got = insideWith(accounts, Map::KeepId, judged); break;
        case Shape::KeepIdUnshareR: got = insideWith(accounts, Map::KeepId, unshared); break;
        case Shape::Nested:
        case Shape::NestedHostInView: got = nestedWith(accounts, Nesting::PodmanKeepId, judged, host); break;
        case Shape::NestedUnshareR: got = nestedWith(accounts, Nesting::PodmanKeepId, unshared); break;
      }
      EXPECT_EQ(got, "");
    }
  }
}

// A container's own /etc is its root's: a mapped id inside the container,
// the overflow uid in a namespace made inside it, as the host's root's
// shows under `unshare -r`. There nothing but a container's mark or the
// namespace's nesting tells them apart: with either, a 0775 home in the
// user's private group, which a container's files list her alone in, is
// refused as unchecked (with the host's files not in view), saying how to
// make it safe; with neither, as over the host's files, every tool
// connects.
TEST_F(ConnectorFolderNamespaceTest, AContainersOwnFilesNeverSpeakForTheHostInANamespaceMadeInside) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the home to another user needs root";
  using testing::rootless_namespace::Map;
  using testing::rootless_namespace::Nesting;
  giveTheTestsFilesToTheUser();
  makeFolderOf(walkedPath("var/ann"), 0775, kUser, kGroup);
  const std::string home = "/home/ann";
  const auto namespaces = testing::rootless_namespace::runNested(kUser, kGroup, Nesting::PodmanKeepId,
                                                                [] { return std::string(); });
  if (namespaces.refused) GTEST_SKIP() << namespaces.text;
  enum class Mark { None, ContainerEnv, DockerEnv, SystemdContainer, Variable };
  struct Case {
    const char* name;
    bool nested;  // `unshare -r` in podman keep-id over the container's files; else over root's, flat
    Mark mark;
    bool connects;
  };
  const Case cases[] = {
      {"unshare -r, nothing saying a container's", false, Mark::None, true},
      {"unshare -r, /run/.containerenv", false, Mark::ContainerEnv, false},
      {"unshare -r, /.dockerenv", false, Mark::DockerEnv, false},
      {"unshare -r, /run/systemd/container", false, Mark::SystemdContainer, false},
      {"unshare -r, $container", false, Mark::Variable, false},
      {"unshare -r in podman keep-id", true, Mark::None, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto accounts = accountFiles("root:x:0:0::/root:/bin/sh\nann:x:54321:54321::" + home + ":/bin/sh\n",
                                 "root:x:0:\nann:x:54321:\n",
                                 c.nested ? testing::rootless_namespace::kSubordinate : 0);
    homesAtHome(accounts);
    const auto judged = [&] {
      logIn(home, "ann", "ann");
      return c.connects ? everyToolConnects() : codexRefused(home, "可运行 chmod g-w ");
    };
    const auto outcome = testing::rootless_namespace::runWithFilesReplaced(accounts, [&] {
      const char* mark = c.mark == Mark::ContainerEnv       ? "/run/.containerenv"
                         : c.mark == Mark::SystemdContainer ? "/run/systemd/container"
                         : c.mark == Mark::DockerEnv        ? "/.dockerenv"
                                                            : nullptr;
      // /.dockerenv may be made only where the fixture made "/" its own.
      if (c.mark == Mark::DockerEnv) {
        struct statfs top{};
        if (::statfs("/", &top) != 0 || top.f_type != TMPFS_MAGIC) return std::string("skip: / is the machine's");
      }
      if (c.mark == Mark::SystemdContainer) ::mkdir("/run/systemd", 0755);
      if (mark != nullptr) std::ofstream(mark) << "podman\n";
      if (c.mark == Mark::Variable) ::setenv("container", "podman", 1);
      if (c.nested) {
        return testing::rootless_namespace::runNested(kUser, kGroup, Nesting::PodmanKeepId, [&] {
                 const auto inside = testing::rootless_namespace::runUnshared(Map::RootIsUser, judged);
                 return inside.refused ? "refused: " + inside.text : inside.text;
               })
            .text;
      }
      return testing::rootless_namespace::runInside(kUser, kGroup, Map::RootIsUser, judged).text;
    });
    if (outcome.text.rfind("skip:", 0) == 0) continue;
    EXPECT_EQ(outcome.text, "");
  }
}

// Once open, the folder is the one written, whatever is put at its path.
TEST_F(ConnectorFolderTest, EveryWriteGoesToTheFolderOpenedEvenAfterItsPathIsSwapped) {
  makeFolder("conf");
  write("conf/settings.json", "{}");
  auto opened = openFolder(path("conf"), FinalLink::Follow, IfMissing::Refuse);
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(::rename(path("conf").c_str(), path("moved").c_str()), 0);
  makeFolder("conf");

  const ConnectorFolder& folder = *opened;
  auto backup = folder.backupOf("settings.json", "{}", 0600);
  ASSERT_TRUE(backup.ok());
  auto replaced = folder.replaceIfUnchanged("settings.json", "{\"a\":1}", 0600, "{}");
  ASSERT_TRUE(replaced.ok()) << replaced.error().detail;
  EXPECT_EQ(*replaced, ConnectorFiles::Replacement::Written);
  ASSERT_TRUE(folder.writeAtomically("plugin.json", "{}", 0600).ok());
  ASSERT_TRUE(folder.remove(*backup).ok());
  EXPECT_EQ(folder.read("settings.json")->bytes, "{\"a\":1}");
  EXPECT_EQ(folderNames(path("moved")), (std::vector<std::string>{"plugin.json", "settings.json"}));
  EXPECT_TRUE(folderNames(path("conf")).empty());
}

class ConnectorFolderReplaceTest : public connector_test_home::ConnectorTestHome {
 protected:
  ConnectorFolder conf() const {
    auto opened = openFolder(path("conf"), FinalLink::Follow, IfMissing::Create);
    EXPECT_TRUE(opened.ok());
    return std::move(opened).value();
  }
};

TEST_F(ConnectorFolderReplaceTest, ATemporaryLeftByAKilledWriteIsRemovedByTheNextWrite) {
  write("conf/settings.json", "{}");
  write("conf/.settings.json.velmoran-tmp-killed", "{\"half\":");
  write("conf/.settings.json.velmoran-tmp-running", "{}");
  write("conf/.settings.json.tmp-somebody-else", "{}");
  // The killed write's temporary is an hour old; the running one is new.
  const timespec anHourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("conf/.settings.json.velmoran-tmp-killed").c_str(), anHourAgo, 0), 0);

  auto replaced = conf().replaceIfUnchanged("settings.json", "{\"a\":1}", 0600, "{}");
  ASSERT_TRUE(replaced.ok()) << replaced.error().detail;
  EXPECT_EQ(*replaced, ConnectorFiles::Replacement::Written);
  EXPECT_EQ(read(path("conf/settings.json")), "{\"a\":1}");
  EXPECT_EQ(folderNames(path("conf")), (std::vector<std::string>{".settings.json.tmp-somebody-else",
                                                                  ".settings.json.velmoran-tmp-running",
                                                                  "settings.json"}));
}

TEST_F(ConnectorFolderReplaceTest, AFileThatIsNoLongerTheOneReadIsNotReplaced) {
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
    const std::string name = std::string(c.name) + ".json";
    const std::string file = path("conf/" + name);
    if (c.before) write("conf/" + name, *c.before);
    std::optional<std::string> meanwhile;
    {
      const ConnectorFiles::ReplaceWindowForTesting window([&](const std::string& at) {
        c.meanwhile(at);
        meanwhile = read(at);
      });
      auto replaced = conf().replaceIfUnchanged(name, "\"ours\"", 0600, c.before);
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
