#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmoran {

// Checks on UTF-8 text from outside. Lengths are UTF-8 bytes; a control
// character is a scalar of general category Cc or Cf (C0, DEL, C1, and format
// characters such as ZWJ, soft hyphen, BOM and bidi marks). Pure; any thread.
struct UnicodeText {
  static bool isValidUtf8(std::string_view text);
  // True for a control or format character, and for bytes that are not UTF-8.
  static bool containsControlCharacter(std::string_view text);
  // A safe label: 1 to maxBytes bytes of valid UTF-8 with no control character.
  static bool isSafeLabel(std::string_view text, std::size_t maxBytes) {
    return !text.empty() && text.size() <= maxBytes && !containsControlCharacter(text);
  }
  // The bytes as UTF-8 text: each maximal ill-formed subpart becomes U+FFFD.
  static std::string replacingInvalidUtf8(std::string_view bytes);
  // The text without what surrounds its first and last letter, mark or number
  // (white space, punctuation, symbols, and bytes that are not UTF-8).
  static std::string_view trimmingNonAlphanumerics(std::string_view text);
  // Another program's output as one printable line: bytes that are not UTF-8
  // become U+FFFD, terminal escape sequences and control characters go, a
  // tab becomes a space, and each run of line breaks (newline, carriage
  // return, U+2028, U+2029) with the indent after it becomes " | ".
  static std::string printableLine(std::string_view bytes);
  // The longest suffix of at most maxBytes bytes that starts on a scalar boundary.
  static std::string_view suffixOfBytes(std::string_view text, std::size_t maxBytes);
  // The longest prefix of at most maxBytes bytes that ends on a scalar boundary.
  static std::string_view prefixOfBytes(std::string_view text, std::size_t maxBytes);
  // The first maxCharacters user-perceived characters (extended grapheme
  // clusters, so an emoji sequence or a letter with its accents counts once).
  // Meant for valid UTF-8: a longer text is cut before its first ill-formed byte.
  static std::string_view prefixOfCharacters(std::string_view text, std::size_t maxCharacters);
};

}  // namespace velmoran
