#pragma once

#include <string_view>

namespace velmoran::island {

// An sRGB colour of the island views, written as hex text ("#38BDF8") where
// it is used. Components and opacity run from 0 to 1. A plain value; any
// thread.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double opacity = 1;

  // Never fails: the text is trimmed of everything around its first and last
  // letter or digit, read as a hexadecimal number (an optional 0x, then the
  // longest run of hex digits) and its low 24 bits taken as red, green and
  // blue. No digit gives black; the text carries no opacity.
  static Color hex(std::string_view text);
  // The same colour at the given opacity (0 to 1).
  Color withOpacity(double value) const { return {red, green, blue, value}; }

  friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace velmoran::island
