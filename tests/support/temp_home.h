#pragma once

#include <string>

#include "platform/app_paths.h"

namespace velmoran::testing {

// A fresh folder under $TMPDIR (or /tmp), or under `parent` (made when
// missing), used as the user's home for one test; removed with everything
// in it when the object goes.
class TempHome {
 public:
  TempHome();
  explicit TempHome(const std::string& parent);
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  AppPaths paths() const { return AppPaths::forHome(path_); }
  // Writes `bytes` to a file under the home (parents created), for fixtures.
  void writeFile(const std::string& relative, const std::string& bytes, unsigned mode = 0600) const;

 private:
  std::string path_;
};

}  // namespace velmoran::testing
