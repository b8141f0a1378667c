#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace velmoran {

// The system's accounts and groups (getpwuid_r, getpwnam_r, getgrgid_r,
// getpwent_r), as far as telling who besides a user may write a folder
// needs. Tests put a fake in its place with SystemForTesting. Blocking: a
// directory service may answer slowly. Any thread; the system's account
// listing is serialized, as getpwent keeps one position per process.
class AccountLookup {
 public:
  struct Account {
    uid_t uid = 0;
    gid_t group = 0;  // the primary group
    std::string name;
  };
  struct Group {
    std::string name;
    std::vector<std::string> members;  // the names listed in the group database
  };

  // Why the accounts were not listed.
  enum class Unlisted {
    PastBound,  // there are more than the bound
    Failed,     // the listing failed
  };

  virtual ~AccountLookup() = default;
  // An account or group; none when the system has no such entry; the error
  // number when asking failed.
  [[nodiscard]] virtual Result<std::optional<Account>, int> account(uid_t uid) const = 0;
  [[nodiscard]] virtual Result<std::optional<Account>, int> accountNamed(const std::string& name) const = 0;
  [[nodiscard]] virtual Result<std::optional<Group>, int> group(gid_t gid) const = 0;
  // Every account, unless there are more than `bound` or the listing fails.
  [[nodiscard]] virtual Result<std::vector<Account>, Unlisted> accounts(std::size_t bound) const = 0;

  // The system's, or the fake a SystemForTesting installed on this thread.
  static const AccountLookup& system();

  // Puts `fake` in the system's place on this thread for its lifetime.
  class SystemForTesting {
   public:
    explicit SystemForTesting(const AccountLookup& fake);
    ~SystemForTesting();
    SystemForTesting(const SystemForTesting&) = delete;
    SystemForTesting& operator=(const SystemForTesting&) = delete;

   private:
    const AccountLookup* previous_;
  };

  // Who may write through a group, besides root, who may write anyway.
  enum class Holding {
    OnlyUser,   // the user alone, or nobody
    Others,     // another account, or a group the system does not know
    Unchecked,  // a lookup failed or a bound cut it short
  };

  // One request's answers (a connect, a disconnect, a probe, a socket
  // search): each entry is asked for once, and the accounts are listed at
  // most once, however many folders the request judges. A request opens one
  // and passes it to every folder walk in it. Borrows `lookup` for its
  // life; one thread.
  class Operation {
   public:
    explicit Operation(const AccountLookup& lookup = system());
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Who holds `group` besides `user` (and root): nobody when no other
    // account lists it or has it as its primary group, which takes the one
    // listing. Where the listing stops at its bound, the user's own private
    // group (their primary group, carrying their name, listing nobody
    // else) is taken as theirs by the convention that made it; any other
    // group is unchecked then.
    Holding holding(gid_t group, uid_t user);

   private:
    const Result<std::optional<Group>, int>& groupOf(gid_t gid);
    const Result<std::optional<Account>, int>& accountOf(uid_t uid);
    const Result<std::optional<Account>, int>& accountNamed(const std::string& name);
    const Result<std::vector<Account>, Unlisted>& listing();

    const AccountLookup& lookup_;
    std::map<gid_t, Result<std::optional<Group>, int>> groups_;
    std::map<uid_t, Result<std::optional<Account>, int>> accountsByUid_;
    std::map<std::string, Result<std::optional<Account>, int>> accountsByName_;
    std::optional<Result<std::vector<Account>, Unlisted>> listing_;
  };

  // A group of more names than this, or more accounts to look through than
  // this, counts as unchecked.
  static constexpr std::size_t kMaxGroupMembers = 4096;
  static constexpr std::size_t kMaxAccounts = 1 << 16;
};

}  // namespace velmoran
