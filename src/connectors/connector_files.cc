#include "connectors/connector_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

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

Result<std::optional<std::string>, FileError> ConnectorFiles::backup(const std::string& path) {
  auto kind = kindOf(path);
  if (!kind.ok()) return Err(kind.error());
  if (*kind == Kind::Missing) return std::optional<std::string>();
  auto source = readRegularFile(path);
  if (!source.ok()) return Err(source.error());
  const std::string name =
      AppPaths::parentOf(path) + "/" + lastComponent(path) + "." + backupTimeStamp() + "." + randomUuid() + ".bak";
  // Never wider than the original: a backup of a private file stays private.
  const mode_t mode = source->mode & 0777;
  UniqueFd copy(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!copy.valid()) return Err(FileError::fromErrno("create", name, errno));
  int err = ::fchmod(copy.get(), mode) == 0 ? 0 : errno;
  if (err == 0) err = writeAll(copy.get(), source->bytes);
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
  return std::optional<std::string>(name);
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
