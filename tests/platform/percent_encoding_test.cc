/*
 * Runs one table of inputs through both decoders: a malformed escape makes the strict one return
 * nullopt, while the lenient one keeps it as text and goes on decoding, so %zz%41 becomes %zzA.
 */
#include "platform/percent_encoding.h"

#include <gtest/gtest.h>

namespace velmoran {
namespace {

TEST(PercentEncodingTest, StrictRefusesWhatLenientKeeps) {
  struct Case {
    const char* text;
    std::optional<std::string> strict;
    std::string lenient;
  };
  const Case cases[] = {
      {"/home/a%20b/%E4%BD%A0", "/home/a b/你", "/home/a b/你"},
      {"plain", "plain", "plain"},
      {"100%", std::nullopt, "100%"},
      {"%4", std::nullopt, "%4"},
      {"%zz%41", std::nullopt, "%zzA"},
      {"%2f%2F", "//", "//"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PercentEncoding::decode(c.text), c.strict);
    EXPECT_EQ(PercentEncoding::decodeLeniently(c.text), c.lenient);
  }
}

}  // namespace
}  // namespace velmoran
