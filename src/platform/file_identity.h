#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace velmoran {

// Which file a path names, told apart from every file created under that
// name later. Device and inode number alone cannot: ext4 hands a freed
// number to the next file made in the folder, and a birth time, where one
// is recorded, comes from the kernel's coarse clock, the same for two files
// made within a few milliseconds. So the identity holds its file by an
// O_PATH descriptor: while it lives, the inode stays allocated and its
// number cannot go to another file. O_PATH takes no lock, and closing it
// releases none of the process's POSIX locks (SQLite's among them). The
// cost: a removed file's blocks are freed only when the last copy of its
// identity goes.
//
// Two identities compare equal when they hold the same file. A value;
// copies share the descriptor, which closes with the last one. Any thread.
class FileIdentity {
 public:
  // The file at `path`, not following a final link; none when nothing is
  // there or it cannot be reached.
  static std::optional<FileIdentity> of(const std::string& path);

  std::uint64_t inode() const { return inode_; }

  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.device_ == b.device_ && a.inode_ == b.inode_;
  }

 private:
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::shared_ptr<const UniqueFd> held_;  // O_PATH
};

}  // namespace velmoran
