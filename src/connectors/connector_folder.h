#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connector_files.h"
#include "platform/account_lookup.h"
#include "platform/path_walk.h"
#include "platform/private_files.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace velmoran::connectors {

// A folder a connector writes in (~/.codex, ~/.workbuddy, the Antigravity
// plug-in folder, our DeepSeek and helper-script folders), walked to once
// from "/" by PathWalk, whose rules say which folders are refused, and then
// held open: every read, write, temporary, backup, rename and removal
// happens relative to the descriptor, so a folder renamed or swapped after
// the walk cannot redirect any of them. Groups are judged through the
// request's AccountLookup::Operation, so one connect lists the accounts at
// most once. A value; movable; used by one thread at a time; blocking.
class ConnectorFolder {
 public:
  using Refusal = PathWalk::Refusal;
  using FinalLink = PathWalk::FinalLink;
  using IfMissing = PathWalk::IfMissing;

  // Walks to the absolute `path`. Missing folders are made 0700 on the way
  // when `ifMissing` says so (those that a link leads to excepted: a link to
  // nowhere is refused).
  [[nodiscard]] static Result<ConnectorFolder, Refusal> open(const std::string& path, FinalLink finalLink,
                                                             IfMissing ifMissing, AccountLookup::Operation& accounts);

  // The folder inside this one called `name`, which must be a real folder
  // (never a link) passing the same rules.
  [[nodiscard]] Result<ConnectorFolder, Refusal> child(std::string_view name, IfMissing ifMissing,
                                                       AccountLookup::Operation& accounts) const;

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
  ConnectorFolder(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;  // O_PATH
  std::string path_;
};

}  // namespace velmoran::connectors
