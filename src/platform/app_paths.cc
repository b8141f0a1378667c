/*
 * Works out the user's home folder, from which the other paths are built, and cuts a path down to
 * its folder by text alone, without looking at the disk.
 */
#include "platform/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace velmoran {

std::string AppPaths::resolveHome() {
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') return env;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size. The entry's strings point into this buffer, so
  // pw_dir is copied out on return.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "/";
}

std::string AppPaths::parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  // A trailing slash counts: "/a/b/" gives "/a/b".
  return path.substr(0, slash);
}

}  // namespace velmoran
