#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace velmoran::connectors::connector_test_home {

// A temporary home that $HOME points at for one test, so every default
// path of the connectors lands inside it.
class ConnectorTestHome : public ::testing::Test {
 protected:
  ConnectorTestHome() = default;
  // The home in a folder of `homeParent` rather than the temporary folder.
  explicit ConnectorTestHome(const std::string& homeParent) : home_(homeParent) {}

  void SetUp() override {
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  std::string path(const std::string& relative) const { return home_.path() + "/" + relative; }
  // path(relative) with every link resolved, as a folder walk names it.
  std::string walkedPath(const std::string& relative) const {
    char* real = ::realpath(home_.path().c_str(), nullptr);
    const std::string home = real != nullptr ? real : home_.path();
    std::free(real);
    return relative.empty() ? home : home + "/" + relative;
  }
  void write(const std::string& relative, const std::string& bytes, unsigned mode = 0600) const {
    home_.writeFile(relative, bytes, mode);
  }
  // The file's bytes; none when it cannot be read.
  static std::optional<std::string> read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  static unsigned modeOf(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  static bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
  }
  // Names in the folder that end in ".bak".
  static int backupCount(const std::string& folder) {
    int count = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (const dirent* entry = ::readdir(dir)) count += std::string_view(entry->d_name).ends_with(".bak");
      ::closedir(dir);
    }
    return count;
  }

  // The names in the folder, sorted, "." and ".." left out.
  static std::vector<std::string> folderNames(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Runs `work` on a thread with a 1 MiB stack, as small as a worker's may
  // be, and waits for it: a walk that recurses once per level of outside
  // input runs out of it.
  static void onSmallStack(const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 1 << 20), 0);
    pthread_t thread;
    const auto run = [](void* job) -> void* {
      (*static_cast<const std::function<void()>*>(job))();
      return nullptr;
    };
    const int created = pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work));
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(created, 0);
    pthread_join(thread, nullptr);
  }

  const std::string executable_ = "/opt/Velmoran/velmoran";
  testing::TempHome home_;

 private:
  std::optional<std::string> savedHome_;
};

}  // namespace velmoran::connectors::connector_test_home
