#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/account_lookup.h"

namespace velmoran::testing {

// The accounts and groups a test sets out, counting every question asked.
// An account or group not set out does not exist. One thread.
class FakeAccountLookup : public AccountLookup {
 public:
  std::vector<Account> accountList;
  std::map<gid_t, Group> groups;
  bool listingCutShort = false;  // the listing stops at its bound
  bool listingFails = false;

  mutable int accountQuestions = 0;
  mutable int groupQuestions = 0;
  mutable int listings = 0;

  Result<std::optional<Account>, int> account(uid_t uid) const override {
    ++accountQuestions;
    for (const auto& account : accountList) {
      if (account.uid == uid) return std::optional<Account>(account);
    }
    return std::optional<Account>();
  }
  Result<std::optional<Account>, int> accountNamed(const std::string& name) const override {
    ++accountQuestions;
    for (const auto& account : accountList) {
      if (account.name == name) return std::optional<Account>(account);
    }
    return std::optional<Account>();
  }
  Result<std::optional<Group>, int> group(gid_t gid) const override {
    ++groupQuestions;
    const auto it = groups.find(gid);
    if (it == groups.end()) return std::optional<Group>();
    return std::optional<Group>(it->second);
  }
  Result<std::vector<Account>, Unlisted> accounts(std::size_t /*bound*/) const override {
    ++listings;
    if (listingCutShort) return Err(Unlisted::PastBound);
    if (listingFails) return Err(Unlisted::Failed);
    return accountList;
  }
};

}  // namespace velmoran::testing
