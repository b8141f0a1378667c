/*
 * Pins down how CanonicalJson writes and reads JSON, and checks two fixed SHA-256 digests. Writing
 * is compared with exact expected text, and a value with no faithful text must yield an empty
 * optional. Reading goes through parse(), checked only for success or failure, and through
 * parseBounded(), whose error gives a code, a count of values seen and a position in the text. The
 * tests share no state, and those that loop over cases use SCOPED_TRACE so that a failure names
 * its case.
 */
#include "platform/canonical_json.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sha256.h"

namespace velmoran {
namespace {

TEST(CanonicalJsonTest, WritesSortedCompactEscapedText) {
  struct Case {
    const char* name;
    nlohmann::json value;
    const char* want;
  };
  // Keys sort by byte, so "B" (0x42) comes before "a" (0x61). A brace list becomes an object only
  // when each element is a pair starting with a string; otherwise it is an array, as with {1, 2.5,
  // true, nullptr}.
  const Case kCases[] = {
      {"empty object", nlohmann::json::object(), "{}"},
      {"sorted keys", {{"b", "1"}, {"a", "2"}, {"B", "3"}}, R"({"B":"3","a":"2","b":"1"})"},
      {"slash escaped", {{"path", "a/b"}}, R"({"path":"a\/b"})"},
      {"quote and backslash", {{"q", "say \"hi\" \\"}}, R"({"q":"say \"hi\" \\"})"},
      {"controls", {{"c", std::string("\n\t\x01", 3)}}, R"({"c":"\n\t\u0001"})"},
      {"non-ASCII raw", {{"t", "工作会话"}}, "{\"t\":\"工作会话\"}"},
      {"nested and numbers", {{"z", {1, 2.5, true, nullptr}}, {"a", {{"y", -3}}}},
       R"({"a":{"y":-3},"z":[1,2.5,true,null]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Comparing whole optionals makes a refused write a plain mismatch, with no empty optional
    // dereferenced.
    EXPECT_EQ(CanonicalJson::write(c.value), std::optional<std::string>(c.want));
  }
}

TEST(CanonicalJsonTest, RefusesWhatItCannotWriteFaithfully) {
  EXPECT_FALSE(CanonicalJson::write(nlohmann::json{{"bad", std::string("\xff\xfe")}}).has_value());
  // JSON has no NaN, and the library's own dump() would write null, silently changing the value.
  EXPECT_FALSE(CanonicalJson::write(nlohmann::json(std::numeric_limits<double>::quiet_NaN())).has_value());
  nlohmann::json deep = "leaf";
  // The explicit array() guarantees one more level per pass; a bare {deep} could be taken as a
  // copy. The leaf ends up inside kMaxDepth + 2 arrays.
  for (int i = 0; i < CanonicalJson::kMaxDepth + 2; ++i) deep = nlohmann::json::array({deep});
  EXPECT_FALSE(CanonicalJson::write(deep).has_value());
}

TEST(CanonicalJsonTest, ParsesWithoutThrowing) {
  EXPECT_TRUE(CanonicalJson::parse(R"({"a":[1,"x"]})").has_value());
  // The last two entries cover a complete value followed by more text, and a string whose byte is
  // not valid UTF-8.
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{} trailing", "\"\xff\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(CanonicalJson::parse(bad).has_value());
  }
}

// "[{},{},...]" holding `objects` empty objects: three bytes a value, the
// cheapest text for the most built memory.
std::string manyEmptyObjects(std::size_t objects) {
  std::string text = "[";
  // The text comes to 3 * objects + 1 bytes: two brackets, two bytes an object and objects - 1
  // commas. The value budget expected for the 22,000,000 object case relies on this length.
  text.reserve(3 * objects + 2);
  for (std::size_t i = 0; i < objects; ++i) text += i == 0 ? "{}" : ",{}";
  text += ']';
  return text;
}

TEST(CanonicalJsonTest, BoundedParseBuildsWhatIsWithinItsLimits) {
  // Both limits are met exactly. The seven values are the outer object, the array, 1, "x", null,
  // the inner object and true; keys do not count. The three levels are object, array, object.
  const auto parsed = CanonicalJson::parseBounded(R"({"a":[1,"x",null,{"b":true}]})", {7, 3, std::nullopt});
  ASSERT_TRUE(parsed.ok()) << parsed.error().description();
  EXPECT_EQ(*parsed, nlohmann::json::parse(R"({"a":[1,"x",null,{"b":true}]})"));
}

TEST(CanonicalJsonTest, BoundedParseRefusesPastItsLimitsBeforeBuilding) {
  using Code = CanonicalJsonError::Code;
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  struct Case {
    const char* name;
    std::string text;
    CanonicalJson::ParseLimits limits;
    Code want;
    std::uint64_t wantValuesSeen;  // where the reading stopped
  };
  // A value over the budget is included in valuesSeen, so a budget of 6 reports 7. A container
  // that is too deep is not: "[[[[1]]]]" with depth 3 reports the three arrays already entered.
  // For malformed text the count covers values read before the break, so "[{},{},]" gives 3, the
  // array and two objects.
  const Case kCases[] = {
      // 300 K values in 900 KB would build 24 MiB; the reading stops at the first value over.
      {"value budget", manyEmptyObjects(300'000), CanonicalJson::kDefaultParseLimits, Code::TooManyValues,
       CanonicalJson::kMaxValues + 1},
      // 21 M values in 63 MiB: a text this long leaves room for 5 K values whatever the caller allows.
      {"a long text takes fewer values", manyEmptyObjects(22'000'000), {std::uint64_t{1} << 40, 8, std::nullopt},
       Code::TooManyValues, CanonicalJson::valueBudgetFor(3 * 22'000'000 + 1) + 1},
      {"one over a small budget", R"({"a":[1,"x",null,{"b":true}]})", {6, 3, std::nullopt}, Code::TooManyValues, 7},
      {"depth", "[[[[1]]]]", {100, 3, std::nullopt}, Code::TooDeep, 3},
      {"deadline passed", manyEmptyObjects(100'000), {CanonicalJson::kMaxValues, 8, past}, Code::DeadlinePassed, 1},
      {"malformed", "[{},{},]", CanonicalJson::kDefaultParseLimits, Code::Malformed, 3},
      {"trailing text", "{} {}", CanonicalJson::kDefaultParseLimits, Code::Malformed, 1},
      {"not UTF-8", "\"\xff\"", CanonicalJson::kDefaultParseLimits, Code::Malformed, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto parsed = CanonicalJson::parseBounded(c.text, c.limits);
    // Must be an ASSERT, since error() is read next and has meaning only after a failure.
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().code, c.want);
    EXPECT_EQ(parsed.error().valuesSeen, c.wantValuesSeen);
  }
}

// `objects` empty objects, then one string of `textBytes` bytes, in an
// array: a refusal comes before the reading reaches the long string.
std::string textWithObjects(std::size_t textBytes, std::size_t objects) {
  std::string text = "[";
  // Exact size: the opening bracket, three bytes an object, two quotes, the string and the closing
  // bracket.
  text.reserve(3 * objects + textBytes + 4);
  for (std::size_t i = 0; i < objects; ++i) text += "{},";
  text += '"';
  text.append(textBytes, 'x');
  text += "\"]";
  return text;
}

TEST(CanonicalJsonTest, ATextsBytesAndValuesTogetherStayWithinTheTreeBound) {
  struct Case {
    const char* name;
    std::size_t textBytes;
    std::size_t objects;
    bool wantBuilt;
  };
  // A huge budget, so the bound on the tree is what decides.
  constexpr CanonicalJson::ParseLimits kLimits{std::uint64_t{1} << 40, 8, std::nullopt};
  // The second row has fewer values than the first yet is refused, because its longer text leaves
  // less room for them. Its 42,363,044 bytes must give a budget below the 140,002 values it holds,
  // counting the array and the string.
  const Case kCases[] = {
      {"20 MiB of text and 200 K values", 20u << 20, 200'000, true},
      {"40 MiB of text and 140 K values", 40u << 20, 140'000, false},
      {"a text past the bound alone", 64u << 20, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text = textWithObjects(c.textBytes, c.objects);
    const auto parsed = CanonicalJson::parseBounded(text, kLimits);
    ASSERT_EQ(parsed.ok(), c.wantBuilt);
    if (c.wantBuilt) {
      // Counts the array's elements, the objects and the final string, but not the array itself.
      EXPECT_EQ(parsed->size(), c.objects + 1);
    } else {
      EXPECT_EQ(parsed.error().code, CanonicalJsonError::Code::TooManyValues);
      EXPECT_EQ(parsed.error().valuesSeen, CanonicalJson::valueBudgetFor(text.size()) + 1);
    }
  }
}

TEST(CanonicalJsonTest, PlainParseKeepsToTheDefaultLimits) {
  // The enclosing array is a value too, so kMaxValues - 1 objects land exactly on the limit and
  // one more goes over.
  EXPECT_TRUE(CanonicalJson::parse(manyEmptyObjects(CanonicalJson::kMaxValues - 1)).has_value());
  EXPECT_FALSE(CanonicalJson::parse(manyEmptyObjects(CanonicalJson::kMaxValues)).has_value());
  // The innermost array is empty, so the depth reached equals the number of bracket pairs, with no
  // scalar involved.
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(CanonicalJson::parse(nested(CanonicalJson::kMaxDepth)).has_value());
  EXPECT_FALSE(CanonicalJson::parse(nested(CanonicalJson::kMaxDepth + 1)).has_value());
}

TEST(CanonicalJsonTest, AMalformedTextSaysWhereItBrokeByLineAndCharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t wantLine;
    std::size_t wantColumn;
    bool wantEndedEarly;
  };
  const Case kCases[] = {
      {"missing value", R"({"a":})", 1, 6, false},
      {"trailing comma on a later line", "[\n  1,\n  2,\n]", 4, 1, false},
      {"line break inside a string", "{\n \"c\": \"tok\nen\"}", 2, 11, false},
      {"characters, not bytes, before the break", "[\"\xc3\xa9\xe6\x97\xa5\", x]", 1, 8, false},
      {"trailing text", "{} {}", 1, 4, false},
      {"cut short", "{\"a\": [1,\n", 2, 1, true},
      {"empty", "", 1, 1, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto parsed = CanonicalJson::parseBounded(c.text, CanonicalJson::kDefaultParseLimits);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().code, CanonicalJsonError::Code::Malformed);
    // The position is worked out from the text passed in, so it must be the same text that was
    // parsed.
    const auto at = parsed.error().positionIn(c.text);
    EXPECT_EQ(at.line, c.wantLine);
    EXPECT_EQ(at.column, c.wantColumn);
    EXPECT_EQ(parsed.error().endedEarly(c.text), c.wantEndedEarly);
  }
}

TEST(Sha256Test, HexOfKnownInputs) {
  EXPECT_EQ(Sha256::hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // "{}" is also what write() gives for an empty object, so this is the digest of that canonical
  // form.
  EXPECT_EQ(Sha256::hex("{}"), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

}  // namespace
}  // namespace velmoran
