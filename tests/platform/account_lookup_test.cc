#include "platform/account_lookup.h"

#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_account_lookup.h"
#include "support/rootless_namespace.h"
#include "support/temp_home.h"

namespace velmoran {
namespace {

using Holding = AccountLookup::Holding;
using Account = AccountLookup::Account;
using Group = AccountLookup::Group;

constexpr uid_t kUser = 1000;
constexpr uid_t kOther = 1001;

// A gid the group database does not hold.
gid_t freeGroup() {
  for (gid_t gid = 4343;; ++gid) {
    if (::getgrgid(gid) == nullptr) return gid;
  }
}

// Debian's accounts: root's group holds root alone, daemon's holds daemon.
TEST(AccountLookupTest, TheSystemLookupFindsListedMembersAndPrimaryGroups) {
  AccountLookup::Operation accounts;
  EXPECT_EQ(accounts.holding(0, 0), Holding::OnlyUser);
  const auto rootGroup = AccountLookup::system().group(0);
  ASSERT_TRUE(rootGroup.ok() && rootGroup->has_value());
  EXPECT_EQ((*rootGroup)->name, "root");
  const gid_t unknown = freeGroup();
  const auto none = AccountLookup::system().group(unknown);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // A group nobody can name is nobody's own, unless it is the process's own.
  if (::getegid() != unknown) {
    EXPECT_EQ(accounts.holding(unknown, 0), Holding::Others);
  }
  if (::getpwuid(1) == nullptr || ::getpwuid(1)->pw_gid != 1) GTEST_SKIP() << "no daemon account in group 1";
  EXPECT_EQ(accounts.holding(1, 0), Holding::Others);
  EXPECT_EQ(accounts.holding(1, 1), Holding::OnlyUser);
}

// Accounts holding a group only as their primary group are in no member
// list, the user's private group's included: one listing finds them, and
// the accounts a listing cut short at its bound read are looked through
// all the same, but show no more than that. Only where a whole listing
// leaves the user out, as a directory service that does not enumerate
// does, is a private group taken as the user's by the convention that
// made it. Accounts that give no answer for the user or a listed name
// leave the group unchecked.
TEST(AccountLookupTest, WhoHoldsAGroupIsLearnedWithAtMostOneListing) {
  enum class Listing { Whole, CutShort, Fails, LeavesTheUserOut };
  struct Case {
    const char* name;
    std::vector<Account> accounts;
    std::optional<Group> group;  // of gid 50
    Listing listing;
    Holding want;
    int wantListings;
  };
  const Case cases[] = {
      {"the user's private group", {{kUser, 50, "ann"}, {kOther, 60, "bob"}}, Group{"ann", {}}, Listing::Whole,
       Holding::OnlyUser, 1},
      {"the user's private group, another account's primary", {{kUser, 50, "erin"}, {kOther, 50, "mallory"}},
       Group{"erin", {}}, Listing::Whole, Holding::Others, 1},
      {"the user's private group, too many accounts to list", {{kUser, 50, "ann"}}, Group{"ann", {}},
       Listing::CutShort, Holding::Unchecked, 1},
      {"the user's private group listing the user, too many accounts", {{kUser, 50, "ann"}}, Group{"ann", {"ann"}},
       Listing::CutShort, Holding::Unchecked, 1},
      {"the user's private group, another account's primary read before the bound",
       {{kUser, 50, "ann"}, {kOther, 50, "mallory"}}, Group{"ann", {}}, Listing::CutShort, Holding::Others, 1},
      {"a shared group, another account's primary read before the bound", {{kUser, 40, "ann"}, {kOther, 50, "bob"}},
       Group{"staff", {}}, Listing::CutShort, Holding::Others, 1},
      {"the user's private group, the listing failing", {{kUser, 50, "ann"}}, Group{"ann", {}}, Listing::Fails,
       Holding::Unchecked, 1},
      {"the user's primary group without an entry", {{kUser, 50, "ann"}}, std::nullopt, Listing::Whole,
       Holding::OnlyUser, 1},
      {"a primary group without an entry shared with another account", {{kUser, 50, "frank"}, {kOther, 50, "trent"}},
       std::nullopt, Listing::Whole, Holding::Others, 1},
      {"the user's primary group without an entry, too many accounts", {{kUser, 50, "ann"}}, std::nullopt,
       Listing::CutShort, Holding::Unchecked, 1},
      {"a primary group named otherwise", {{kUser, 50, "ann"}, {kOther, 50, "bob"}}, Group{"staff", {}},
       Listing::Whole, Holding::Others, 1},
      {"a primary group named otherwise, too many accounts", {{kUser, 50, "ann"}}, Group{"staff", {}},
       Listing::CutShort, Holding::Unchecked, 1},
      {"a private group listing another user", {{kUser, 50, "ann"}, {kOther, 60, "bob"}}, Group{"ann", {"bob"}},
       Listing::Whole, Holding::Others, 0},
      {"a shared group of nobody else", {{kUser, 40, "ann"}, {kOther, 60, "bob"}}, Group{"staff", {}},
       Listing::Whole, Holding::OnlyUser, 1},
      {"a shared group another user has as primary", {{kUser, 40, "ann"}, {kOther, 50, "bob"}}, Group{"staff", {}},
       Listing::Whole, Holding::Others, 1},
      {"a listing cut short", {{kUser, 40, "ann"}}, Group{"staff", {}}, Listing::CutShort, Holding::Unchecked, 1},
      {"a group nobody knows", {{kUser, 40, "ann"}}, std::nullopt, Listing::Whole, Holding::Others, 0},
      {"a user the accounts give no answer for", {{kOther, 60, "bob"}}, Group{"ann", {}}, Listing::Whole,
       Holding::Unchecked, 0},
      {"a listed name the accounts give no answer for", {{kUser, 50, "ann"}}, Group{"ann", {"ann", "ghost"}},
       Listing::Whole, Holding::Unchecked, 0},
      {"the user's private group, the listing leaving the user out", {{kUser, 50, "ann"}}, Group{"ann", {}},
       Listing::LeavesTheUserOut, Holding::OnlyUser, 1},
      {"a shared group, the listing leaving the user out", {{kUser, 40, "ann"}}, Group{"staff", {}},
       Listing::LeavesTheUserOut, Holding::Unchecked, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeAccountLookup lookup;
    (c.listing == Listing::LeavesTheUserOut ? lookup.unlistedAccounts : lookup.accountList) = c.accounts;
    if (c.group) lookup.groups[50] = *c.group;
    lookup.listingCutShort = c.listing == Listing::CutShort;
    lookup.listingFails = c.listing == Listing::Fails;
    AccountLookup::Operation accounts(lookup);
    // Asked again, the answers stand.
    EXPECT_EQ(accounts.holding(50, kUser), c.want);
    EXPECT_EQ(accounts.holding(50, kUser), c.want);
    EXPECT_EQ(lookup.listings, c.wantListings);
  }
}

// A container started with a bare gid (`--user ann:4321`) runs the user in
// a group no entry names: the process's own group is the user's as their
// primary group would be, unless another account has it as its primary
// group.
TEST(AccountLookupTest, TheProcesssOwnGroupWithoutAnEntryIsTheUsers) {
  // The user's home, which shows whose ids the accounts speak.
  testing::TempHome home;
  const auto judge = [&home] {
    const uid_t user = ::geteuid();
    const gid_t own = ::getegid();
    const gid_t primary = own + 1;
    struct Case {
      const char* name;
      std::vector<Account> accounts;
      gid_t group;
      Holding want;
    };
    const Case cases[] = {
        {"the process's own group", {{user, primary, "ann"}}, own, Holding::OnlyUser},
        {"the process's own group, another account's primary", {{user, primary, "ann"}, {kOther, own, "bob"}}, own,
         Holding::Others},
    };
    std::string text;
    for (const auto& c : cases) {
      testing::FakeAccountLookup lookup;
      lookup.accountList = c.accounts;
      lookup.homeFolders[user] = home.path();
      lookup.groups.erase(c.group);
      // The account files in /etc are the host's root's.
      const auto maps = AccountLookup::IdMaps::ofThisProcess();
      AccountLookup::Operation accounts(lookup, maps, AccountLookup::Self{user, own},
                                        {.etcOwner = maps.unmappedUid().value_or(0)});
      if (const Holding got = accounts.holding(c.group, user); got != c.want) {
        text += std::string(c.name) + ": holding " + std::to_string(static_cast<int>(got)) + "\n";
      }
    }
    return text;
  };
  // Root's own group is root's, whose entry every group database has.
  if (::getegid() != 0) {
    EXPECT_EQ(judge(), "");
    return;
  }
  ASSERT_EQ(::chown(home.path().c_str(), 54321, 54321), 0);
  const auto outcome = testing::rootless_namespace::runInside(54321, 54321, judge);
  if (outcome.refused) GTEST_SKIP() << outcome.text;
  EXPECT_EQ(outcome.text, "");
}

// Whether root holds `gid` as `want` says where the account files are
// `passwd` and `group` and nsswitch.conf names `services`, asked in a mount
// namespace of root's own; what it held otherwise.
testing::rootless_namespace::Outcome rootHolds(gid_t gid, Holding want, const std::string& passwd,
                                               const std::string& group, const std::string& services) {
  testing::TempHome files;
  std::vector<std::pair<std::string, std::string>> replaced;
  for (const auto& [file, text] : {std::pair{"passwd", passwd}, {"group", group}, {"nsswitch.conf", services}}) {
    const std::string path = files.path() + "/" + file;
    std::ofstream(path) << text;
    replaced.emplace_back(std::string("/etc/") + file, path);
  }
  return testing::rootless_namespace::runWithFilesReplaced(replaced, [&] {
    // Hesiod without its configuration answers UNAVAIL for every name.
    ::setenv("HESIOD_CONFIG", "/nonexistent/hesiod.conf", 1);
    AccountLookup::Operation accounts;
    const Holding got = accounts.holding(gid, 0);
    return got == want ? std::string() : "holding " + std::to_string(static_cast<int>(got));
  }, std::nullopt, false, {}, true);
}

// An account service that cannot answer (sssd stopped, a module missing)
// gives no entry and an empty listing, which must not read as "nobody
// else": here root's group lists another account, and root is the user.
TEST(AccountLookupTest, AnAccountServiceThatDoesNotAnswerLeavesTheGroupUnchecked) {
  if (::geteuid() != 0 || ::getegid() != 0) GTEST_SKIP() << "replacing the account files needs root";
  struct Case {
    const char* passwd;  // the services nsswitch.conf names
    const char* group;
    Holding want;
  };
  const Case cases[] = {
      {"files", "files", Holding::Others},
      {"missing", "missing", Holding::Unchecked},
      {"files", "missing", Holding::Unchecked},
      {"missing", "files", Holding::Unchecked},
  };
  for (const auto& c : cases) {
    const std::string services = std::string("passwd: ") + c.passwd + "\ngroup: " + c.group + "\n";
    SCOPED_TRACE(services);
    const auto outcome = rootHolds(0, c.want, "root:x:0:0:root:/root:/bin/sh\nbob:x:4242:4242::/nonexistent:/bin/sh\n",
                                   "root:x:0:bob\nbob:x:4242:\n", services);
    if (outcome.refused) GTEST_SKIP() << outcome.text;
    EXPECT_EQ(outcome.text, "");
  }
}

// An account service that does not answer for a group (UNAVAIL, as sssd
// stopped or an LDAP server away answers) gives no entry, as for a group
// nobody has: the group is unchecked, not taken for a primary group
// without an entry. Here root is the user, and their primary group is
// known to that service alone.
TEST(AccountLookupTest, AGroupTheAccountServiceDoesNotAnswerForIsUnchecked) {
  if (::geteuid() != 0 || ::getegid() != 0) GTEST_SKIP() << "replacing the account files needs root";
  if (void* hesiod = ::dlopen("libnss_hesiod.so.2", RTLD_LAZY); hesiod == nullptr) {
    GTEST_SKIP() << "no hesiod module: " << ::dlerror();
  } else {
    ::dlclose(hesiod);
  }
  struct Case {
    const char* group;  // the services nsswitch.conf names
    Holding want;
  };
  const Case cases[] = {
      {"files", Holding::OnlyUser},
      {"files hesiod", Holding::Unchecked},
  };
  for (const auto& c : cases) {
    const std::string services = std::string("passwd: files\ngroup: ") + c.group + "\n";
    SCOPED_TRACE(services);
    const auto outcome =
        rootHolds(4343, c.want, "root:x:0:4343:root:/root:/bin/sh\nbob:x:4242:4242::/nonexistent:/bin/sh\n",
                  "root:x:0:\nbob:x:4242:\n", services);
    if (outcome.refused) GTEST_SKIP() << outcome.text;
    EXPECT_EQ(outcome.text, "");
  }
}

// A gid may be named by several entries: getgrgid gives the first, but
// the system gives the group to the names every entry lists (`id -G`
// shows it), so a second entry listing another account makes the group
// theirs too. Here root is the user, in their primary group 4343.
TEST(AccountLookupTest, EveryEntryOfAGidCounts) {
  if (::geteuid() != 0 || ::getegid() != 0) GTEST_SKIP() << "replacing the account files needs root";
  struct Case {
    const char* group;
    Holding want;
  };
  const Case cases[] = {
      {"staff:x:4343:\nbob:x:4242:\n", Holding::OnlyUser},
      {"staff:x:4343:\nbob:x:4242:\nstaff:x:4343:bob\n", Holding::Others},
      {"staff:x:4343:root\nbob:x:4242:\nextra:x:4343:bob\n", Holding::Others},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    const auto outcome =
        rootHolds(4343, c.want, "root:x:0:4343:root:/root:/bin/sh\nbob:x:4242:4242::/nonexistent:/bin/sh\n",
                  std::string("root:x:0:\n") + c.group, "passwd: files\ngroup: files\n");
    if (outcome.refused) GTEST_SKIP() << outcome.text;
    EXPECT_EQ(outcome.text, "");
  }
}

// A listing cut short at its bound shows no more than the accounts it
// read: another account whose primary group is root's private one, listed
// 30th, is found before the bound, and past it nothing proves the group
// root's alone. Here root is the user.
TEST(AccountLookupTest, AListingCutShortIsLookedThroughAndProvesNoGroupPrivate) {
  if (::geteuid() != 0 || ::getegid() != 0) GTEST_SKIP() << "replacing the account files needs root";
  const auto passwd = [](bool mallory, std::size_t after) {
    std::string text = "root:x:0:0:root:/root:/bin/sh\n";
    for (int i = 1; i < 29; ++i) {
      text += "filler" + std::to_string(i) + ":x:" + std::to_string(20000 + i) + ":" + std::to_string(20000 + i) +
              "::/nonexistent:/bin/sh\n";
    }
    text += mallory ? "mallory:x:4242:0::/nonexistent:/bin/sh\n" : "bob:x:4242:4242::/nonexistent:/bin/sh\n";
    for (std::size_t i = 0; i < after; ++i) {
      text += "more" + std::to_string(i) + ":x:" + std::to_string(100000 + i) + ":" + std::to_string(100000 + i) +
              "::/nonexistent:/bin/sh\n";
    }
    return text;
  };
  struct Case {
    const char* name;
    bool mallory;       // the 30th account has root's group as its primary group
    std::size_t after;  // accounts after her
    Holding want;
  };
  const Case cases[] = {
      {"another account's primary group read before the bound", true, AccountLookup::kMaxAccounts, Holding::Others},
      {"nobody else's read before the bound", false, AccountLookup::kMaxAccounts, Holding::Unchecked},
      {"another account's primary group, a whole listing", true, 1000, Holding::Others},
      {"nobody else's, a whole listing", false, 1000, Holding::OnlyUser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome =
        rootHolds(0, c.want, passwd(c.mallory, c.after), "root:x:0:\nbob:x:4242:\n", "passwd: files\ngroup: files\n");
    if (outcome.refused) GTEST_SKIP() << outcome.text;
    EXPECT_EQ(outcome.text, "");
  }
}

// Only the host's account files speak for the host: the system's where
// /etc is the host's (under `unshare`: its root's, who shows as the
// overflow uid, and nothing saying it is a container's), or those at
// /run/host/etc. A container's root shows as the overflow uid too under a
// namespace made inside it: a container's mark or a namespace nested in
// another keeps /etc the container's. The ids
// shown are led through the map to the ids they speak, proven by the
// user's home there: under `unshare -r` the parent's, under keep-id in
// podman's namespace the ids shown. A container's own files never speak
// for the host, but where they prove their ids the user must be alone in
// the group there too. A namespace in a namespace over the host's files
// speaks ids nothing inside can translate: every group is unchecked there.
TEST(AccountLookupTest, GroupsAreJudgedInTheIdsTheHostsAccountFilesSpeak) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving homes to other users needs root";
  using IdMaps = AccountLookup::IdMaps;
  using Self = AccountLookup::Self;
  constexpr const char* kWhole = "0 0 4294967295\n";
  // podman --userns=keep-id in podman's own namespace (toolbox, distrobox).
  constexpr const char* kKeepIdNested = "0 1 1000\n1000 0 1\n1001 1001 64536\n";
  // The same written from the host in one namespace.
  constexpr const char* kKeepIdFlat = "0 100000 1000\n1000 1000 1\n1001 101000 64535\n";
  // Rootless podman's own: root inside is the user.
  constexpr const char* kRootless = "0 1000 1\n1 100000 65536\n";
  // Homes as the process sees them: the user's, root's inside, and the
  // overflow uid's, as every account not mapped shows.
  testing::TempHome homes;
  const std::map<std::string, uid_t> owners = {{"u1000", 1000}, {"u0", 0}, {"overflow", 65534}};
  for (const auto& [name, owner] : owners) {
    const std::string home = homes.path() + "/" + name;
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), owner, owner), 0);
  }
  struct Entry {
    Account account;
    const char* home;  // of `owners`
  };
  // A Fedora image: accounts of root's group, and the user toolbox adds.
  const std::vector<Entry> fedora = {{{0, 0, "root"}, "u0"},        {{5, 0, "sync"}, "u0"},
                                     {{6, 0, "shutdown"}, "u0"},    {{7, 0, "halt"}, "u0"},
                                     {{11, 0, "operator"}, "u0"},   {{65534, 65534, "nobody"}, "u0"},
                                     {{1000, 1000, "ann"}, "u1000"}};
  // An image with root alone, whose /root is the user's under rootless podman.
  const std::vector<Entry> image = {{{0, 0, "root"}, "u0"}, {{65534, 65534, "nobody"}, "overflow"}};
  // A host's: root, whose /root shows as the overflow uid in a namespace,
  // the user, and another who may be listed in her group.
  const std::vector<Entry> host = {
      {{0, 0, "root"}, "overflow"}, {{1000, 1000, "ann"}, "u1000"}, {{1001, 1001, "bob"}, "overflow"}};
  // The same seen from a rootless container, where the host's root's /root
  // is the container's, owned by root inside.
  const std::vector<Entry> hostFromRootless = {
      {{0, 0, "root"}, "u0"}, {{1000, 1000, "ann"}, "u1000"}, {{1001, 1001, "bob"}, "overflow"}};
  enum class HostFiles { NotInView, HerAlone, ListingBob, HerHomeNotHers };
  // Whose /etc is, as the process sees it.
  enum class Etc {
    HostsRoot,       // the overflow uid's (the host's root's under `unshare`), nothing saying otherwise
    ContainersRoot,  // root's inside, an id mapped here
    Marked,          // the overflow uid's, a container's mark in view
    Nested,          // the overflow uid's, in a namespace made inside another
  };
  struct Case {
    const char* name;
    const char* map;  // uids and gids alike
    Self self;
    const std::vector<Entry>* accounts;  // in /etc
    Etc etc;
    const char* annHome;                 // as the process sees it, in both
    std::vector<std::string> annListed;  // the names gid 1000 lists in /etc
    HostFiles hostFiles;                 // at /run/host/etc
    gid_t group;                         // as shown
    Holding want;
    const std::vector<Entry>* hostAccounts = nullptr;  // at /run/host/etc; none: `host`
  };
  const Self ann{1000, 1000};
  const Self root{0, 0};
  const Case cases[] = {
      {"the host", kWhole, ann, &host, Etc::HostsRoot, "overflow", {}, HostFiles::NotInView, 1000, Holding::OnlyUser},
      {"the host, her group listing another", kWhole, ann, &host, Etc::HostsRoot, "u1000", {"bob"},
       HostFiles::NotInView, 1000, Holding::Others},
      {"podman keep-id, the host's files not in view", kKeepIdNested, ann, &fedora, Etc::ContainersRoot, "u1000", {},
       HostFiles::NotInView, 1000, Holding::Unchecked},
      {"podman keep-id, the host's files agreeing", kKeepIdNested, ann, &fedora, Etc::ContainersRoot, "u1000", {},
       HostFiles::HerAlone, 1000, Holding::OnlyUser},
      {"podman keep-id, the host's files listing another", kKeepIdNested, ann, &fedora, Etc::ContainersRoot, "u1000",
       {}, HostFiles::ListingBob, 1000, Holding::Others},
      {"podman keep-id, the host's files giving her another home", kKeepIdNested, ann, &fedora, Etc::ContainersRoot,
       "u1000", {}, HostFiles::HerHomeNotHers, 1000, Holding::Unchecked},
      {"podman keep-id, her group listing another", kKeepIdNested, ann, &fedora, Etc::ContainersRoot, "u1000",
       {"operator"}, HostFiles::HerAlone, 1000, Holding::Others},
      {"podman keep-id, root's group in the container", kKeepIdNested, ann, &fedora, Etc::ContainersRoot, "u1000", {},
       HostFiles::HerAlone, 0, Holding::Others},
      {"podman keep-id, her home not hers", kKeepIdNested, ann, &fedora, Etc::ContainersRoot, "overflow", {},
       HostFiles::HerAlone, 1000, Holding::Unchecked},
      {"rootless podman, the host's files agreeing", kRootless, root, &image, Etc::ContainersRoot, "u0", {},
       HostFiles::HerAlone, 0, Holding::OnlyUser, &hostFromRootless},
      {"rootless podman, the host's files listing another", kRootless, root, &image, Etc::ContainersRoot, "u0", {},
       HostFiles::ListingBob, 0, Holding::Others, &hostFromRootless},
      {"unshare -r in rootless podman, the host's files in view", "0 0 1\n", root, &image, Etc::ContainersRoot, "u0",
       {}, HostFiles::ListingBob, 0, Holding::Unchecked, &hostFromRootless},
      {"a flat map over a container's own files, the host's agreeing", kKeepIdFlat, ann, &fedora, Etc::ContainersRoot,
       "u1000", {}, HostFiles::HerAlone, 1000, Holding::OnlyUser},
      {"a flat map over a container's own files, the host's listing another", kKeepIdFlat, ann, &fedora,
       Etc::ContainersRoot, "u1000", {}, HostFiles::ListingBob, 1000, Holding::Others},
      {"a flat map over a container's own files alone", kKeepIdFlat, ann, &fedora, Etc::ContainersRoot, "u1000", {},
       HostFiles::NotInView, 1000, Holding::Unchecked},
      {"unshare -r", "0 1000 1\n", root, &host, Etc::HostsRoot, "u0", {}, HostFiles::NotInView, 0, Holding::OnlyUser},
      {"unshare -r, her group listing another", "0 1000 1\n", root, &host, Etc::HostsRoot, "u0", {"bob"},
       HostFiles::NotInView, 0, Holding::Others},
      {"unshare -r, her home not hers", "0 1000 1\n", root, &host, Etc::HostsRoot, "overflow", {}, HostFiles::NotInView,
       0, Holding::Unchecked},
      {"unshare -r over a container's own files", "0 1000 1\n", root, &host, Etc::Nested, "u0", {},
       HostFiles::NotInView, 0, Holding::Unchecked},
      {"unshare -r twice", "0 0 1\n", root, &host, Etc::Nested, "u0", {}, HostFiles::NotInView, 0, Holding::Unchecked},
      {"unshare -r twice, the host's files in view", "0 0 1\n", root, &host, Etc::Nested, "u0", {}, HostFiles::HerAlone,
       0, Holding::Unchecked},
      {"only the user mapped", "1000 1000 1\n", ann, &host, Etc::HostsRoot, "u1000", {}, HostFiles::NotInView, 1000,
       Holding::OnlyUser},
      {"keep-id from the host, her group", kKeepIdFlat, ann, &host, Etc::HostsRoot, "u1000", {}, HostFiles::NotInView,
       1000, Holding::OnlyUser},
      {"keep-id from the host, a group shown otherwise than outside", kKeepIdFlat, ann, &host, Etc::HostsRoot, "u1000",
       {}, HostFiles::NotInView, 1001, Holding::Unchecked},
      {"unshare -r, a container's mark", "0 1000 1\n", root, &host, Etc::Marked, "u0", {}, HostFiles::NotInView, 0,
       Holding::Unchecked},
      {"unshare -r, a container's mark, the host's files in view", "0 1000 1\n", root, &host, Etc::Marked, "u0", {},
       HostFiles::HerAlone, 0, Holding::OnlyUser},
      {"keep-id over the container's files, marked", kKeepIdFlat, ann, &fedora, Etc::Marked, "u1000", {},
       HostFiles::NotInView, 1000, Holding::Unchecked},
      {"only the user mapped, in a container", "1000 1000 1\n", ann, &host, Etc::Nested, "u1000", {},
       HostFiles::NotInView, 1000, Holding::Unchecked},
      {"only the user mapped, /etc root's inside", "1000 1000 1\n", ann, &host, Etc::ContainersRoot, "u1000", {},
       HostFiles::NotInView, 1000, Holding::Unchecked},
  };
  // What a lookup of `entries` answers, her home and her group's list as given.
  const auto lookupOf = [&homes](const std::vector<Entry>& entries, const char* annHome,
                                 const std::vector<std::string>& annListed) {
    testing::FakeAccountLookup lookup;
    for (const auto& [account, home] : entries) {
      lookup.accountList.push_back(account);
      lookup.homeFolders[account.uid] = homes.path() + "/" + (account.uid == 1000 ? annHome : home);
      lookup.groups[account.group] = {account.name, {}};
    }
    lookup.groups[0] = {"root", {}};
    lookup.groups[1000].members = annListed;
    return lookup;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::FakeAccountLookup lookup = lookupOf(*c.accounts, c.annHome, c.annListed);
    const testing::FakeAccountLookup hostFiles =
        lookupOf(c.hostAccounts != nullptr ? *c.hostAccounts : host,
                 c.hostFiles == HostFiles::HerHomeNotHers ? "overflow" : c.annHome,
                 c.hostFiles == HostFiles::ListingBob ? std::vector<std::string>{"bob"} : std::vector<std::string>{});
    const IdMaps maps = IdMaps::of(c.map, c.map);
    AccountLookup::Surroundings surroundings;
    surroundings.etcOwner = c.etc == Etc::ContainersRoot ? 0 : maps.unmappedUid().value_or(0);
    surroundings.containerMarked = c.etc == Etc::Marked;
    surroundings.nested = c.etc == Etc::Nested;
    surroundings.atRunHost = c.hostFiles == HostFiles::NotInView ? nullptr : &hostFiles;
    AccountLookup::Operation accounts(lookup, maps, c.self, surroundings);
    EXPECT_EQ(accounts.holding(c.group, c.self.uid), c.want);
  }
}

// The host's files, as toolbox shows them, read as the files service reads
// them, every entry of a gid giving the group to those it lists; files
// that cannot be trusted whole (a link, another account's, writable by
// others) answer nothing.
TEST(AccountLookupTest, AccountFilesAreReadAsTheFilesServiceReadsThem) {
  constexpr const char* kPasswd =
      "# the host's\n"
      "root:x:0:0:root:/root:/bin/sh\n"
      "\n"
      "ann:x:1000:1000:Ann:/home/ann:/bin/sh\n"
      "bob:x:1001:1000::/home/bob:/bin/sh\n"
      "ann:x:1002:1002::/elsewhere:/bin/sh\n";
  constexpr const char* kGroup = "root:x:0:\nann:x:1000:bob,ann\nbob:x:1001:\nann2:x:1000:ann,carol\n";
  enum class Want { NotInView, Fails, Answers };
  enum class Shape { Plain, FolderLinked, FolderOfAnother, FileOfAnother };
  struct Case {
    const char* name;
    std::string passwd;  // none: no file
    std::string group;
    mode_t mode;
    Want want;
    Shape shape = Shape::Plain;
  };
  const Case cases[] = {
      {"the host's files", kPasswd, kGroup, 0644, Want::Answers},
      {"no group file", kPasswd, "", 0644, Want::NotInView},
      {"another service pulled in", std::string(kPasswd) + "+@netgroup::::::\n", kGroup, 0644, Want::Fails},
      {"a group entry of another service", kPasswd, std::string(kGroup) + "-bob\n", 0644, Want::Fails},
      {"an entry short of a field", kPasswd, std::string(kGroup) + "staff:x:50\n", 0644, Want::Fails},
      {"an id that is no number", "ann:x:10o0:1000::/home/ann:/bin/sh\n", kGroup, 0644, Want::Fails},
      {"files others may write", kPasswd, kGroup, 0664, Want::Fails},
      {"the folder a link", kPasswd, kGroup, 0644, Want::Fails, Shape::FolderLinked},
      {"the folder another account's", kPasswd, kGroup, 0644, Want::Fails, Shape::FolderOfAnother},
      {"a file another account's", kPasswd, kGroup, 0644, Want::Fails, Shape::FileOfAnother},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.shape == Shape::FolderOfAnother || c.shape == Shape::FileOfAnother) {
      if (::geteuid() != 0) continue;  // giving files to another account needs root
    }
    testing::TempHome top;
    const std::string folder = top.path() + "/etc";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    for (const auto& [name, text] : {std::pair{"passwd", c.passwd}, std::pair{"group", c.group}}) {
      if (text.empty()) continue;
      const std::string file = folder + "/" + name;
      std::ofstream(file) << text;
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    }
    const std::string ofAnother = c.shape == Shape::FileOfAnother     ? folder + "/group"
                                  : c.shape == Shape::FolderOfAnother ? folder
                                                                      : std::string();
    if (!ofAnother.empty()) {
      ASSERT_EQ(::chown(ofAnother.c_str(), kOther, kOther), 0);
    }
    std::string at = folder;
    if (c.shape == Shape::FolderLinked) {
      at = top.path() + "/linked";
      ASSERT_EQ(::symlink(folder.c_str(), at.c_str()), 0);
    }
    const auto files = AccountLookup::ofFiles(at, ::geteuid());
    if (c.want == Want::NotInView) {
      EXPECT_EQ(files, nullptr);
      continue;
    }
    ASSERT_NE(files, nullptr);
    const auto ann = files->account(1000);
    const auto named = files->accountNamed("ann");
    const auto group = files->group(1000);
    const auto home = files->homeOf(1001);
    const auto all = files->accounts(AccountLookup::kMaxAccounts);
    const auto firstThree = files->accounts(3);
    const auto homes = files->homes(AccountLookup::kMaxAccounts);
    if (c.want == Want::Fails) {
      EXPECT_FALSE(ann.ok() || named.ok() || group.ok() || home.ok() || all.ok() || homes.ok() || firstThree.ok());
      continue;
    }
    ASSERT_TRUE(ann.ok() && named.ok() && group.ok() && home.ok() && all.ok() && homes.ok());
    ASSERT_TRUE(ann->has_value() && named->has_value() && group->has_value() && home->has_value());
    EXPECT_EQ((*ann)->group, 1000u);
    EXPECT_EQ((*named)->uid, 1000u);  // the first entry of a name
    EXPECT_EQ((*group)->name, "ann");  // the first entry of a gid
    EXPECT_EQ((*group)->members, (std::vector<std::string>{"bob", "ann", "carol"}));
    EXPECT_EQ(**home, "/home/bob");
    EXPECT_EQ(all->accounts.size(), 4u);
    EXPECT_FALSE(all->cutShort);
    ASSERT_EQ(homes->size(), 4u);
    EXPECT_EQ((*homes)[3].uid, 1002u);
    EXPECT_EQ((*homes)[3].folder, "/elsewhere");
    EXPECT_FALSE(files->group(4343)->has_value());
    ASSERT_TRUE(firstThree.ok());
    EXPECT_TRUE(firstThree->cutShort);
    ASSERT_EQ(firstThree->accounts.size(), 3u);
    EXPECT_EQ(firstThree->accounts[2].name, "bob");
  }
}

// Operations share nothing: one made while another is open asks the
// lookup it was given.
TEST(AccountLookupTest, EachOperationAsksTheLookupItWasGiven) {
  testing::FakeAccountLookup outerLookup;
  outerLookup.accountList = {{kUser, 40, "ann"}};
  outerLookup.groups[50] = {"staff", {}};
  testing::FakeAccountLookup innerLookup;
  innerLookup.accountList = {{kUser, 40, "ann"}, {kOther, 50, "bob"}};
  innerLookup.groups[50] = {"staff", {}};
  AccountLookup::Operation outer(outerLookup);
  EXPECT_EQ(outer.holding(50, kUser), Holding::OnlyUser);
  AccountLookup::Operation inner(innerLookup);
  EXPECT_EQ(inner.holding(50, kUser), Holding::Others);
  EXPECT_EQ(innerLookup.listings, 1);
  EXPECT_EQ(outerLookup.listings, 1);
}

TEST(AccountLookupTest, AnOperationListsTheAccountsOnceForEveryGroupItJudges) {
  testing::FakeAccountLookup lookup;
  lookup.accountList = {{kUser, 40, "ann"}};
  for (gid_t gid = 100; gid < 110; ++gid) lookup.groups[gid] = {"g" + std::to_string(gid), {}};
  {
    AccountLookup::Operation accounts(lookup);
    for (gid_t gid = 100; gid < 110; ++gid) EXPECT_EQ(accounts.holding(gid, kUser), Holding::OnlyUser);
    EXPECT_EQ(accounts.holding(100, kUser), Holding::OnlyUser);
  }
  EXPECT_EQ(lookup.listings, 1);
  EXPECT_EQ(lookup.groupQuestions, 10);
  // The next operation asks afresh.
  AccountLookup::Operation next(lookup);
  EXPECT_EQ(next.holding(100, kUser), Holding::OnlyUser);
  EXPECT_EQ(lookup.listings, 2);
}

}  // namespace
}  // namespace velmoran
