#include "island/color.h"

#include <cstdint>

#include "platform/unicode_text.h"

namespace velmoran::island {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Color Color::hex(std::string_view text) {
  std::string_view digits = UnicodeText::trimmingNonAlphanumerics(text);
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') && hexDigit(digits[2]) >= 0) {
    digits.remove_prefix(2);
  }
  // Wrapping on a run longer than 16 digits keeps the low bits, which are the
  // only ones read.
  std::uint64_t value = 0;
  for (const char c : digits) {
    const int digit = hexDigit(c);
    if (digit < 0) break;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return {static_cast<double>((value >> 16) & 0xFF) / 255.0, static_cast<double>((value >> 8) & 0xFF) / 255.0,
          static_cast<double>(value & 0xFF) / 255.0, 1.0};
}

}  // namespace velmoran::island
