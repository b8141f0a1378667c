#include "platform/account_lookup.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fake_account_lookup.h"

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
// where the listing stops at its bound is a private group taken as the
// user's by the convention that made it.
TEST(AccountLookupTest, WhoHoldsAGroupIsLearnedWithAtMostOneListing) {
  enum class Listing { Whole, CutShort, Fails };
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeAccountLookup lookup;
    lookup.accountList = c.accounts;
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
