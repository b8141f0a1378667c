#include "state/answer_text.h"

#include <algorithm>

#include "platform/unicode_text.h"

namespace velmoran::state {
namespace {

// Length of the white space or line break (Unicode's, so the full-width
// space of a Chinese keyboard counts) that starts at `i`; 0 when none.
std::size_t spaceAt(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && i + 1 < text.size() && (byte(i + 1) == 0x85 || byte(i + 1) == 0xa0)) return 2;
  if (i + 2 >= text.size()) return 0;
  const unsigned c1 = byte(i + 1), c2 = byte(i + 2);
  if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;                                  // U+1680
  if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;  // U+2000-200A, 2028, 2029, 202F
  if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;                                  // U+205F
  if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;                                  // U+3000
  return 0;
}

}  // namespace

std::string AnswerText::trimmed(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = spaceAt(text, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Every space is 1 to 3 bytes long; try the candidates that end at `end`.
    std::size_t n = 0;
    for (std::size_t len = 1; len <= 3 && len <= end - start; ++len) {
      if (spaceAt(text, end - len) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) break;
    end -= n;
  }
  return std::string(text.substr(start, end - start));
}

std::string AnswerText::cleanedTypedText(std::string_view text, std::size_t maxCharacters) {
  std::string kept = UnicodeText::replacingInvalidUtf8(text);
  std::erase(kept, '\0');
  return std::string(UnicodeText::prefixOfCharacters(kept, maxCharacters));
}

}  // namespace velmoran::state
