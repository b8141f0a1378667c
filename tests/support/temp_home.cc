/*
 * Makes a uniquely named folder on disk and keeps its path. The destructor first reopens the
 * folders inside to their owner, then deletes the tree, ignoring errors.
 */
#include "support/temp_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace velmoran::testing {

namespace {

std::string temporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty or relative TMPDIR falls back to /tmp, so the home does not depend on the working
  // directory.
  return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

}  // namespace

TempHome::TempHome() : TempHome(temporaryFolder()) {}

TempHome::TempHome(const std::string& parent) {
  std::filesystem::create_directories(parent);
  std::string pattern = parent + "/velmoran-test-XXXXXX";
  // mkdtemp replaces the six X's in the string's own buffer, so the path is final only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempHome::~TempHome() {
  std::error_code ignored;  // a test that left a read-only folder behind must not fail teardown
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links, so without the second test a link's target, perhaps outside the
    // home, would have its mode changed. The bits go on before increment enters the folder, which
    // must be readable by then.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

void TempHome::writeFile(const std::string& relative, const std::string& bytes, unsigned mode) const {
  const std::filesystem::path full = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(full.parent_path());
  {
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(full.c_str(), mode);
}

}  // namespace velmoran::testing
