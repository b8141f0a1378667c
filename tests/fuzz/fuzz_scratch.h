#pragma once

// A folder of the fuzz process's own for readers that only take a path: one
// fixed folder for the whole run, so no input leaves files behind it, and
// removed when the process exits.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmoran::fuzz_scratch {

inline const std::string& folder() {
  // Never destroyed: the exit handler still needs it.
  static const std::string* const path = [] {
    // Memory-backed when the machine has it: targets write and sync files on every input.
    const char* base = std::getenv("TMPDIR");
    if (base == nullptr || base[0] != '/') base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    auto* made = new std::string(std::string(base) + "/velmoran-fuzz-XXXXXX");
    if (::mkdtemp(made->data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;  // what cannot be removed stays in the temp folder
      std::filesystem::remove_all(folder(), ignored);
    });
    return made;
  }();
  return *path;
}

// Replaces the file at `path` (a folder of it created first) with `bytes`.
inline void writeFile(const std::string& path, std::string_view bytes) {
  std::error_code ignored;  // an existing folder is fine; a failed one fails the open below
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace velmoran::fuzz_scratch
