#pragma once

#include <string>

#include "platform/private_files.h"
#include "platform/result.h"

namespace velmoran {

// Starting the application when the user logs in. Main thread; the calls
// touch one small file.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // Whether the application is registered to start at login.
  virtual bool isEnabled() const = 0;
  [[nodiscard]] virtual Result<void, FileError> setEnabled(bool enabled) = 0;
};

// The freedesktop autostart entry ~/.config/autostart/velmoran.desktop,
// which the desktop session starts at login. The entry is written 0600
// (atomically, in a folder created 0700 when missing) and names the
// executable by its absolute path; disabling removes it.
class XdgAutostartLoginItem final : public LoginItem {
 public:
  XdgAutostartLoginItem(std::string home, std::string executablePath)
      : entryPath_(home + "/.config/autostart/velmoran.desktop"), executablePath_(std::move(executablePath)) {}

  bool isEnabled() const override;
  [[nodiscard]] Result<void, FileError> setEnabled(bool enabled) override;

  const std::string& entryPath() const { return entryPath_; }
  // The entry's text for an executable path, quoted as desktop entries
  // require so that no path can add arguments or field codes.
  static std::string entryText(const std::string& executablePath);

 private:
  std::string entryPath_;
  std::string executablePath_;
};

}  // namespace velmoran
