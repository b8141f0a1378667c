/*
 * Describes files by path and opens regular ones for reads at explicit offsets. The status and the
 * open are separate looks at the path, so open takes type and size from its own descriptor instead
 * of an earlier status. Failures come back as nullopt, without the errno.
 */
#include "catalogs/codex_home_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmoran::catalogs {
namespace {

CodexHomeFileStatus fromStat(const struct stat& st) {
  CodexHomeFileStatus status;
  status.isRegularFile = S_ISREG(st.st_mode);
  status.isSymbolicLink = S_ISLNK(st.st_mode);
  status.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Fractions of a millisecond are cut: 10 s and 1,999,999 ns give 10001 ms. The stamp below keeps
  // them.
  status.modifiedAt = Instant::fromMillis(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                                          st.st_mtim.tv_nsec / 1'000'000);
  status.stamp = {static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec, status.size,
                  static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)};
  return status;
}

}  // namespace

std::optional<CodexHomeFileStatus> CodexHomeFileStatus::of(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return fromStat(st);
}

std::optional<CodexHomeFile> CodexHomeFile::open(const std::string& path, std::uint64_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The limit is checked only here; a file that grows later still reports the size it had when
  // opened.
  if (size > maxBytes) return std::nullopt;
  return CodexHomeFile(std::move(fd), size);
}

std::optional<std::string> CodexHomeFile::readUpTo(std::uint64_t offset, std::size_t length) const {
  // The whole length is allocated before reading, so the caller has to bound it.
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    // pread leaves the descriptor's position alone, so calls do not affect each other; short reads
    // continue at offset + got.
    const ssize_t n = ::pread(fd_.get(), out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::optional<std::string> CodexHomeFile::readAt(std::uint64_t offset, std::size_t length) const {
  auto bytes = readUpTo(offset, length);
  if (!bytes || bytes->size() != length) return std::nullopt;
  return bytes;
}

}  // namespace velmoran::catalogs
