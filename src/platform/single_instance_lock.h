#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/private_files.h"
#include "platform/result.h"

namespace velmoran {

// The one running application of a user: an exclusive flock on a lock file
// in the private run folder, held for the life of the process and released
// by the kernel when the process ends however it ends (kill -9 included), so
// a stale lock never blocks a later start. Main thread at start-up.
class SingleInstanceLock {
 public:
  // The lock, or none when another process holds it. Creates the folder
  // (0700) and the file (0600) when missing; refuses a path that is a
  // symlink or not a regular file.
  [[nodiscard]] static Result<std::optional<SingleInstanceLock>, FileError> acquire(const std::string& path);

  SingleInstanceLock(SingleInstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SingleInstanceLock& operator=(SingleInstanceLock&&) = delete;
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
  ~SingleInstanceLock();

 private:
  explicit SingleInstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velmoran
