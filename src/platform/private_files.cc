/*
 * Creates folders, replaces whole files and reads files with a size limit, reporting each failure
 * as a FileError. The calls that take a path hand over to the ones that take a folder descriptor,
 * so the rules for writing and reading stand in one place each. A write goes to a randomly named
 * temporary in the target's own folder and takes the final name only once its bytes are synced. A
 * read judges the descriptor it has opened, not the path. No state is kept between calls.
 */
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

#include "platform/app_paths.h"
#include "platform/unique_fd.h"

namespace velmoran {

namespace {

constexpr std::size_t kSuffixBytes = 10;

std::string randomSuffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string s;
  // The minus one leaves out the closing NUL of the alphabet, so the index runs from 0 to 35.
  for (std::size_t i = 0; i < kSuffixBytes; ++i) s += kAlphabet[device() % (sizeof kAlphabet - 1)];
  return s;
}

}  // namespace

FileError FileError::fromErrno(const std::string& what, const std::string& path, int err) {
  FileError e;
  e.code = err == ENOENT ? Code::NotFound : Code::System;
  e.errorNumber = err;
  e.detail = what + " " + path + ": " + std::strerror(err);
  return e;
}

std::string FileError::description() const {
  switch (code) {
    case Code::NotFound: return "文件不存在";
    case Code::NotRegularFile: return "不是普通文件";
    case Code::TooLarge: return "文件过大";
    case Code::System: break;
  }
  return std::string("文件操作失败：") + std::strerror(errorNumber);
}

// Calls itself for the parent before making the folder, so missing folders appear from the top
// down: with only /a there, /a/b/c makes b, then c. The recursion ends at a folder that exists or
// at a path that is its own parent. Losing a race to another creator (EEXIST) counts as success.
Result<void, FileError> PrivateFiles::ensureDirectory(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Err(FileError::fromErrno("not a directory:", path, ENOTDIR));
  }
  if (errno != ENOENT) return Err(FileError::fromErrno("stat", path, errno));
  const std::string parent = AppPaths::parentOf(path);
  if (parent != path) {
    if (auto made = ensureDirectory(parent); !made.ok()) return made;
  }
  // mkdir applies the umask; 0700 is already the narrowest useful mode.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Err(FileError::fromErrno("mkdir", path, errno));
  return {};
}

std::string PrivateFiles::temporaryPrefix(std::string_view name, std::string_view infix, std::size_t suffixBytes) {
  const std::size_t fixed = 1 + infix.size() + suffixBytes;
  // With ".tmp-" and 10 suffix bytes, fixed is 1 + 5 + 10 = 16, so at most 255 - 16 = 239 bytes of
  // the name are kept. If byte 239 continues a UTF-8 character, the cut moves back to that
  // character's first byte and drops it whole.
  std::size_t kept = fixed >= NAME_MAX ? 0 : std::min(name.size(), NAME_MAX - fixed);
  // Back to the start of a UTF-8 sequence, so the name still reads as text.
  if (kept < name.size()) {
    while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) --kept;
  }
  std::string prefix = ".";
  prefix += name.substr(0, kept);
  prefix += infix;
  return prefix;
}

Result<void, FileError> PrivateFiles::writeAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string dir = AppPaths::parentOf(path);
  const auto slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // O_PATH needs no read permission on the folder and is enough for the calls relative to it.
  const UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return Err(FileError::fromErrno("open", dir, errno));
  return writeAtomicallyIn(folder.get(), name, bytes, mode, path);
}

Result<void, FileError> PrivateFiles::writeAtomicallyIn(int folder, std::string_view name, std::string_view bytes,
                                                        mode_t mode, const std::string& shownPath) {
  const std::string target(name);
  std::string temp;
  int fd = -1;
  // Only a name already taken is worth another try with a new suffix; any other error returns at
  // once. After eight taken names the write fails with EEXIST.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = temporaryPrefix(name, ".tmp-", kSuffixBytes) + randomSuffix();
    fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Err(FileError::fromErrno("open", shownPath + " (temporary)", errno));
  }
  if (fd < 0) return Err(FileError::fromErrno("open", shownPath + " (temporary)", EEXIST));
  UniqueFd file(fd);
  // Removes the temporary on each failure after its creation. The error number comes in as an
  // argument because the close and the unlink may change errno.
  const auto failed = [&](const char* what, int err) {
    file.reset();
    ::unlinkat(folder, temp.c_str(), 0);
    return Err(FileError::fromErrno(what, shownPath, err));
  };
  // The final mode is set before the first byte, whatever the umask took away.
  if (mode != 0600 && ::fchmod(file.get(), mode) != 0) return failed("chmod", errno);
  if (const int err = writeAll(file.get(), bytes); err != 0) return failed("write", err);
  // Must come before the rename: otherwise a crash could leave the final name on a file whose
  // bytes never reached the disk.
  if (::fsync(file.get()) != 0) return failed("fsync", errno);
  if (const int err = file.closeChecked(); err != 0) return failed("close", err);
  // Both names are in one folder, so the rename replaces the target in one step and readers see
  // the old file or the new one.
  if (::renameat(folder, temp.c_str(), folder, target.c_str()) != 0) return failed("rename", errno);
  // Make the rename itself durable; a failure here leaves a complete file either way.
  if (const UniqueFd opened(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); opened.valid()) {
    ::fsync(opened.get());
  }
  return {};
}

Result<std::string, FileError> PrivateFiles::read(const std::string& path, std::size_t maxBytes,
                                                  mode_t* permissionBits) {
  return readIn(AT_FDCWD, path, maxBytes, permissionBits, path);
}

Result<std::string, FileError> PrivateFiles::readIn(int folder, std::string_view name, std::size_t maxBytes,
                                                    mode_t* permissionBits, const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check below then
  // turns it away. A link as the last name fails here with ELOOP.
  UniqueFd file(::openat(folder, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return Err(FileError::fromErrno("open", path, errno));
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return Err(FileError::fromErrno("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    FileError e;
    e.code = FileError::Code::NotRegularFile;
    e.detail = path + " is not a regular file";
    return Err(e);
  }
  // Set before the size check, so the caller has the bits even when the file is too large.
  if (permissionBits != nullptr) *permissionBits = st.st_mode & 07777;
  if (static_cast<std::size_t>(st.st_size) > maxBytes) {
    FileError e;
    e.code = FileError::Code::TooLarge;
    e.detail = path + " has " + std::to_string(st.st_size) + " bytes";
    return Err(e);
  }
  std::string out;
  // The size is only a first guess, as the file may change while it is read. With 10 bytes and a
  // limit of 100, the full buffer grows to 100, the next read returns 0, and the result is cut
  // back to 10.
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (true) {
    if (got == out.size()) {
      if (out.size() >= maxBytes) {
        // The file grew past the limit while being read.
        char probe;
        const ssize_t more = ::read(file.get(), &probe, 1);
        if (more > 0) {
          FileError e;
          e.code = FileError::Code::TooLarge;
          e.detail = path + " grew past " + std::to_string(maxBytes) + " bytes";
          return Err(e);
        }
        break;
      }
      out.resize(std::min(maxBytes, out.size() + 4096));
    }
    const ssize_t n = ::read(file.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      // A signal interrupted the read before any byte came; got is unchanged, so the same read is
      // repeated.
      if (errno == EINTR) continue;
      return Err(FileError::fromErrno("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace velmoran
