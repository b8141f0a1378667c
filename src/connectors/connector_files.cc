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

// Older temporaries than this belong to a write that died, not one running.
constexpr time_t kStaleTemporarySeconds = 60;

thread_local const std::function<void(const std::string&)>* replaceWindowHook = nullptr;

// Counts nesting and keeps the first error; stops at the depth limit, so
// the check itself holds no more than one counter.
class DepthCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    refusal_.message = error.what();
    return false;
  }
  const ConnectorFiles::JsonRefusal& refusal() const { return refusal_; }

 private:
  bool enter() {
    if (++depth_ <= ConnectorFiles::kMaxJsonDepth) return true;
    refusal_.tooDeep = true;
    refusal_.message = "nested deeper than " + std::to_string(ConnectorFiles::kMaxJsonDepth) + " levels";
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  ConnectorFiles::JsonRefusal refusal_;
};

// Removes ".<name>.velmoran-tmp-*" files in `folder` that a killed write
// left: only regular files of ours, and only old ones, so a write running
// in another process keeps its temporary.
void removeStaleTemporaries(const std::string& folder, const std::string& name) {
  const std::string prefix = "." + name + std::string(ConnectorFiles::kTemporaryInfix);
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

std::optional<nlohmann::json> ConnectorFiles::parseJson(std::string_view text, JsonRefusal* refusal) {
  DepthCheck check;
  if (!nlohmann::json::sax_parse(text, &check)) {
    if (refusal != nullptr) *refusal = check.refusal();
    return std::nullopt;
  }
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    if (refusal != nullptr) *refusal = {false, "the text is not one JSON value"};
    return std::nullopt;
  }
  return value;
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
  const std::string temp = folder + "/." + name + std::string(kTemporaryInfix) + randomUuid();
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
