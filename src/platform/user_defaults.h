#pragma once

#include <map>
#include <string>
#include <string_view>

namespace velmoran {

// The few user-default flags the state reads ("velmoran.codex.hooks.installed.v1"
// and the like). The application backs it with its settings file; tests and
// headless runs use MemoryUserDefaults. Main thread.
class UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  // A missing key reads false.
  virtual bool boolValue(std::string_view key) const = 0;
  virtual void setBool(std::string_view key, bool value) = 0;
};

class MemoryUserDefaults final : public UserDefaults {
 public:
  bool boolValue(std::string_view key) const override {
    const auto it = values_.find(std::string(key));
    return it != values_.end() && it->second;
  }
  void setBool(std::string_view key, bool value) override { values_[std::string(key)] = value; }

 private:
  std::map<std::string, bool> values_;
};

}  // namespace velmoran
