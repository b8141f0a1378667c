/*
 * Steps through possibly ill-formed UTF-8 one scalar at a time and trims white space by it.
 * trimmed advances by what decode reports, at least one byte inside the text, so its loops end.
 * Ill-formed bytes become U+FFFD, which is not white space, so trimming keeps them.
 */
#include "intake/hook_text.h"

namespace velmoran::intake {

namespace {

// A position past the end counts as out of range, so a sequence cut short is handled like an
// ill-formed one.
bool inRange(std::string_view text, std::size_t pos, unsigned char low, unsigned char high) {
  if (pos >= text.size()) return false;
  const auto b = static_cast<unsigned char>(text[pos]);
  return b >= low && b <= high;
}

}  // namespace

std::size_t HookText::decode(std::string_view text, std::size_t pos, char32_t& scalar) {
  // Read without a bounds check: `pos` must be below the size.
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    scalar = b0;
    return 1;
  }
  std::size_t length = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  char32_t value = 0;
  // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the replacement branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) secondLow = 0xA0;
    if (b0 == 0xED) secondHigh = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) secondLow = 0x90;
    if (b0 == 0xF4) secondHigh = 0x8F;  // nothing above U+10FFFF
  } else {
    scalar = kReplacement;
    return 1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const bool ok = i == 1 ? inRange(text, pos + i, secondLow, secondHigh) : inRange(text, pos + i, 0x80, 0xBF);
    if (!ok) {
      scalar = kReplacement;
      // Leaves the offending byte for the next call: E2 82 41 uses two bytes, then 41 decodes as
      // "A".
      return i;
    }
    // Each byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  scalar = value;
  return length;
}

bool HookText::isPatternSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\f': case U'\r': case U' ':
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool HookText::isWhitespaceOrNewline(char32_t c) {
  return isPatternSpace(c) || c == U'\v' || c == 0x0085;
}

std::string_view HookText::trimmed(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t scalar = 0;
    const std::size_t used = decode(text, begin, scalar);
    if (!isWhitespaceOrNewline(scalar)) break;
    begin += used;
  }
  // Scan forward remembering the end of the last scalar that is not white
  // space; stepping backwards through UTF-8 would need its own decoder.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    char32_t scalar = 0;
    const std::size_t used = decode(text, pos, scalar);
    pos += used;
    if (!isWhitespaceOrNewline(scalar)) end = pos;
  }
  // A view into the caller's bytes; empty when the first loop ran to the end.
  return text.substr(begin, end - begin);
}

}  // namespace velmoran::intake
