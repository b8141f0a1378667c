#include "platform/account_lookup.h"

#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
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
// list, the user's private group's included: one listing finds them. Only
// where the listing stops at its bound, or leaves the user out as a
// directory service that does not enumerate does, is a private group taken
// as the user's by the convention that made it. Accounts that give no
// answer for the user or a listed name leave the group unchecked.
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
       Listing::CutShort, Holding::OnlyUser, 1},
      {"the user's private group listing the user, too many accounts", {{kUser, 50, "ann"}}, Group{"ann", {"ann"}},
       Listing::CutShort, Holding::OnlyUser, 1},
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
  const auto judge = [] {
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
      lookup.groups.erase(c.group);
      AccountLookup::Operation accounts(lookup, AccountLookup::IdMaps::ofThisProcess(),
                                        AccountLookup::Self{user, own, "/home/ann", {"ann"}});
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
  });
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

// In a user namespace the account database may be the container's own,
// speaking the ids shown inside, or the host's under `unshare`, speaking
// the parent namespace's; only the process's own account tells which. A
// namespace in a namespace over the host's files speaks ids nothing inside
// can translate: every group is unchecked there.
TEST(AccountLookupTest, GroupsAreJudgedInTheIdsTheAccountDatabaseSpeaks) {
  using IdMaps = AccountLookup::IdMaps;
  using Self = AccountLookup::Self;
  constexpr const char* kWhole = "0 0 4294967295\n";
  // podman --userns=keep-id in podman's own namespace (toolbox, distrobox).
  constexpr const char* kKeepIdNested = "0 1 1000\n1000 0 1\n1001 1001 64536\n";
  // The same written from the host in one namespace.
  constexpr const char* kKeepIdFlat = "0 100000 1000\n1000 1000 1\n1001 101000 64535\n";
  struct Entry {
    Account account;
    const char* home;
  };
  // A Fedora image: accounts of root's group, and the user toolbox adds.
  const std::vector<Entry> fedora = {{{0, 0, "root"}, "/root"},         {{5, 0, "sync"}, "/sbin"},
                                     {{6, 0, "shutdown"}, "/sbin"},     {{7, 0, "halt"}, "/sbin"},
                                     {{11, 0, "operator"}, "/root"},    {{65534, 65534, "nobody"}, "/"},
                                     {{1000, 1000, "ann"}, "/var/home/ann"}};
  // A host's: the user, and another who may be listed in her group.
  const std::vector<Entry> host = {{{0, 0, "root"}, "/root"}, {{1000, 1000, "ann"}, "/home/ann"},
                                   {{1001, 1001, "bob"}, "/home/bob"}};
  struct Case {
    const char* name;
    const char* map;  // uids and gids alike
    Self self;
    const std::vector<Entry>* accounts;
    std::vector<std::string> annListed;  // the names gid 1000 lists
    gid_t group;                         // as shown
    Holding want;
  };
  const Case cases[] = {
      {"the host", kWhole, {1000, 1000, "/tmp/elsewhere", {}}, &host, {}, 1000, Holding::OnlyUser},
      {"the host, her group listing another", kWhole, {1000, 1000, "", {}}, &host, {"bob"}, 1000, Holding::Others},
      {"podman keep-id, her home naming her", kKeepIdNested, {1000, 1000, "/var/home/ann", {}}, &fedora, {}, 1000,
       Holding::OnlyUser},
      {"podman keep-id, her name naming her", kKeepIdNested, {1000, 1000, "/home/ann", {"ann"}}, &fedora, {}, 1000,
       Holding::OnlyUser},
      {"podman keep-id, her group listing another", kKeepIdNested, {1000, 1000, "/var/home/ann", {"ann"}}, &fedora,
       {"operator"}, 1000, Holding::Others},
      {"podman keep-id, root's group in the container", kKeepIdNested, {1000, 1000, "/var/home/ann", {"ann"}}, &fedora,
       {}, 0, Holding::Others},
      {"podman keep-id, nothing naming her", kKeepIdNested, {1000, 1000, "/home/someone", {"someone"}}, &fedora, {},
       1000, Holding::Unchecked},
      {"unshare -r", "0 1000 1\n", {0, 0, "/home/ann", {"ann"}}, &host, {}, 0, Holding::OnlyUser},
      {"unshare -r, her home alone naming her", "0 1000 1\n", {0, 0, "/home/ann/", {}}, &host, {}, 0,
       Holding::OnlyUser},
      {"unshare -r, her group listing another", "0 1000 1\n", {0, 0, "/home/ann", {"ann"}}, &host, {"bob"}, 0,
       Holding::Others},
      {"unshare -r, nothing naming her", "0 1000 1\n", {0, 0, "", {}}, &host, {}, 0, Holding::Unchecked},
      {"unshare -r twice", "0 0 1\n", {0, 0, "/home/ann", {"ann"}}, &host, {}, 0, Holding::Unchecked},
      {"unshare -r twice, her group listing another", "0 0 1\n", {0, 0, "/home/ann", {"ann"}}, &host, {"bob"}, 0,
       Holding::Unchecked},
      {"only the user mapped", "1000 1000 1\n", {1000, 1000, "/home/ann", {"ann"}}, &host, {}, 1000,
       Holding::OnlyUser},
      {"keep-id from the host, her group", kKeepIdFlat, {1000, 1000, "/home/ann", {"ann"}}, &host, {}, 1000,
       Holding::OnlyUser},
      {"keep-id from the host, a group shown otherwise than outside", kKeepIdFlat,
       {1000, 1000, "/home/ann", {"ann"}}, &host, {}, 1001, Holding::Unchecked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeAccountLookup lookup;
    for (const auto& [account, home] : *c.accounts) {
      lookup.accountList.push_back(account);
      lookup.homes[account.uid] = home;
      lookup.groups[account.group] = {account.name, {}};
    }
    lookup.groups[0] = {"root", {}};
    lookup.groups[1000].members = c.annListed;
    AccountLookup::Operation accounts(lookup, IdMaps::of(c.map, c.map), c.self);
    EXPECT_EQ(accounts.holding(c.group, c.self.uid), c.want);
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
