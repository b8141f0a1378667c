#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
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
    Unchecked,  // a lookup failed or gave no answer, an id is not mapped, or a bound cut it short
  };

  // How this process sees ids. In a user namespace of its own (unshare,
  // podman, toolbox) each id shown stands for one outside, as
  // /proc/self/uid_map and gid_map say, and every id not mapped shows as
  // the overflow id, which so stands for nobody in particular. The account
  // database is asked about ids as they are outside: where the namespace
  // shares the host's files (`unshare --map-root-user`) the user shows as
  // root and their group as root's, whose entries say nothing of them; a
  // container's own database knows the user keep-id keeps under the same
  // id, and other mapped ids not at all, which fails closed. Without /proc,
  // ids show as they are.
  class IdMaps {
   public:
    static IdMaps ofThisProcess();

    // The uid every account not mapped shows as; none where ids show as they are.
    std::optional<uid_t> unmappedUid() const;
    // The id outside that `uid` (`gid`) shown here stands for; none when
    // it is not mapped or shows as the overflow id.
    std::optional<uid_t> outsideUid(uid_t uid) const { return uids_.outside(uid); }
    std::optional<gid_t> outsideGid(gid_t gid) const { return gids_.outside(gid); }

   private:
    struct Map {
      struct Range {
        std::uint32_t inside = 0;
        std::uint32_t outside = 0;
        std::uint32_t count = 0;
      };
      std::vector<Range> ranges;
      bool whole = true;  // every id to itself
      std::uint32_t overflow = 65534;
      static Map read(const char* map, const char* overflow);
      std::optional<std::uint32_t> outside(std::uint32_t id) const;
    };
    Map uids_;
    Map gids_;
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

    // Who holds `group` besides `user` (and root), both as this process
    // sees them: nobody when no other account lists it or has it as its
    // primary group, which takes the one listing. Where the listing stops
    // at its bound or leaves the user out (a directory service that does
    // not enumerate), the user's own private group (their primary group,
    // carrying their name, listing nobody else) is taken as theirs by the
    // convention that made it; any other group is unchecked then. A user
    // or a listed name the accounts do not answer for, a group not mapped
    // here, or a database that knows no root group is unchecked: an
    // account service that does not answer gives no entries at all.
    Holding holding(gid_t group, uid_t user);

    // This process's id maps, read on first use.
    const IdMaps& idMaps();

   private:
    Holding holdingOutside(gid_t group, uid_t user, bool processOwnGroup);
    const Result<std::optional<Group>, int>& groupOf(gid_t gid);
    const Result<std::optional<Account>, int>& accountOf(uid_t uid);
    const Result<std::optional<Account>, int>& accountNamed(const std::string& name);
    const Result<std::vector<Account>, Unlisted>& listing();

    const AccountLookup& lookup_;
    std::map<gid_t, Result<std::optional<Group>, int>> groups_;
    std::map<uid_t, Result<std::optional<Account>, int>> accountsByUid_;
    std::map<std::string, Result<std::optional<Account>, int>> accountsByName_;
    std::optional<Result<std::vector<Account>, Unlisted>> listing_;
    std::optional<IdMaps> idMaps_;
  };

  // A group of more names than this, or more accounts to look through than
  // this, counts as unchecked.
  static constexpr std::size_t kMaxGroupMembers = 4096;
  static constexpr std::size_t kMaxAccounts = 1 << 16;
};

}  // namespace velmoran
