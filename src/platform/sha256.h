#pragma once

#include <string>
#include <string_view>

namespace velmoran {

// SHA-256 of bytes as 64 lower-case hexadecimal digits, no prefix.
// Event, payload, working-directory and title digests and every derived
// identifier are made with it. Pure; any thread.
struct Sha256 {
  static std::string hex(std::string_view bytes);
};

}  // namespace velmoran
