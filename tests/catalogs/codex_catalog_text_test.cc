/*
 * Checks how CodexCatalogText::safeDisplayText turns raw catalog text into one displayable line or
 * gives no value at all. A table covers folding, dropped characters and refused code-like text;
 * the block after it covers the two limits, on characters and on bytes.
 */
#include "catalogs/codex_catalog_text.h"

#include <gtest/gtest.h>

namespace velmoran::catalogs {
namespace {

TEST(CodexCatalogTextTest, SafeDisplayText) {
  const std::string name130 = std::string(130, 'a');
  // One 字 is three bytes in UTF-8, so the string has 363 bytes and its first 120 characters are
  // the 360-byte prefix the table expects.
  const std::string han121 = [] {
    std::string s;
    for (int i = 0; i < 121; ++i) s += "字";
    return s;
  }();
  std::string combining;  // 120 characters of "e" and ten combining acute accents, 21 bytes each
  for (int i = 0; i < 120; ++i) {
    combining += "e";
    for (int j = 0; j < 10; ++j) combining += "\xCC\x81";
  }
  // The NUL case passes the length 4, because without it the string would end at the NUL and the
  // case would test only "fi".
  const struct {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> want;
  } kCases[] = {
      {"none", std::nullopt, std::nullopt},
      {"blank", std::string(" \n\t "), std::nullopt},
      {"white space folds", std::string("  fix\r\n the   build \t"), std::string("fix the build")},
      {"NUL dropped", std::string("fi\0x", 4), std::string("fix")},
      {"zero-width joiner dropped", std::string("修复\u200D构建"), std::string("修复构建")},
      {"bidi mark between spaces", std::string("a \u202E b"), std::string("a b")},
      {"no-break space folds", std::string("a\u00A0\u3000b"), std::string("a b")},
      {"brace", std::string("render {x}"), std::nullopt},
      {"fence", std::string("see ```"), std::nullopt},
      {"import in any case", std::string("IMPORT os"), std::nullopt},
      {"select prefix", std::string("Select * from t"), std::nullopt},
      {"keyword inside is fine", std::string("we import data"), std::string("we import data")},
      {"keyword without space is fine", std::string("classy"), std::string("classy")},
      {"130 characters keep 120", name130, std::string(120, 'a')},
      {"121 Han characters keep 120", han121, han121.substr(0, 360)},
      {"invalid UTF-8 replaced", std::string("a\xFF"), std::string("a\uFFFD")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodexCatalogText::safeDisplayText(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt),
              c.want);
  }
  // A character is a grapheme cluster, and no text passes the ledger's byte limit.
  const auto cut = CodexCatalogText::safeDisplayText(combining);
  ASSERT_TRUE(cut);
  // Integer division counts the whole 21-byte clusters that fit in kMaxBytes; one that would cross
  // the limit is dropped whole, not split.
  EXPECT_EQ(cut->size(), 21u * (CodexCatalogText::kMaxBytes / 21));
  // With a limit of one character, e and its accent stay together as three bytes and x goes.
  EXPECT_EQ(CodexCatalogText::safeDisplayText(std::string_view("e\xCC\x81x"), 1), "e\xCC\x81");
}

}  // namespace
}  // namespace velmoran::catalogs
