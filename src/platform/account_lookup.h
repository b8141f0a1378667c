#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace velmoran {

// The system's accounts and groups (getpwuid_r, getpwnam_r, getgrgid_r,
// getpwent_r, getgrent_r), as far as telling who besides a user may write
// a folder needs. Tests put a fake in its place with SystemForTesting.
// Blocking: a directory service may answer slowly. Any thread; the
// system's listings are serialized, as getpwent and getgrent keep one
// position per process.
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

  // The accounts read by a listing.
  struct Listing {
    std::vector<Account> accounts;  // the first `bound` where cut short
    bool cutShort = false;          // there are more than the bound
  };

  // An account's home, and whose it is.
  struct Home {
    uid_t uid = 0;
    std::string folder;
  };

  virtual ~AccountLookup() = default;
  // An account or group; none when the system has no such entry; the error
  // number when asking failed, an account service that does not answer
  // included. A gid may have several entries: the group takes the name of
  // the first and the names every one of them lists, as the system reads
  // membership (`getgrgid` gives the first alone).
  [[nodiscard]] virtual Result<std::optional<Account>, int> account(uid_t uid) const = 0;
  [[nodiscard]] virtual Result<std::optional<Account>, int> accountNamed(const std::string& name) const = 0;
  [[nodiscard]] virtual Result<std::optional<Group>, int> group(gid_t gid) const = 0;
  // The home folder of the account `uid`, as the same.
  [[nodiscard]] virtual Result<std::optional<std::string>, int> homeOf(uid_t uid) const = 0;
  // Every account's home, unless there are more than `bound` or the listing fails.
  [[nodiscard]] virtual Result<std::vector<Home>, Unlisted> homes(std::size_t bound) const = 0;
  // Every account, up to `bound` of them, unless the listing fails.
  [[nodiscard]] virtual Result<Listing, Unlisted> accounts(std::size_t bound) const = 0;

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
  // podman, toolbox) each id shown stands for one in the parent namespace,
  // as /proc/self/uid_map and gid_map say, and every id not mapped shows as
  // the overflow id, which so stands for nobody in particular. The parent
  // may itself be a namespace (rootless podman's container sits in the
  // namespace podman made for the user), and nothing inside can see beyond
  // it: the parent's ids are not the host's. Without /proc, ids show as
  // they are.
  class IdMaps {
   public:
    static IdMaps ofThisProcess();
    // The maps `uidMap` and `gidMap`, in the lines /proc shows, with the
    // overflow ids.
    static IdMaps of(std::string_view uidMap, std::string_view gidMap, uid_t overflowUid = 65534,
                     gid_t overflowGid = 65534);

    // Ids show as they are: the process is in the initial namespace.
    bool whole() const { return uids_.whole && gids_.whole; }
    // The parent namespace's root is mapped here (and so shows as some id).
    bool showsParentsRoot() const;
    // The uid every account not mapped shows as; none where ids show as they are.
    std::optional<uid_t> unmappedUid() const;
    // The id in the parent namespace that `uid` (`gid`) shown here stands
    // for; none when it is not mapped or shows as the overflow id.
    std::optional<uid_t> parentUid(uid_t uid) const { return uids_.parent(uid); }
    std::optional<gid_t> parentGid(gid_t gid) const { return gids_.parent(gid); }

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
      static Map parse(std::string_view lines, std::uint32_t overflow);
      std::optional<std::uint32_t> parent(std::uint32_t id) const;
    };
    Map uids_;
    Map gids_;
  };

  // Who this process is: its ids as shown here. Where the user keeps
  // their files comes from the account files (Operation::waysHome), never
  // from the environment: anybody can set $HOME, $XDG_RUNTIME_DIR, $USER
  // and $LOGNAME.
  struct Self {
    uid_t uid = 0;
    gid_t gid = 0;
    static Self ofThisProcess();
  };

  // The accounts and groups the files "passwd" and "group" in `folder`
  // list, as the files service reads them; none when the folder or either
  // file is not there. The folder and both files must be `owner`'s, and
  // writable by nobody else: a folder or file that is a link, another
  // account's or writable by others, a file past 64 MiB or one that pulls
  // in another service ("+" and "-" lines) answers every question with an
  // error. Read whole when made; one thread.
  static std::unique_ptr<AccountLookup> ofFiles(const std::string& folder, uid_t owner);

  // What this process sees of where it runs, as a test sets it out.
  struct Surroundings {
    // The owner of /etc/passwd and /etc/group, where both are regular
    // files of one owner that nobody else may write; none otherwise.
    std::optional<uid_t> etcOwner;
    // A container runtime left its mark: /run/.containerenv (podman),
    // /.dockerenv, /run/systemd/container (systemd-nspawn, and what
    // systemd inside a container writes) or a `container` variable the
    // process inherited.
    bool containerMarked = false;
    // The user namespace was made inside another one than the host's
    // initial one, as the nearest ancestor process in another namespace
    // shows (`unshare -r` or bwrap inside a container).
    bool nested = false;
    // The host's files toolbox and distrobox show at /run/host/etc; none:
    // not in view. Borrowed for the Operation's life.
    const AccountLookup* atRunHost = nullptr;

    // This process's, /run/host/etc left for the Operation to read.
    static Surroundings ofThisProcess();
  };

  // One request's answers (a connect, a disconnect, a probe, a socket
  // search): each entry is asked for once, and the accounts are listed at
  // most once, however many folders the request judges. A request opens one
  // and passes it to every folder walk in it. Borrows `lookup` for its
  // life; one thread.
  class Operation {
   public:
    explicit Operation(const AccountLookup& lookup = system());
    // With the maps, the process and its surroundings given, as a test
    // sets them out.
    Operation(const AccountLookup& lookup, IdMaps maps, Self self, Surroundings surroundings);
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Who holds `group` besides `user` (and root), both as this process
    // sees them: nobody when no other account lists it or has it as its
    // primary group, which takes the one listing: the accounts it read are
    // always looked through, and a listing cut short at its bound proves
    // nothing more. Where a whole listing leaves the user out (a directory
    // service that does not enumerate), the user's own private group (their
    // primary group, carrying their name, listing nobody else) is taken as
    // theirs by the convention that made it; any other group is unchecked
    // then. A user
    // or a listed name the accounts do not answer for, a group not mapped
    // here, or a database that knows no root group is unchecked: an
    // account service that does not answer gives no entries at all.
    //
    // Only the host's account files speak for the host: those at
    // /run/host/etc where toolbox and distrobox show them (rootful ones
    // too, outside a user namespace), and otherwise the system's, in /etc:
    // always outside a user namespace, and inside one only when they
    // belong to the host's root, who shows as the overflow uid there
    // (under `unshare`), and nothing says they are a container's: no
    // container's mark, and the namespace not nested in another, where a
    // container's root shows as the overflow uid too (an ancestor process
    // in a namespace between, or the parent's root mapped here).
    // Either counts only when no other account can change it. A
    // container's own files never speak for the host; with neither in
    // view every group is unchecked. The host's files at /run/host/etc are
    // read only when a group is judged or the way home needs them, at
    // most once.
    //
    // In a user namespace the ids are led through the map to the ids the
    // host's files speak: the parent namespace's, which the host's are for
    // a namespace made on the host, or the ids shown here, which keep-id
    // keeps (toolbox, distrobox) through podman's namespace. Nothing inside
    // can read the maps beyond the parent's. Which one the host's files
    // speak is proven by the user's home: the account they give the id
    // must have a home this process sees owned by its own uid. Under
    // `unshare -r` the user's home shows as uid 0 and root's /root as the
    // overflow uid, which rules the ids shown out; and the host's root is
    // never the user inside a namespace, where it shows as the overflow
    // uid. Where the parent's ids prove, they are taken; where they are
    // the same as those shown, only groups the same on both are judged;
    // where nothing proves (a namespace in a namespace over the host's
    // files), every group is unchecked.
    //
    // A container's own files, beside the host's, know the container's
    // accounts: where they are in the process's /etc the group must be the
    // user's alone there too, in the ids they prove to speak.
    Holding holding(gid_t group, uid_t user);

    // Inside a user namespace, the folders the user keeps their files in,
    // as one set of account files gives them: the user's home, as proven
    // above, and the runtime folder /run/user/<uid> the host makes for
    // them; where nothing proves the user's ids, the homes those files
    // give that this process sees as its own, each with its runtime folder.
    struct WaysHome {
      std::vector<std::string> folders;
      bool hostsFiles = false;  // given by the host's account files
    };
    // From the process's own files in /etc, which may be the host's.
    const WaysHome& waysHome();
    // From the host's files at /run/host/etc, read on first need; none
    // where they are not in view or /etc holds the host's files.
    const WaysHome* hostsWaysHome();

    // This process's id maps and who it is, read on first use.
    const IdMaps& idMaps();
    const Self& self();

   private:
    // One account database's answers, each asked once.
    class Answers;
    // Which ids an account database speaks, the user's in them, and the
    // home it gives the user, seen as theirs.
    enum class Space { Shown, Parent, Both, Unknown };
    struct Proof {
      Space space = Space::Unknown;
      uid_t uid = 0;
      std::string home;
    };
    // What `answers` proves, the host's root ruled out as the user inside
    // a namespace where `hostsFiles`.
    Proof proofIn(Answers& answers, bool hostsFiles);
    // The ids `space` leads `uid` and `gid` shown here to; none where they
    // cannot be told.
    std::optional<std::pair<uid_t, gid_t>> led(Space space, uid_t uid, gid_t gid);
    // Where the host's account files are, read on first need unless a
    // test gave them.
    void findHostFiles();
    const Surroundings& surroundings();
    // Whether the files in /etc are the host's.
    bool etcIsTheHosts();
    // The way home `proof` gives in `answers`.
    WaysHome wayIn(Answers& answers, const Proof& proof, bool hostsFiles);
    // The host's files' answers; none when they are not in view.
    Answers* hostAnswers();
    const Proof& hostProof();
    // The process's own /etc, where the host's files are elsewhere.
    const Proof& ownProof();

    std::unique_ptr<Answers> answers_;
    std::optional<IdMaps> idMaps_;
    std::optional<Self> self_;
    bool hostFound_ = false;
    std::optional<Surroundings> surroundings_;
    std::unique_ptr<AccountLookup> hostFilesOwned_;
    std::unique_ptr<Answers> hostAnswers_;
    std::optional<Proof> hostProof_;
    std::optional<Proof> ownProof_;
    std::optional<WaysHome> waysHome_;
    std::optional<std::optional<WaysHome>> hostsWaysHome_;
  };

  // A group of more names than this, or more accounts to look through than
  // this, counts as unchecked.
  static constexpr std::size_t kMaxGroupMembers = 4096;
  static constexpr std::size_t kMaxAccounts = 1 << 16;
};

}  // namespace velmoran
