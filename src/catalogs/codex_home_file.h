#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/instant.h"
#include "platform/unique_fd.h"

namespace velmoran::catalogs {

// What the file system says of a path under ~/.codex, without following a
// final symbolic link.
struct CodexHomeFileStatus {
  bool isRegularFile = false;
  bool isSymbolicLink = false;
  std::uint64_t size = 0;
  Instant modifiedAt;
  // The modification time to the nanosecond, with the size and the inode:
  // file systems stamp times by the clock tick, so two appends within one
  // tick leave the time alone but not the size.
  struct Stamp {
    std::int64_t seconds = 0;
    long nanoseconds = 0;
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  Stamp stamp;

  // lstat of the path; none when it fails.
  static std::optional<CodexHomeFileStatus> of(const std::string& path);
};

// One of Codex's own files, opened for reading only. The open never follows
// a symbolic link and never blocks (O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC); the
// descriptor is then checked with fstat, so a link, FIFO or device swapped in
// after a directory listing is refused, and reads use pread on that
// descriptor. A value used by one thread at a time.
class CodexHomeFile {
 public:
  // None unless `path` is a regular file of at most `maxBytes` bytes.
  static std::optional<CodexHomeFile> open(const std::string& path, std::uint64_t maxBytes);

  std::uint64_t size() const { return size_; }
  // Exactly `length` bytes from `offset`; none when the read fails or the
  // file ends sooner (it shrank since it was opened).
  std::optional<std::string> readAt(std::uint64_t offset, std::size_t length) const;
  // Up to `length` bytes from `offset`, fewer at the end of the file; none
  // when a read fails.
  std::optional<std::string> readUpTo(std::uint64_t offset, std::size_t length) const;

 private:
  CodexHomeFile(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

}  // namespace velmoran::catalogs
