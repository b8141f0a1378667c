#include "island/color.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "platform/unicode_text.h"

namespace velmoran::island {

Color Color::hex(std::string_view text) {
  const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string_view digits = UnicodeText::trimmingNonAlphanumerics(text);
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') && isHex(digits[2])) {
    digits.remove_prefix(2);
  }
  // Only the low 24 bits are read, so only the last six digits of the run
  // matter, however long it is.
  std::size_t run = 0;
  while (run < digits.size() && isHex(digits[run])) ++run;
  const std::string_view low = digits.substr(run > 6 ? run - 6 : 0, std::min<std::size_t>(run, 6));
  std::uint32_t value = 0;
  std::from_chars(low.data(), low.data() + low.size(), value, 16);  // an empty run leaves 0
  return {static_cast<double>((value >> 16) & 0xFF) / 255.0, static_cast<double>((value >> 8) & 0xFF) / 255.0,
          static_cast<double>(value & 0xFF) / 255.0, 1.0};
}

}  // namespace velmoran::island
