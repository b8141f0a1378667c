#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmoran {

// "%41" escapes in URIs and package specifiers. Pure; any thread.
struct PercentEncoding {
  // Every escape decoded; none when one is malformed ("%", "%4", "%zz").
  static std::optional<std::string> decode(std::string_view text);
  // Valid escapes decoded; a malformed one stands for itself.
  static std::string decodeLeniently(std::string_view text);
};

}  // namespace velmoran
