/*
 * Holds an exclusive flock on a file for as long as the returned object keeps its descriptor open.
 * The file stays on disk afterwards, so its presence says nothing; only the lock counts, and the
 * kernel drops it when the process dies.
 */
#include "platform/single_instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmoran {

namespace {

FileError systemError(const std::string& path, int error) {
  FileError e;
  e.code = FileError::Code::System;
  e.errorNumber = error;
  e.detail = path + ": " + std::strerror(error);
  return e;
}

}  // namespace

Result<std::optional<SingleInstanceLock>, FileError> SingleInstanceLock::acquire(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto folder = PrivateFiles::ensureDirectory(path.substr(0, slash));
    if (!folder.ok()) return Err(folder.error());
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(systemError(path, errno));
  struct stat st {};
  // O_CREAT also opens a file that was already there, so its type and owner are checked before
  // locking.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    FileError e;
    e.code = FileError::Code::NotRegularFile;
    e.detail = path;
    return Err(e);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    // Another holder is not an error: the result is ok, with an empty optional inside.
    if (error == EWOULDBLOCK) return std::optional<SingleInstanceLock>();
    return Err(systemError(path, error));
  }
  return std::optional<SingleInstanceLock>(SingleInstanceLock(fd));
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velmoran
