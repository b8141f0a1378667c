/*
 * Feeds tables of well-formed and broken UTF-8 to the text helpers and compares exact bytes. The
 * helpers differ in what they count and in how they treat bad bytes: labels, prefixes and suffixes
 * are limited in bytes, the character prefix in grapheme clusters, and ill-formed input is
 * reported, replaced, trimmed or made the end of the text depending on the call.
 */
#include "platform/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace velmoran {
namespace {

TEST(UnicodeTextTest, FindsControlAndFormatCharacters) {
  struct Case {
    const char* name;
    std::string text;
    bool control;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\x8Db" would
  // be read as one escape. The NUL case passes its length, as the string would otherwise end at
  // the NUL.
  const Case kCases[] = {
      {"plain", "codex-thread_01", false},
      {"chinese", "工作会话", false},
      {"emoji", "\xF0\x9F\x9A\x80", false},
      {"newline", "a\nb", true},
      {"tab", "a\tb", true},
      {"nul", std::string("a\0b", 3), true},
      {"del", "a\x7f", true},
      {"c1 control", "a\xC2\x85", true},
      {"zero-width joiner", "a\xE2\x80\x8D" "b", true},
      {"soft hyphen", "a\xC2\xAD", true},
      {"byte-order mark", "\xEF\xBB\xBF" "a", true},
      {"bidi mark", "a\xE2\x80\x8F", true},
      {"invalid utf-8", "a\xFF", true},
      {"surrogate encoded", "\xED\xA0\x80", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnicodeText::containsControlCharacter(c.text), c.control);
  }
}

TEST(UnicodeTextTest, SafeLabelsCountBytes) {
  // The limit itself is allowed, and an empty label is refused.
  EXPECT_TRUE(UnicodeText::isSafeLabel(std::string(160, 'a'), 160));
  EXPECT_FALSE(UnicodeText::isSafeLabel(std::string(161, 'a'), 160));
  EXPECT_FALSE(UnicodeText::isSafeLabel("", 160));
  std::string chinese;
  for (int i = 0; i < 54; ++i) chinese += "会";  // 162 bytes, 54 characters
  EXPECT_FALSE(UnicodeText::isSafeLabel(chinese, 160));
}

TEST(UnicodeTextTest, ReplacesEachIllFormedSubpartOnce) {
  // The number of replacements shows where decoding resumes. E5 B7 begins a valid sequence, so the
  // pair gives one U+FFFD. C0 can never lead, so it and AF give one each. ED may not be followed
  // by A0, so the surrogate's three bytes give three.
  const struct {
    const char* name;
    std::string bytes;
    std::string want;
  } kCases[] = {
      {"valid text kept", "a工作\xF0\x9F\x9A\x80", "a工作\xF0\x9F\x9A\x80"},
      {"lone continuation", "a\x80" "b", "a\xEF\xBF\xBD" "b"},
      {"truncated sequence is one replacement", "\xE5\xB7" "b", "\xEF\xBF\xBD" "b"},
      {"truncated at the end", "a\xF0\x9F\x9A", "a\xEF\xBF\xBD"},
      {"overlong lead", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnicodeText::replacingInvalidUtf8(c.bytes), c.want);
  }
}

TEST(UnicodeTextTest, TrimsAllButLettersMarksAndNumbersFromBothEnds) {
  // Trimming stops at the first letter, mark or number from each end, so the hyphen inside "(a-b)"
  // stays. Ill-formed bytes at the ends are trimmed like punctuation.
  const std::pair<std::string, std::string> kCases[] = {
      {"  #38BDF8\n", "38BDF8"},
      {"「工作」", "工作"},
      {"(a-b)", "a-b"},
      {"\xFF" "x1" "\xFE", "x1"},
      {"e\xCC\x81!", "e\xCC\x81"},  // a combining mark stays with its letter
      {"#", ""},
      {"", ""},
  };
  for (const auto& [text, want] : kCases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(UnicodeText::trimmingNonAlphanumerics(text), want);
  }
}

TEST(UnicodeTextTest, PrefixNeverSplitsAScalar) {
  // Each character here takes three bytes, so a limit of 7 would cut into the third and the result
  // falls back to 6 bytes.
  EXPECT_EQ(UnicodeText::prefixOfBytes("工作会话", 7), "工作");
  EXPECT_EQ(UnicodeText::prefixOfBytes("工作会话", 6), "工作");
  EXPECT_EQ(UnicodeText::prefixOfBytes("abc", 10), "abc");
}

TEST(UnicodeTextTest, SuffixNeverSplitsAScalar) {
  // The same from the other end: the last 7 of 12 bytes would start inside the second character,
  // so the start moves forward to byte 6.
  EXPECT_EQ(UnicodeText::suffixOfBytes("工作会话", 7), "会话");
  EXPECT_EQ(UnicodeText::suffixOfBytes("工作会话", 6), "会话");
  EXPECT_EQ(UnicodeText::suffixOfBytes("abc", 10), "abc");
}

TEST(UnicodeTextTest, AnotherProgramsOutputBecomesOnePrintableLine) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // A run of line breaks, with the indent after it, becomes one " | ", and breaks at either end
  // add nothing. Two tabs in a row give a single space. Title escapes are covered with both
  // endings, BEL and ESC backslash. U+0085 is dropped as a control and does not count as a break.
  const Case kCases[] = {
      {"lines joined", "first\nsecond\r\n\nthird\n", "first | second | third"},
      {"an indent goes with its break", "error:\n\t  at main\n    at run", "error: | at main | at run"},
      {"colour and title escapes go", "\x1b[1;31merror\x1b[0m \x1b]0;title\a\x1b]2;t\x1b\\done", "error done"},
      {"tabs become spaces, other controls go", "a\tb\t\tc\x07\x7f\u200bd", "a b cd"},
      {"C1 controls go", "x\u0085\u009by", "xy"},
      {"bad bytes become U+FFFD", "\xff ok \xc3", "\ufffd ok \ufffd"},
      {"a lone escape at the end", "text\x1b", "text"},
      {"leading breaks add nothing", "\n\nlate", "late"},
      {"line and paragraph separators break as newlines do", "one\u2028two\u2029\u2028  three\u2029",
       "one | two | three"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnicodeText::printableLine(c.bytes), c.want);
  }
}

TEST(UnicodeTextTest, CharacterPrefixCountsGraphemeClusters) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one emoji of three people
  const std::string flag = "\U0001F1E8\U0001F1F3";                             // two regional indicators
  // The family is five code points in 18 bytes and a flag is two code points in 8, yet each uses
  // up one of max. The ill-formed byte stops the prefix at "ab" although two more characters were
  // allowed.
  const Case kCases[] = {
      {"short text stays", "abc", 5, "abc"},
      {"ASCII", "abcdef", 3, "abc"},
      {"Chinese", "工作会话", 2, "工作"},
      {"combining accent stays with its letter", "e\u0301e\u0301e", 2, "e\u0301e\u0301"},
      {"joined emoji is one character", family + "x" + family, 2, family + "x"},
      {"flag is one character", flag + flag + flag, 2, flag + flag},
      {"CR LF is one character", "a\r\nb", 2, "a\r\n"},
      {"zero", "abc", 0, ""},
      {"ill-formed byte ends the prefix", "ab\xFF" "cdef", 4, "ab"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnicodeText::prefixOfCharacters(c.text, c.max), c.want);
  }
}

}  // namespace
}  // namespace velmoran
