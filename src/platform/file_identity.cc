#include "platform/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace velmoran {

std::optional<FileIdentity> FileIdentity::of(const std::string& path) {
  // Opened first, then examined: the file judged is the file held.
  UniqueFd file(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0) return std::nullopt;
  FileIdentity identity;
  identity.device_ = static_cast<std::uint64_t>(st.st_dev);
  identity.inode_ = static_cast<std::uint64_t>(st.st_ino);
  identity.held_ = std::make_shared<const UniqueFd>(std::move(file));
  return identity;
}

}  // namespace velmoran
