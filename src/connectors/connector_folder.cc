#include "connectors/connector_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/random_uuid.h"

namespace velmoran::connectors {

namespace {

using Cause = ConnectorFolder::Refusal::Cause;
using Kind = ConnectorFiles::Kind;

// The length of randomUuid(): the suffix of our temporaries.
constexpr std::size_t kUuidBytes = 36;

// Older temporaries than this belong to a write that died, not one running.
constexpr time_t kStaleTemporarySeconds = 60;

// removeTree's depth: our bundle holds two files.
constexpr int kMaxTreeDepth = 64;

// "2026-12-13T19-11-46Z": ISO 8601 in UTC to the second, ":" made "-" so
// the name is safe in every file manager.
std::string backupTimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &utc);
  return text;
}

thread_local const std::function<void(const std::string&)>* replaceWindowHook = nullptr;

// Whether `name` in `folder` still holds `readBytes` (none: still no
// file), as a single regular file.
bool stillAsRead(const ConnectorFolder& folder, std::string_view name, const std::optional<std::string>& readBytes) {
  auto kind = folder.kindOf(name);
  if (!readBytes) return kind.ok() && *kind == Kind::Missing;
  if (!kind.ok() || *kind != Kind::RegularFile || folder.hardLinkCount(name) != 1u) return false;
  const auto now = folder.read(name);
  return now.ok() && now->bytes == *readBytes;
}

}  // namespace

ConnectorFiles::ReplaceWindowForTesting::ReplaceWindowForTesting(std::function<void(const std::string&)> hook)
    : hook_(std::move(hook)) {
  replaceWindowHook = &hook_;
}

ConnectorFiles::ReplaceWindowForTesting::~ReplaceWindowForTesting() { replaceWindowHook = nullptr; }

Result<ConnectorFolder, ConnectorFolder::Refusal> ConnectorFolder::open(const std::string& path, FinalLink finalLink,
                                                                        IfMissing ifMissing,
                                                                        AccountLookup::Operation& accounts) {
  auto walked = PathWalk::walk(path, {PathWalk::Target::UsersFolder, finalLink, ifMissing}, ::geteuid(), accounts);
  if (!walked.ok()) return Err(walked.error());
  return ConnectorFolder(std::move(walked->entry), walked->path);
}

Result<ConnectorFolder, ConnectorFolder::Refusal> ConnectorFolder::child(std::string_view name, IfMissing ifMissing,
                                                                         AccountLookup::Operation& accounts) const {
  const std::string own(name);
  const std::string here = pathOf(name);
  for (int attempt = 0; attempt <= PathWalk::kMaxCreations; ++attempt) {
    UniqueFd fd(::openat(fd_.get(), own.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      const int err = errno;
      if (err == ENOENT && ifMissing == IfMissing::Refuse) return Err(Refusal::of(Cause::Missing, own, here));
      if (err != ENOENT) return Err(Refusal::ofSystem("open", here, err, own));
      if (::mkdirat(fd_.get(), own.c_str(), 0700) != 0 && errno != EEXIST) {
        return Err(Refusal::ofSystem("mkdir", here, errno, own));
      }
      continue;
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return Err(Refusal::ofSystem("fstat", here, errno, own));
    if (S_ISLNK(st.st_mode)) return Err(Refusal::of(Cause::FinalLink, own, here));
    if (!S_ISDIR(st.st_mode)) return Err(Refusal::of(Cause::FinalNotAFolder, own, here));
    if (const auto cause = PathWalk::usersFolderFault(fd.get(), st, ::geteuid(), accounts)) {
      return Err(Refusal::of(*cause, own, here));
    }
    return ConnectorFolder(std::move(fd), here);
  }
  return Err(Refusal::ofSystem("mkdir", here, EEXIST, own));
}

Result<ConnectorFiles::Kind, FileError> ConnectorFolder::kindOf(std::string_view name) const {
  struct stat st{};
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Kind::Missing;
    return Err(FileError::fromErrno("lstat", pathOf(name), errno));
  }
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  if (S_ISREG(st.st_mode)) return Kind::RegularFile;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  return Kind::Other;
}

std::optional<mode_t> ConnectorFolder::modeOf(std::string_view name) const {
  struct stat st{};
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

bool ConnectorFolder::mayExecute(std::string_view name) const {
  return ::faccessat(fd_.get(), std::string(name).c_str(), X_OK, AT_EACCESS) == 0;
}

std::optional<unsigned long> ConnectorFolder::hardLinkCount(std::string_view name) const {
  struct stat st{};
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return static_cast<unsigned long>(st.st_nlink);
}

Result<ConnectorFiles::Contents, FileError> ConnectorFolder::read(std::string_view name) const {
  ConnectorFiles::Contents contents;
  auto bytes = PrivateFiles::readIn(fd_.get(), name, ConnectorFiles::kMaxFileBytes, &contents.mode, pathOf(name));
  if (!bytes.ok()) return Err(bytes.error());
  contents.bytes = std::move(bytes).value();
  return contents;
}

std::optional<bool> ConnectorFolder::isEmpty() const {
  const int listing = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return std::nullopt;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return std::nullopt;
  }
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entryName = entry->d_name;
    if (entryName != "." && entryName != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

Result<void, FileError> ConnectorFolder::makePrivate() const {
  // An O_PATH descriptor takes no fchmod; "." through it is the same folder.
  const UniqueFd folder(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || ::fchmod(folder.get(), 0700) != 0) return Err(FileError::fromErrno("chmod", path_, errno));
  return {};
}

Result<void, FileError> ConnectorFolder::writeAtomically(std::string_view name, std::string_view bytes,
                                                         mode_t mode) const {
  return PrivateFiles::writeAtomicallyIn(fd_.get(), name, bytes, mode, pathOf(name));
}

Result<ConnectorFiles::Replacement, FileError> ConnectorFolder::replaceIfUnchanged(
    std::string_view name, std::string_view bytes, mode_t mode, const std::optional<std::string>& readBytes) const {
  using Replacement = ConnectorFiles::Replacement;
  const std::string target(name);
  const std::string prefix = PrivateFiles::temporaryPrefix(name, ConnectorFiles::kTemporaryInfix, kUuidBytes);
  // Temporaries a killed write left: only regular files of ours, and only
  // old ones, so a write running in another process keeps its temporary.
  if (const int listing = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); listing >= 0) {
    if (DIR* dir = ::fdopendir(listing)) {
      const time_t now = std::time(nullptr);
      while (const dirent* entry = ::readdir(dir)) {
        if (!std::string_view(entry->d_name).starts_with(prefix)) continue;
        struct stat st{};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || now - st.st_mtim.tv_sec < kStaleTemporarySeconds) {
          continue;
        }
        // A temporary that cannot be removed is only clutter; the write goes on.
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
      }
      ::closedir(dir);
    } else {
      ::close(listing);
    }
  }
  const std::string temp = prefix + randomUuid();
  UniqueFd file(::openat(fd_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return Err(FileError::fromErrno("create", pathOf(temp), errno));
  // The final mode is set before the first byte, whatever the umask took away.
  int err = ::fchmod(file.get(), mode) == 0 ? 0 : errno;
  if (err == 0) err = writeAll(file.get(), bytes);
  if (err == 0 && ::fsync(file.get()) != 0) err = errno;
  if (err == 0) err = file.closeChecked();
  if (err != 0) {
    ::unlinkat(fd_.get(), temp.c_str(), 0);
    return Err(FileError::fromErrno("write", pathOf(temp), err));
  }
  if (replaceWindowHook != nullptr) (*replaceWindowHook)(pathOf(name));
  // The check and the rename are as close as they can be; an edit that
  // lands between them is the one window left, and no lock closes it, as
  // the other programs take none.
  if (!stillAsRead(*this, name, readBytes)) {
    ::unlinkat(fd_.get(), temp.c_str(), 0);
    return Replacement::ChangedSinceRead;
  }
  // A file created since the read is not replaced either.
  const bool creating = !readBytes;
  int renamed = creating ? ::renameat2(fd_.get(), temp.c_str(), fd_.get(), target.c_str(), RENAME_NOREPLACE)
                         : ::renameat(fd_.get(), temp.c_str(), fd_.get(), target.c_str());
  // A file system without the flag: the check above has to do.
  if (renamed != 0 && creating && (errno == EINVAL || errno == ENOSYS)) {
    renamed = ::renameat(fd_.get(), temp.c_str(), fd_.get(), target.c_str());
  }
  if (renamed != 0) {
    err = errno;
    ::unlinkat(fd_.get(), temp.c_str(), 0);
    if (creating && err == EEXIST) return Replacement::ChangedSinceRead;
    return Err(FileError::fromErrno("rename", pathOf(name), err));
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  if (const UniqueFd dir(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid()) ::fsync(dir.get());
  return Replacement::Written;
}

Result<std::string, FileError> ConnectorFolder::backupOf(std::string_view name, std::string_view bytes,
                                                         mode_t sourceMode) const {
  const std::string backup = std::string(name) + "." + backupTimeStamp() + "." + randomUuid() + ".bak";
  // Never wider than the original: a backup of a private file stays private.
  const mode_t mode = sourceMode & 0777;
  UniqueFd copy(::openat(fd_.get(), backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!copy.valid()) return Err(FileError::fromErrno("create", pathOf(backup), errno));
  int err = ::fchmod(copy.get(), mode) == 0 ? 0 : errno;
  if (err == 0) err = writeAll(copy.get(), bytes);
  if (err == 0 && ::fsync(copy.get()) != 0) err = errno;
  if (err == 0) err = copy.closeChecked();
  if (err != 0) {
    copy.reset();
    ::unlinkat(fd_.get(), backup.c_str(), 0);
    return Err(FileError::fromErrno("write", pathOf(backup), err));
  }
  return backup;
}

Result<bool, FileError> ConnectorFolder::remove(std::string_view name) const {
  if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  return Err(FileError::fromErrno("unlink", pathOf(name), errno));
}

void ConnectorFolder::removeIfEmpty(std::string_view name) const {
  // rmdir refuses a folder that holds anything, and never follows a link.
  ::unlinkat(fd_.get(), std::string(name).c_str(), AT_REMOVEDIR);
}

namespace {

// Empties the folder open as `folder`, then removes `name` from `parent`.
int removeTreeAt(int parent, const std::string& name, int depth) {
  if (depth > kMaxTreeDepth) return ELOOP;
  const int opened = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return errno;
  DIR* dir = ::fdopendir(opened);
  if (dir == nullptr) {
    const int err = errno;
    ::close(opened);
    return err;
  }
  int err = 0;
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string entryName = entry->d_name;
    if (entryName == "." || entryName == "..") continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir), entryName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.emplace_back(entryName, S_ISDIR(st.st_mode));
  }
  for (const auto& [entryName, isFolder] : entries) {
    const int removed = isFolder ? removeTreeAt(::dirfd(dir), entryName, depth + 1)
                                 : (::unlinkat(::dirfd(dir), entryName.c_str(), 0) == 0 ? 0 : errno);
    if (removed != 0 && removed != ENOENT && err == 0) err = removed;
  }
  ::closedir(dir);
  if (err != 0) return err;
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace

Result<void, FileError> ConnectorFolder::removeTree(std::string_view name) const {
  if (const int err = removeTreeAt(fd_.get(), std::string(name), 0); err != 0) {
    return Err(FileError::fromErrno("remove", pathOf(name), err));
  }
  return {};
}

}  // namespace velmoran::connectors
