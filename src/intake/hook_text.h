#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmoran::intake {

// Scalar-level text helpers for reading hook input that may not be valid
// UTF-8: decoding with replacement, the white-space classes the projectors
// trim and match by. Pure; any thread.
struct HookText {
  static constexpr char32_t kReplacement = 0xFFFD;

  // Decodes the scalar starting at `pos`; returns how many bytes it used
  // (at least 1 while pos < size). An ill-formed sequence yields U+FFFD and
  // uses its maximal subpart, the way Unicode recommends replacing them.
  static std::size_t decode(std::string_view text, std::size_t pos, char32_t& scalar);

  // Tab, line feed, form feed, carriage return and the Unicode separators
  // (categories Zs, Zl, Zp): what a regular expression's \s matches.
  static bool isPatternSpace(char32_t scalar);
  // The pattern spaces plus vertical tab and NEL: what trimming removes.
  static bool isWhitespaceOrNewline(char32_t scalar);
  // `text` without white space and newlines at either end.
  static std::string_view trimmed(std::string_view text);

};

}  // namespace velmoran::intake
