#include "connectors/connector_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>

#include "platform/random_uuid.h"

namespace velmoran::connectors {

namespace {

using Cause = ConnectorFolder::Refusal::Cause;
using Kind = ConnectorFiles::Kind;

// The length of randomUuid(): the suffix of our temporaries.
constexpr std::size_t kUuidBytes = 36;

// Older temporaries than this belong to a write that died, not one running.
constexpr time_t kStaleTemporarySeconds = 60;

// Folders made on the way, and names found taken meanwhile, before the walk gives up.
constexpr int kMaxCreations = 64;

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

// One name still to walk; `fromLink` when a link's text gave it.
struct Step {
  std::string name;
  bool fromLink = false;
};

void pushFront(std::deque<Step>& pending, std::string_view path, bool fromLink) {
  std::vector<Step> steps;
  for (std::size_t start = 0; start < path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) steps.push_back({std::string(path.substr(start, end - start)), fromLink});
    start = end + 1;
  }
  pending.insert(pending.begin(), steps.begin(), steps.end());
}

// Whether a group lets none but `user` and root write: root may write
// anywhere, so only a third account counts.
bool heldOnlyBy(gid_t group, uid_t user, const ConnectorFolder::GroupMembers& members) {
  const auto holders = members(group);
  if (!holders) return false;
  return std::all_of(holders->begin(), holders->end(), [user](uid_t who) { return who == user || who == 0; });
}

enum class Writers { None, Group, Others };

// The accounts and groups a POSIX access ACL names with write permission;
// none when the folder has no ACL. With an ACL the group bits are its mask,
// so these may write whenever the bits allow the group to.
struct AclWriters {
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
};

std::optional<AclWriters> aclWriters(int folder) {
  // The xattr calls take no O_PATH descriptor; its /proc link is the same folder.
  const std::string self = "/proc/self/fd/" + std::to_string(folder);
  // The kernel's on-disk form: a version, then (tag, permissions, id) entries.
  constexpr std::uint32_t kVersion = 2;
  constexpr std::uint16_t kNamedUser = 0x02;
  constexpr std::uint16_t kNamedGroup = 0x08;
  constexpr std::uint16_t kWrite = 0x02;
  std::vector<unsigned char> acl(4 + 8 * 1024);
  const ssize_t n = ::getxattr(self.c_str(), "system.posix_acl_access", acl.data(), acl.size());
  if (n < 0) {
    if (errno == ENODATA || errno == EOPNOTSUPP) return AclWriters{};
    return std::nullopt;
  }
  const auto le = [&acl](std::size_t at, std::size_t bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<std::uint32_t>(acl[at + i]) << (8 * i);
    return value;
  };
  const auto size = static_cast<std::size_t>(n);
  if (size < 4 || (size - 4) % 8 != 0 || le(0, 4) != kVersion) return std::nullopt;
  AclWriters writers;
  for (std::size_t at = 4; at < size; at += 8) {
    const auto tag = le(at, 2);
    if ((le(at + 2, 2) & kWrite) == 0) continue;
    if (tag == kNamedUser) writers.users.push_back(static_cast<uid_t>(le(at + 4, 4)));
    if (tag == kNamedGroup) writers.groups.push_back(static_cast<gid_t>(le(at + 4, 4)));
  }
  return writers;
}

// Who besides the user and root may write the folder open as `folder`.
Writers othersWhoMayWrite(int folder, const struct stat& st, uid_t user, const ConnectorFolder::GroupMembers& members) {
  if ((st.st_mode & S_IWOTH) != 0) return Writers::Others;
  if ((st.st_mode & S_IWGRP) == 0) return Writers::None;
  if (!heldOnlyBy(st.st_gid, user, members)) return Writers::Group;
  // An ACL that cannot be read may name anybody.
  const auto acl = aclWriters(folder);
  if (!acl) return Writers::Others;
  for (const uid_t who : acl->users) {
    if (who != user && who != 0) return Writers::Others;
  }
  for (const gid_t group : acl->groups) {
    if (!heldOnlyBy(group, user, members)) return Writers::Group;
  }
  return Writers::None;
}

// What is wrong with a folder on the way (`target`: the folder itself) for
// a user who wants nobody else to take it away or replace it; none when
// nothing is.
std::optional<Cause> unsafeFolder(int folder, const struct stat& st, bool target, uid_t user,
                                  const ConnectorFolder::GroupMembers& members) {
  if (st.st_uid != user && (target || st.st_uid != 0)) {
    return target ? Cause::TargetOfAnotherUser : Cause::InFolderOthersCanWrite;
  }
  const Writers writers = othersWhoMayWrite(folder, st, user, members);
  if (writers == Writers::None) return std::nullopt;
  if (target) return Cause::TargetOthersCanWrite;
  // In root's sticky folder only an entry's owner may rename it: one of
  // ours stays ours. Whether the folder sits directly in one is judged apart.
  if (st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) return std::nullopt;
  return writers == Writers::Group ? Cause::InFolderGroupCanWrite : Cause::InFolderOthersCanWrite;
}

bool sharedSticky(int folder, const struct stat& st, uid_t user, const ConnectorFolder::GroupMembers& members) {
  return (st.st_mode & S_ISVTX) != 0 && othersWhoMayWrite(folder, st, user, members) != Writers::None;
}

ConnectorFolder::Refusal refusal(Cause cause, std::string link, std::string name) {
  ConnectorFolder::Refusal r;
  r.cause = cause;
  r.link = std::move(link);
  r.name = std::move(name);
  return r;
}

ConnectorFolder::Refusal systemRefusal(const char* what, const std::string& path, int err, std::string name) {
  ConnectorFolder::Refusal r = refusal(Cause::System, {}, std::move(name));
  r.file = FileError::fromErrno(what, path, err);
  return r;
}

std::string joined(const std::string& folder, std::string_view name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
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

std::optional<std::vector<uid_t>> ConnectorFolder::systemGroupMembers(gid_t group) {
  std::vector<uid_t> holders;
  std::vector<char> buffer(16 * 1024);
  struct group entry{};
  struct group* found = nullptr;
  int err = 0;
  while ((err = ::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (std::size_t{1} << 22)) {
    buffer.resize(buffer.size() * 2);
  }
  // A group the system does not know may still be any process's.
  if (err != 0 || found == nullptr) return std::nullopt;
  std::size_t names = 0;
  for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (++names > kMaxGroupMembers) return std::nullopt;
    struct passwd account{};
    struct passwd* user = nullptr;
    std::vector<char> accountBuffer(16 * 1024);
    if (::getpwnam_r(*member, &account, accountBuffer.data(), accountBuffer.size(), &user) != 0) return std::nullopt;
    // A listed name without an account is nobody who can log in.
    if (user != nullptr) holders.push_back(user->pw_uid);
  }
  // getpwent keeps one position for the whole process.
  static std::mutex enumeration;  // guards the getpwent position
  const std::lock_guard<std::mutex> lock(enumeration);
  ::setpwent();
  std::size_t accounts = 0;
  bool complete = true;
  while (true) {
    struct passwd account{};
    struct passwd* next = nullptr;
    const int got = ::getpwent_r(&account, buffer.data(), buffer.size(), &next);
    if (got == ENOENT || (got == 0 && next == nullptr)) break;
    if (got != 0 || ++accounts > kMaxAccounts) {
      complete = false;
      break;
    }
    if (next->pw_gid == group) holders.push_back(next->pw_uid);
  }
  ::endpwent();
  if (!complete) return std::nullopt;
  return holders;
}

std::string ConnectorFolder::Refusal::reason() const {
  if (cause == Cause::LinkOfAnotherUser) {
    return throughLink ? link + " 是符号链接，指向其他用户的符号链接" : link + " 是其他用户的符号链接";
  }
  if (!link.empty()) {
    switch (cause) {
      case Cause::Dangling: return link + " 是指向不存在位置的符号链接";
      case Cause::NotAFolder: return link + " 是符号链接，指向的不是文件夹";
      case Cause::TargetOfAnotherUser: return link + " 是符号链接，指向其他用户的文件夹";
      case Cause::TargetOthersCanWrite: return link + " 是符号链接，指向其他用户可写入的文件夹";
      case Cause::InSharedStickyFolder: return link + " 是符号链接，指向共享粘滞文件夹（如 /tmp）中的文件夹";
      case Cause::InFolderOthersCanWrite: return link + " 是符号链接，指向的文件夹位于其他用户可改动的文件夹中";
      case Cause::InFolderGroupCanWrite:
        return link + " 是符号链接，指向的文件夹位于其他用户可经由用户组改动的文件夹中";
      default: return link + " 是无法跟随的符号链接";
    }
  }
  switch (cause) {
    case Cause::Missing: return name + " 不存在";
    case Cause::FinalLink: return name + " 是符号链接";
    case Cause::FinalNotAFolder: return name + " 不是文件夹";
    case Cause::TargetOfAnotherUser: return name + " 是其他用户的文件夹";
    case Cause::TargetOthersCanWrite: return name + " 是其他用户可写入的文件夹";
    case Cause::InSharedStickyFolder: return name + " 位于共享粘滞文件夹（如 /tmp）中";
    case Cause::InFolderOthersCanWrite: return name + " 位于其他用户可改动的文件夹中";
    case Cause::InFolderGroupCanWrite: return name + " 位于其他用户可经由用户组改动的文件夹中";
    case Cause::System: return file.description();
    default: return name + " 无法逐级打开";
  }
}

Result<ConnectorFolder, ConnectorFolder::Refusal> ConnectorFolder::open(const std::string& path, FinalLink finalLink,
                                                                        IfMissing ifMissing,
                                                                        const GroupMembers& members) {
  const uid_t user = ::geteuid();
  const auto slash = path.find_last_of('/');
  const std::string ownName = slash == std::string::npos ? path : path.substr(slash + 1);
  if (path.empty() || path.front() != '/' || ownName.empty()) {
    return Err(systemRefusal("open", path, EINVAL, ownName));
  }
  // Each folder on the way, open as walked: "/" first, the folder last.
  struct Level {
    UniqueFd fd;
    struct stat st{};
    std::string path;
  };
  std::vector<Level> chain;
  {
    Level root{UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), {}, "/"};
    if (!root.fd.valid() || ::fstat(root.fd.get(), &root.st) != 0) return Err(systemRefusal("open", "/", errno, ownName));
    if (const auto cause = unsafeFolder(root.fd.get(), root.st, false, user, members)) return Err(refusal(*cause, {}, ownName));
    chain.push_back(std::move(root));
  }
  std::deque<Step> pending;
  pushFront(pending, path, false);
  std::string firstLink;
  int links = 0;
  int creations = 0;
  const auto refuse = [&](Cause cause) { return Err(refusal(cause, firstLink, ownName)); };
  while (!pending.empty()) {
    const Step step = std::move(pending.front());
    pending.pop_front();
    if (step.name == ".") continue;
    if (step.name == "..") {
      if (chain.size() > 1) chain.pop_back();
      continue;
    }
    const bool last = pending.empty();
    const Level& parent = chain.back();
    const std::string here = joined(parent.path, step.name);
    UniqueFd fd(::openat(parent.fd.get(), step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      const int err = errno;
      if (err == ENOENT && step.fromLink) return refuse(Cause::Dangling);
      if (err == ENOENT && ifMissing == IfMissing::Refuse) return refuse(Cause::Missing);
      if (err == ENOENT && ++creations <= kMaxCreations) {
        // Taken meanwhile: whatever it is now is walked again.
        if (::mkdirat(parent.fd.get(), step.name.c_str(), 0700) != 0 && errno != EEXIST) {
          return Err(systemRefusal("mkdir", here, errno, ownName));
        }
        pending.push_front(step);
        continue;
      }
      if (links > 0) return refuse(Cause::Unresolvable);
      return Err(systemRefusal("open", here, err, ownName));
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return Err(systemRefusal("fstat", here, errno, ownName));
    if (S_ISLNK(st.st_mode)) {
      if (last && !step.fromLink && finalLink == FinalLink::Refuse) return refuse(Cause::FinalLink);
      if (st.st_uid != user && st.st_uid != 0) {
        Refusal r = refusal(Cause::LinkOfAnotherUser, firstLink.empty() ? step.name : firstLink, ownName);
        r.throughLink = !firstLink.empty();
        return Err(r);
      }
      if (firstLink.empty()) firstLink = step.name;
      if (++links > kMaxLinks) return refuse(Cause::Unresolvable);
      // The link just checked is the one read: an empty name reads the
      // O_PATH descriptor's own link.
      char text[PATH_MAX];
      const ssize_t n = ::readlinkat(fd.get(), "", text, sizeof text);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return refuse(Cause::Unresolvable);
      const std::string_view target(text, static_cast<std::size_t>(n));
      if (target.front() == '/') chain.resize(1);
      pushFront(pending, target, true);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (step.fromLink) return refuse(Cause::NotAFolder);
      if (last) return refuse(Cause::FinalNotAFolder);
      return Err(systemRefusal("open", here, ENOTDIR, ownName));
    }
    if (auto cause = unsafeFolder(fd.get(), st, last, user, members)) {
      // The folder a link names is what the user sees as the link's target.
      const bool linkTarget = step.fromLink && (pending.empty() || !pending.front().fromLink);
      if (linkTarget && *cause == Cause::InFolderOthersCanWrite && st.st_uid != user && st.st_uid != 0) {
        cause = Cause::TargetOfAnotherUser;
      } else if (linkTarget && (*cause == Cause::InFolderOthersCanWrite || *cause == Cause::InFolderGroupCanWrite)) {
        cause = Cause::TargetOthersCanWrite;
      }
      return refuse(*cause);
    }
    chain.push_back({std::move(fd), st, here});
  }
  if (chain.size() < 2) return Err(systemRefusal("open", path, EISDIR, ownName));
  // Others cannot rename our folder in a shared sticky folder, but they may
  // have made the name before we did.
  const Level& around = chain[chain.size() - 2];
  if (sharedSticky(around.fd.get(), around.st, user, members)) return refuse(Cause::InSharedStickyFolder);
  return ConnectorFolder(std::move(chain.back().fd), chain.back().path, members);
}

Result<ConnectorFolder, ConnectorFolder::Refusal> ConnectorFolder::child(std::string_view name,
                                                                         IfMissing ifMissing) const {
  const std::string own(name);
  const std::string here = pathOf(name);
  for (int attempt = 0; attempt <= kMaxCreations; ++attempt) {
    UniqueFd fd(::openat(fd_.get(), own.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      const int err = errno;
      if (err == ENOENT && ifMissing == IfMissing::Refuse) return Err(refusal(Cause::Missing, {}, own));
      if (err != ENOENT) return Err(systemRefusal("open", here, err, own));
      if (::mkdirat(fd_.get(), own.c_str(), 0700) != 0 && errno != EEXIST) {
        return Err(systemRefusal("mkdir", here, errno, own));
      }
      continue;
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return Err(systemRefusal("fstat", here, errno, own));
    if (S_ISLNK(st.st_mode)) return Err(refusal(Cause::FinalLink, {}, own));
    if (!S_ISDIR(st.st_mode)) return Err(refusal(Cause::FinalNotAFolder, {}, own));
    if (const auto cause = unsafeFolder(fd.get(), st, true, ::geteuid(), members_)) return Err(refusal(*cause, {}, own));
    return ConnectorFolder(std::move(fd), here, members_);
  }
  return Err(systemRefusal("mkdir", here, EEXIST, own));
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
