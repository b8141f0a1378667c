#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmoran {

// The JSON text the system writes for other programs and for digests:
// keys in ascending byte order, no whitespace, "/" written as "\/", text
// outside ASCII as raw UTF-8. Digests depend on every byte, so all such JSON
// goes through here, never through nlohmann's dump(). Pure; any thread.
struct CanonicalJson {
  // None when a text is not valid UTF-8, a number is not finite, or the value
  // nests deeper than kMaxDepth.
  static std::optional<std::string> write(const nlohmann::json& value);
  // Parses without throwing; none for anything that is not one JSON value.
  static std::optional<nlohmann::json> parse(std::string_view text);
  // Appends one JSON string literal, escaped as write() does. False when
  // `text` is not valid UTF-8 (nothing is appended then).
  static bool appendString(std::string& out, std::string_view text);

  static constexpr int kMaxDepth = 256;
};

}  // namespace velmoran
