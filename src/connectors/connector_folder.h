#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connector_files.h"
#include "platform/private_files.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace velmoran::connectors {

// A folder a connector writes in (~/.codex, ~/.workbuddy, the Antigravity
// plug-in folder, our DeepSeek and helper-script folders), walked to once
// from "/" and then held open: every read, write, temporary, backup,
// rename and removal happens relative to the descriptor, so a folder
// renamed or swapped after the walk cannot redirect any of them.
//
// The walk follows links component by component and accepts the folder
// only when nobody but the user (and root) can take it away or replace it:
// every link on the way is the user's or root's; every folder on the way is
// the user's or root's and writable by nobody else, unless it is root's and
// sticky (such as /tmp), and even then the folder is not directly in it;
// the folder itself is the user's and writable by nobody else. "Nobody
// else" covers a group holding another user and the accounts and groups a
// POSIX ACL lets write; the user's private group is fine. A value;
// movable; used by one thread at a time; blocking.
class ConnectorFolder {
 public:
  // The users holding a group: its listed members and those whose primary
  // group it is; none when that cannot be learned, which counts as held by
  // others.
  using GroupMembers = std::function<std::optional<std::vector<uid_t>>(gid_t group)>;
  // The system's accounts, through getgrgid_r, getpwnam_r and getpwent_r.
  // Bounded: a group of more than kMaxGroupMembers names, or more than
  // kMaxAccounts accounts to look through, is none.
  static std::optional<std::vector<uid_t>> systemGroupMembers(gid_t group);
  static constexpr std::size_t kMaxGroupMembers = 4096;
  static constexpr std::size_t kMaxAccounts = 1 << 16;
  // The kernel's own bound on links in one path.
  static constexpr int kMaxLinks = 40;

  // Why a folder was not opened.
  struct Refusal {
    enum class Cause {
      Missing,                 // not there, and not to be made
      FinalLink,               // the folder itself is a link, and links there are refused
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
      System,                  // a step failed; `file` says which
    };
    Cause cause = Cause::System;
    // The name of the first link followed (the folder the user linked),
    // empty when none was; for LinkOfAnotherUser, the offending link's.
    std::string link;
    bool throughLink = false;  // LinkOfAnotherUser: reached through an earlier link
    std::string name;          // the folder's own name
    FileError file;            // for System

    // Why, in the user's words, naming folders only by name:
    // ".codex 是符号链接，指向其他用户的文件夹", ...
    std::string reason() const;
  };

  enum class FinalLink { Follow, Refuse };
  enum class IfMissing { Create, Refuse };

  // Walks to the absolute `path`. Missing folders are made 0700 on the way
  // when `ifMissing` says so (those that a link leads to excepted: a link to
  // nowhere is refused).
  [[nodiscard]] static Result<ConnectorFolder, Refusal> open(const std::string& path, FinalLink finalLink,
                                                             IfMissing ifMissing,
                                                             const GroupMembers& members = systemGroupMembers);

  // The folder inside this one called `name`, which must be a real folder
  // (never a link) passing the same rules.
  [[nodiscard]] Result<ConnectorFolder, Refusal> child(std::string_view name, IfMissing ifMissing) const;

  // The folder's path with every link resolved, as walked: for messages and the log.
  const std::string& path() const { return path_; }
  std::string pathOf(std::string_view name) const { return path_ + "/" + std::string(name); }

  // What is at `name`, without following a link.
  [[nodiscard]] Result<ConnectorFiles::Kind, FileError> kindOf(std::string_view name) const;
  // The file's permission bits, not following a link; none when it cannot be examined.
  std::optional<mode_t> modeOf(std::string_view name) const;
  // Whether we may run the file `name`.
  bool mayExecute(std::string_view name) const;
  // Hard links to the file `name`; none when it cannot be examined.
  std::optional<unsigned long> hardLinkCount(std::string_view name) const;
  // A regular file read without following a link, checked with fstat on the
  // open descriptor; at most ConnectorFiles::kMaxFileBytes.
  [[nodiscard]] Result<ConnectorFiles::Contents, FileError> read(std::string_view name) const;
  // Whether the folder lists no entry; none when it cannot be listed.
  std::optional<bool> isEmpty() const;
  // Gives the folder mode 0700.
  [[nodiscard]] Result<void, FileError> makePrivate() const;

  // Replaces `name` through a temp file carrying `mode` from the start,
  // fsyncs, renames and fsyncs the folder.
  [[nodiscard]] Result<void, FileError> writeAtomically(std::string_view name, std::string_view bytes,
                                                        mode_t mode) const;
  // ConnectorFiles::replaceIfUnchanged, inside this folder.
  [[nodiscard]] Result<ConnectorFiles::Replacement, FileError> replaceIfUnchanged(
      std::string_view name, std::string_view bytes, mode_t mode, const std::optional<std::string>& readBytes) const;
  // A byte-for-byte copy of bytes read from `name` beside it, named
  // "<name>.<UTC time with - for :>.<UUID>.bak", created exclusively with
  // the source's permission bits. The backup's name.
  [[nodiscard]] Result<std::string, FileError> backupOf(std::string_view name, std::string_view bytes,
                                                        mode_t mode) const;
  // Removes the file `name`; false when nothing was there.
  [[nodiscard]] Result<bool, FileError> remove(std::string_view name) const;
  // Removes the folder `name` when it is empty; failures change nothing.
  void removeIfEmpty(std::string_view name) const;
  // Removes the real folder `name` and everything in it, never following a
  // link inside; at most 64 levels deep.
  [[nodiscard]] Result<void, FileError> removeTree(std::string_view name) const;

 private:
  ConnectorFolder(UniqueFd fd, std::string path, GroupMembers members)
      : fd_(std::move(fd)), path_(std::move(path)), members_(std::move(members)) {}

  UniqueFd fd_;  // O_PATH
  std::string path_;
  GroupMembers members_;
};

}  // namespace velmoran::connectors
