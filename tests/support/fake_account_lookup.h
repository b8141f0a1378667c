#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/account_lookup.h"

namespace velmoran::testing {

// The accounts and groups a test sets out, counting every question asked.
// An account or group not set out does not exist; root's group is set out
// from the start, as every group database has it. One thread.
class FakeAccountLookup : public AccountLookup {
 public:
  std::vector<Account> accountList;
  // Accounts found when asked for but left out of the listing, as a
  // directory service that does not enumerate leaves them.
  std::vector<Account> unlistedAccounts;
  std::map<gid_t, Group> groups{{0, Group{"root", {}}}};
  std::map<uid_t, std::string> homeFolders;  // of the accounts set out; none is ""
  bool listingCutShort = false;  // the listing stops at its bound, past the accounts set out
  bool listingFails = false;

  mutable int accountQuestions = 0;
  mutable int groupQuestions = 0;
  mutable int listings = 0;
  mutable int homeListings = 0;

  Result<std::optional<Account>, int> account(uid_t uid) const override {
    ++accountQuestions;
    return find([uid](const Account& account) { return account.uid == uid; });
  }
  Result<std::optional<Account>, int> accountNamed(const std::string& name) const override {
    ++accountQuestions;
    return find([&name](const Account& account) { return account.name == name; });
  }
  Result<std::optional<Group>, int> group(gid_t gid) const override {
    ++groupQuestions;
    const auto it = groups.find(gid);
    if (it == groups.end()) return std::optional<Group>();
    return std::optional<Group>(it->second);
  }
  Result<std::optional<std::string>, int> homeOf(uid_t uid) const override {
    ++accountQuestions;
    const auto found = find([uid](const Account& account) { return account.uid == uid; });
    if (!found) return std::optional<std::string>();
    const auto home = homeFolders.find(uid);
    return std::optional<std::string>(home == homeFolders.end() ? std::string() : home->second);
  }
  Result<std::vector<Home>, Unlisted> homes(std::size_t /*bound*/) const override {
    ++homeListings;
    if (listingCutShort) return Err(Unlisted::PastBound);
    if (listingFails) return Err(Unlisted::Failed);
    std::vector<Home> all;
    for (const auto& account : accountList) {
      const auto home = homeFolders.find(account.uid);
      all.push_back({account.uid, home == homeFolders.end() ? std::string() : home->second});
    }
    return all;
  }
  // A listing cut short gives the accounts set out, as the first it read.
  Result<Listing, Unlisted> accounts(std::size_t /*bound*/) const override {
    ++listings;
    if (listingFails) return Err(Unlisted::Failed);
    return Listing{accountList, listingCutShort};
  }

 private:
  template <typename Match>
  std::optional<Account> find(Match match) const {
    for (const auto* list : {&accountList, &unlistedAccounts}) {
      for (const auto& account : *list) {
        if (match(account)) return account;
      }
    }
    return std::nullopt;
  }
};

}  // namespace velmoran::testing
