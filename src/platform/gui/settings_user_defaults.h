#pragma once

#include <QtCore/QSettings>

#include <memory>
#include <string>
#include <string_view>

#include "platform/user_defaults.h"

namespace velmoran {

// User defaults in a QSettings file (~/.config/Velmoran/Velmoran.conf). The
// file is created 0600 in a 0700 folder before QSettings first writes it;
// QSettings then saves over it keeping that mode. Main thread.
class SettingsUserDefaults final : public UserDefaults {
 public:
  explicit SettingsUserDefaults(const std::string& path);

  bool boolValue(std::string_view key) const override;
  void setBool(std::string_view key, bool value) override;

 private:
  std::unique_ptr<QSettings> settings_;
};

}  // namespace velmoran
