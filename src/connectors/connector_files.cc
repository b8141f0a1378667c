#include "connectors/connector_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/app_paths.h"
#include "platform/canonical_json.h"
#include "platform/random_uuid.h"
#include "platform/unique_fd.h"

namespace velmoran::connectors {

namespace {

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

std::string lastComponent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The length of randomUuid(): the suffix of our temporaries.
constexpr std::size_t kUuidBytes = 36;

// Older temporaries than this belong to a write that died, not one running.
constexpr time_t kStaleTemporarySeconds = 60;

thread_local const std::function<void(const std::string&)>* replaceWindowHook = nullptr;

// Removes ".<name>.velmoran-tmp-*" files in `folder` that a killed write
// left: only regular files of ours, and only old ones, so a write running
// in another process keeps its temporary.
void removeStaleTemporaries(const std::string& folder, const std::string& name) {
  const std::string prefix = PrivateFiles::temporaryPrefix(name, ConnectorFiles::kTemporaryInfix, kUuidBytes);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;  // the write that follows reports the folder
  const time_t now = std::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    if (!std::string_view(entry->d_name).starts_with(prefix)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || now - st.st_mtim.tv_sec < kStaleTemporarySeconds) continue;
    // A temporary that cannot be removed is only clutter; the write goes on.
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

// Whether `path` still holds `readBytes` (none: still no file), as a single
// regular file.
bool stillAsRead(const std::string& path, const std::optional<std::string>& readBytes) {
  struct stat st{};
  if (!readBytes) return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  if (static_cast<std::size_t>(st.st_size) != readBytes->size()) return false;
  const auto now = ConnectorFiles::readRegularFile(path);
  return now.ok() && now->bytes == *readBytes;
}

}  // namespace

ConnectorFiles::ReplaceWindowForTesting::ReplaceWindowForTesting(std::function<void(const std::string&)> hook)
    : hook_(std::move(hook)) {
  replaceWindowHook = &hook_;
}

ConnectorFiles::ReplaceWindowForTesting::~ReplaceWindowForTesting() { replaceWindowHook = nullptr; }

std::string ConnectorFiles::quotePath(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string ConnectorFiles::helperScriptText(std::string_view executablePath, std::string_view helperSwitch) {
  std::string text = "#!/bin/sh\nexport ";
  text += kMarker;
  text += "\nexec ";
  text += quotePath(executablePath);
  text += ' ';
  text += helperSwitch;
  text += '\n';
  return text;
}

std::string ConnectorFiles::hookCommand(std::string_view helperPath, std::string_view helperSwitch) {
  std::string command(kOwnedCommandPrefix);
  command += quotePath(helperPath);
  command += ' ';
  command += helperSwitch;
  return command;
}

bool ConnectorFiles::isOwnEntry(const nlohmann::json& entry) {
  if (!entry.is_object() || entry.empty()) return false;
  const auto command = entry.find("command");
  if (command == entry.end() || !command->is_string()) return false;
  return command->get_ref<const std::string&>().starts_with(kOwnedCommandPrefix);
}

bool ConnectorFiles::isListOfObjects(const nlohmann::json& value) {
  if (!value.is_array()) return false;
  for (const auto& element : value) {
    if (!element.is_object()) return false;
  }
  return true;
}

std::optional<std::string> ConnectorFiles::applicationExecutablePath() {
  if (const char* image = std::getenv("APPIMAGE"); image != nullptr && image[0] == '/') return std::string(image);
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  std::string path(buffer, static_cast<std::size_t>(n));
  // The kernel marks an executable replaced while running; the new file at
  // the same path is the one to run next time.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

Result<ConnectorFiles::Kind, FileError> ConnectorFiles::kindOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Kind::Missing;
    return Err(FileError::fromErrno("lstat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  if (S_ISREG(st.st_mode)) return Kind::RegularFile;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  return Kind::Other;
}

Result<std::string, ConnectorFiles::FolderLinkRefusal> ConnectorFiles::followFolderLink(const std::string& link) {
  const uid_t user = ::geteuid();
  struct stat st{};
  if (::lstat(link.c_str(), &st) != 0) return Err(errno == ENOENT ? FolderLinkRefusal::Dangling : FolderLinkRefusal::Unresolvable);
  if (st.st_uid != user) return Err(FolderLinkRefusal::LinkOfAnotherUser);
  char* resolved = ::realpath(link.c_str(), nullptr);
  if (resolved == nullptr) {
    return Err(errno == ENOENT || errno == ENOTDIR ? FolderLinkRefusal::Dangling : FolderLinkRefusal::Unresolvable);
  }
  std::string target(resolved);
  std::free(resolved);
  if (::stat(target.c_str(), &st) != 0) return Err(FolderLinkRefusal::Unresolvable);
  if (!S_ISDIR(st.st_mode)) return Err(FolderLinkRefusal::NotAFolder);
  if (st.st_uid != user) return Err(FolderLinkRefusal::TargetOfAnotherUser);
  // Whoever may rename a folder on the way may put another one in its place.
  for (std::string folder = AppPaths::parentOf(target), below = target; folder != below;
       below = folder, folder = AppPaths::parentOf(folder)) {
    if (::stat(folder.c_str(), &st) != 0) return Err(FolderLinkRefusal::Unresolvable);
    const bool sharedSticky = (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
    // In a sticky folder others cannot rename our folder, but they may have
    // made the name before we did: only a folder further up may be one.
    if (sharedSticky && below == target) return Err(FolderLinkRefusal::InSharedStickyFolder);
    if ((st.st_uid != user && st.st_uid != 0) || ((st.st_mode & S_IWOTH) != 0 && !sharedSticky)) {
      return Err(FolderLinkRefusal::InFolderOthersCanWrite);
    }
  }
  return target;
}

std::optional<bool> ConnectorFiles::isEmptyFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

std::optional<unsigned long> ConnectorFiles::hardLinkCount(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned long>(st.st_nlink);
}

std::string ConnectorFiles::JsonRefusal::reason() const {
  using Code = CanonicalJsonError::Code;
  switch (code) {
    case Code::Malformed:
      return "第 " + std::to_string(position.line) + " 行第 " + std::to_string(position.column) + " 列，" +
             (endedEarly ? "内容在 JSON 结束前中断" : "语法错误");
    case Code::TooDeep: return "嵌套超过 " + std::to_string(kMaxJsonDepth) + " 层";
    case Code::TooManyValues: return "超过 " + std::to_string(kMaxJsonValues) + " 个值";
    case Code::DeadlinePassed: return "读取超时";
  }
  return "语法错误";
}

Result<nlohmann::json, ConnectorFiles::JsonRefusal> ConnectorFiles::parseJson(std::string_view text) {
  // No deadline: the value budget and kMaxFileBytes already bound the time.
  auto value = CanonicalJson::parseBounded(text, {kMaxJsonValues, kMaxJsonDepth, std::nullopt});
  if (value.ok()) return std::move(value).value();
  const CanonicalJsonError& error = value.error();
  JsonRefusal refusal;
  refusal.code = error.code;
  if (error.code == CanonicalJsonError::Code::Malformed) {
    refusal.position = error.positionIn(text);
    refusal.endedEarly = error.endedEarly(text);
  }
  return Err(refusal);
}

nlohmann::json ConnectorFiles::parseJsonOrNull(std::string_view text) {
  auto value = parseJson(text);
  return value.ok() ? std::move(value).value() : nlohmann::json();
}

Result<ConnectorFiles::Contents, FileError> ConnectorFiles::readRegularFile(const std::string& path) {
  Contents contents;
  auto bytes = PrivateFiles::read(path, kMaxFileBytes, &contents.mode);
  if (!bytes.ok()) return Err(bytes.error());
  contents.bytes = std::move(bytes).value();
  return contents;
}

Result<void, FileError> ConnectorFiles::createFolders(const std::string& path) {
  return PrivateFiles::ensureDirectory(path);
}

Result<void, FileError> ConnectorFiles::writeAtomically(const std::string& path, std::string_view bytes,
                                                        mode_t mode) {
  return PrivateFiles::writeAtomically(path, bytes, mode);
}

Result<ConnectorFiles::Replacement, FileError> ConnectorFiles::replaceIfUnchanged(
    const std::string& path, std::string_view bytes, mode_t mode, const std::optional<std::string>& readBytes) {
  const std::string folder = AppPaths::parentOf(path);
  const std::string name = lastComponent(path);
  removeStaleTemporaries(folder, name);
  const std::string temp = folder + "/" + PrivateFiles::temporaryPrefix(name, kTemporaryInfix, kUuidBytes) + randomUuid();
  UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return Err(FileError::fromErrno("create", temp, errno));
  // The final mode is set before the first byte, whatever the umask took away.
  int err = ::fchmod(file.get(), mode) == 0 ? 0 : errno;
  if (err == 0) err = writeAll(file.get(), bytes);
  if (err == 0 && ::fsync(file.get()) != 0) err = errno;
  if (err == 0) err = file.closeChecked();
  if (err != 0) {
    ::unlink(temp.c_str());
    return Err(FileError::fromErrno("write", temp, err));
  }
  if (replaceWindowHook != nullptr) (*replaceWindowHook)(path);
  // The check and the rename are as close as they can be; an edit that
  // lands between them is the one window left, and no lock closes it, as
  // the other programs take none.
  if (!stillAsRead(path, readBytes)) {
    ::unlink(temp.c_str());
    return Replacement::ChangedSinceRead;
  }
  // A file created since the read is not replaced either.
  const bool creating = !readBytes;
  int renamed = creating ? ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE)
                         : ::rename(temp.c_str(), path.c_str());
  // A file system without the flag: the check above has to do.
  if (renamed != 0 && creating && (errno == EINVAL || errno == ENOSYS)) renamed = ::rename(temp.c_str(), path.c_str());
  if (renamed != 0) {
    err = errno;
    ::unlink(temp.c_str());
    if (creating && err == EEXIST) return Replacement::ChangedSinceRead;
    return Err(FileError::fromErrno("rename", path, err));
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  if (const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid()) ::fsync(dir.get());
  return Replacement::Written;
}

Result<std::optional<std::string>, FileError> ConnectorFiles::backup(const std::string& path) {
  auto kind = kindOf(path);
  if (!kind.ok()) return Err(kind.error());
  if (*kind == Kind::Missing) return std::optional<std::string>();
  auto source = readRegularFile(path);
  if (!source.ok()) return Err(source.error());
  auto made = backupOf(path, source->bytes, source->mode);
  if (!made.ok()) return Err(made.error());
  return std::optional<std::string>(std::move(made).value());
}

Result<std::string, FileError> ConnectorFiles::backupOf(const std::string& path, std::string_view bytes,
                                                        mode_t sourceMode) {
  const std::string name =
      AppPaths::parentOf(path) + "/" + lastComponent(path) + "." + backupTimeStamp() + "." + randomUuid() + ".bak";
  // Never wider than the original: a backup of a private file stays private.
  const mode_t mode = sourceMode & 0777;
  UniqueFd copy(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!copy.valid()) return Err(FileError::fromErrno("create", name, errno));
  int err = ::fchmod(copy.get(), mode) == 0 ? 0 : errno;
  if (err == 0) err = writeAll(copy.get(), bytes);
  if (err == 0 && ::fsync(copy.get()) != 0) err = errno;
  if (err != 0) {
    copy.reset();
    ::unlink(name.c_str());
    return Err(FileError::fromErrno("write", name, err));
  }
  if (err = copy.closeChecked(); err != 0) {
    ::unlink(name.c_str());
    return Err(FileError::fromErrno("close", name, err));
  }
  return name;
}

std::optional<std::string> ConnectorFiles::compactForm(const nlohmann::json& value) {
  return CanonicalJson::write(value);
}

std::optional<std::string> ConnectorFiles::prettyForm(const nlohmann::json& value) {
  // Only for files people read and edit: indentation is free here, and the
  // depth was already bounded when the compact form was made.
  if (!CanonicalJson::write(value)) return std::nullopt;
  try {
    return value.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace velmoran::connectors
