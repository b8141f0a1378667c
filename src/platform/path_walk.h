#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/account_lookup.h"
#include "platform/private_files.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace velmoran {

// Walks an absolute path from "/" one name at a time through descriptors
// opened with O_PATH|O_NOFOLLOW, following links, and accepts the way only
// when nobody but the user (and root) can take away or replace what it
// leads to: every link followed is the user's or root's; every folder on
// the way is the user's or root's and writable by nobody else, unless it is
// sticky (such as /tmp), where only an entry's owner may rename it. "Nobody
// else" covers a group holding another user and the accounts and groups a
// POSIX ACL lets write, and any account whose primary group it is. Inside a
// user namespace (unshare, podman, toolbox, distrobox) root's files and
// those of every other host account not mapped show as the overflow uid:
// such an owner counts as root's only for the folders on the way to the
// user's home and runtime folder as the host's account files give them
// (AccountLookup::Operation::waysHome, never $HOME), such as "/", "/home"
// and "/run/user", and for a link that is not directly in a shared
// sticky folder, where anybody could have made it. A container's or
// sandbox's own account files, which whoever made it wrote, count only
// for the folders the system itself puts on every way home ("/", "/home",
// "/var/home", "/run/user"). Any other such folder on the way, as another
// account's home is, could be anybody's, and is refused saying which home
// the account files give. The
// folder the user keeps files in must be their own all the same. Groups
// are judged as the account database speaks them
// (AccountLookup::Operation). Where the walk cannot tell (the user not
// mapped, so that every file shows as theirs; a folder of an unmapped
// owner off the way home; a group not mapped, the accounts not answering,
// or a database whose ids cannot be told from inside) it refuses, saying
// so. What the walk reaches is judged by the caller's Target. Every
// connector folder and the Codex Desktop socket search walk this way.
// Stateless; blocking; any thread.
class PathWalk {
 public:
  // The kernel's own bound on links in one path.
  static constexpr int kMaxLinks = 40;
  // Folders made on the way, and names found taken meanwhile, before a walk
  // gives up.
  static constexpr int kMaxCreations = 64;

  // Why a path was not walked.
  struct Refusal {
    enum class Cause {
      Missing,                 // not there, and not to be made
      FinalLink,               // the entry itself is a link, and links there are refused
      FinalNotAFolder,         // the folder itself is something other than a folder
      Dangling,                // a link leads nowhere
      Unresolvable,            // a link cannot be followed (a loop, no permission)
      NotAFolder,              // a link leads to something other than a folder
      LinkOfAnotherUser,       // a link on the way is neither the user's nor root's
      TargetOfAnotherUser,     // the folder is not the user's
      TargetOthersCanWrite,    // the folder is writable by others or by a group holding another user
      InSharedStickyFolder,    // the folder sits in a shared sticky folder such as /tmp
      InFolderOthersCanWrite,  // a folder above belongs to another user or is world-writable
      InFolderGroupCanWrite,   // a folder above is writable by a group holding another user
      GroupUnchecked,          // who a folder's group holds could not be learned
      OwnerUnchecked,          // whose a folder is could not be learned: it or the user is not mapped here
      System,                  // a step failed; `file` says which
    };
    Cause cause = Cause::System;
    // The name of the first link followed (the folder the user linked),
    // empty when none was; for LinkOfAnotherUser, the offending link's.
    std::string link;
    bool throughLink = false;  // LinkOfAnotherUser: reached through an earlier link
    std::string name;          // the entry's own name, the last of the path
    std::string at;            // the walked path of the folder or link at fault
    FileError file;            // for System
    // OwnerUnchecked: the home the account files give the user, where the
    // folder is not on the way to it; empty otherwise.
    std::string home;

    // The refusal of the entry `name` for `cause`, the fault at `at`.
    static Refusal of(Cause cause, std::string name, std::string at, std::string link = {});
    // A step that failed: `what` of `at`, with the error number `err`.
    static Refusal ofSystem(const char* what, const std::string& at, int err, std::string name);

    // Why, in the user's words, naming the folder at fault by its path:
    // "bin 位于其他用户可改动的文件夹 /srv/shared 中", ...; for a group
    // that could not be checked, with the command that makes the folder
    // safe; for an owner that could not be told, with the home to use.
    std::string reason() const;
    // Why the folder is not used, in English for the log.
    const char* risk() const;
  };
  using Cause = Refusal::Cause;

  enum class FinalLink { Follow, Refuse };
  enum class IfMissing { Create, Refuse };
  enum class Target {
    // A folder the user keeps files in: theirs, writable by nobody else,
    // and not directly in a shared sticky folder, where others may have
    // made its name first. Missing folders are made 0700 on the way when
    // IfMissing says so (those that a link leads to excepted).
    UsersFolder,
    // Anything: the caller judges the entry, knowing `inSharedFolder`.
    AnyEntry,
  };
  struct Options {
    Target target = Target::UsersFolder;
    FinalLink finalLink = FinalLink::Follow;
    IfMissing ifMissing = IfMissing::Refuse;
  };

  // Where the walk arrived.
  struct Arrival {
    UniqueFd entry;  // O_PATH: the very entry judged
    struct stat status{};
    std::string path;  // with every link resolved, as walked
    // The folder holding it lets others make names (root's sticky /tmp).
    bool inSharedFolder = false;
  };

  // Walks to the absolute `path` for `user`, judging groups through
  // `accounts`.
  [[nodiscard]] static Result<Arrival, Refusal> walk(const std::string& path, const Options& options, uid_t user,
                                                     AccountLookup::Operation& accounts);

  // What is wrong with the folder open as `folder` (status `st`) as one the
  // user keeps files in: TargetOfAnotherUser, TargetOthersCanWrite,
  // GroupUnchecked or OwnerUnchecked; none when nothing is.
  static std::optional<Cause> usersFolderFault(int folder, const struct stat& st, uid_t user,
                                               AccountLookup::Operation& accounts);
};

}  // namespace velmoran
