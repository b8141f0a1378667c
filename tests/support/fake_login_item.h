#pragma once

#include <optional>

#include "platform/login_item.h"

namespace velmoran::testing {

// A login item in memory; `failure` makes the next changes fail.
class FakeLoginItem final : public LoginItem {
 public:
  bool isEnabled() const override { return enabled; }
  Result<void, FileError> setEnabled(bool wanted) override {
    if (failure) return Err(*failure);
    enabled = wanted;
    return {};
  }

  bool enabled = false;
  std::optional<FileError> failure;
};

}  // namespace velmoran::testing
