/*
 * Checks that Color::hex turns text into an opaque colour by reading its hex digits as one number
 * and keeping the lowest 24 bits, and that withOpacity changes the opacity alone. A table of odd
 * spellings is compared channel by channel; the second test starts from a parsed colour and
 * changes its opacity twice.
 */
#include "island/color.h"

#include <gtest/gtest.h>

namespace velmoran::island {
namespace {

TEST(ColorTest, ReadsTheLowTwentyFourBitsOfTheHexNumberInTheText) {
  // 0x38, 0xBD and 0xF8 are 56, 189 and 248. By the same reading #FFF is 0x000FFF: red 0, green
  // 15, blue 255.
  const Color sky{56 / 255.0, 189 / 255.0, 248 / 255.0, 1};
  struct Case {
    const char* name;
    std::string_view text;
    Color want;
  } const kCases[] = {
      {"with hash", "#38BDF8", sky},
      {"without hash", "38BDF8", sky},
      {"lower case, spaces and a line break", "  #38bdf8\n", sky},
      {"0x prefix", "0x38BDF8", sky},
      {"three digits are a number, not a short form", "#FFF", {0, 15 / 255.0, 1, 1}},
      {"a leading byte is dropped", "#FF38BDF8", sky},
      {"trailing letters that are no digits", "#38BDF8zz", sky},
      {"a run past 16 digits keeps its low bits", "#FFFFFFFFFFFFFFFF38BDF8", sky},
      {"empty", "", {0, 0, 0, 1}},
      {"lone hash", "#", {0, 0, 0, 1}},
      {"no digit after the hash", "#G12345", {0, 0, 0, 1}},
      {"full-width punctuation around it", "「#38BDF8」", sky},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Color got = Color::hex(c.text);
    EXPECT_DOUBLE_EQ(got.red, c.want.red);
    EXPECT_DOUBLE_EQ(got.green, c.want.green);
    EXPECT_DOUBLE_EQ(got.blue, c.want.blue);
    EXPECT_EQ(got.opacity, 1.0);
  }
}

TEST(ColorTest, OpacityIsAppliedApartFromTheText) {
  const Color faded = Color::hex("#38BDF8").withOpacity(0.65);
  EXPECT_EQ(faded.opacity, 0.65);
  EXPECT_EQ(faded.withOpacity(1), Color::hex("#38BDF8"));
}

}  // namespace
}  // namespace velmoran::island
