#include "platform/gui/settings_user_defaults.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/gui/qt_text.h"
#include "platform/private_files.h"

namespace velmoran {

SettingsUserDefaults::SettingsUserDefaults(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // Without its folder or file the defaults still work in memory for this
  // run; QSettings reports nothing either way.
  if (slash != std::string::npos && PrivateFiles::ensureDirectory(path.substr(0, slash)).ok()) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  settings_ = std::make_unique<QSettings>(QString::fromStdString(path), QSettings::IniFormat);
}

bool SettingsUserDefaults::boolValue(std::string_view key) const {
  return settings_->value(qtText(key), false).toBool();
}

void SettingsUserDefaults::setBool(std::string_view key, bool value) {
  settings_->setValue(qtText(key), value);
  settings_->sync();
}

}  // namespace velmoran
