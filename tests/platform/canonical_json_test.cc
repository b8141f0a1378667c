#include "platform/canonical_json.h"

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
    EXPECT_EQ(CanonicalJson::write(c.value), std::optional<std::string>(c.want));
  }
}

TEST(CanonicalJsonTest, RefusesWhatItCannotWriteFaithfully) {
  EXPECT_FALSE(CanonicalJson::write(nlohmann::json{{"bad", std::string("\xff\xfe")}}).has_value());
  EXPECT_FALSE(CanonicalJson::write(nlohmann::json(std::numeric_limits<double>::quiet_NaN())).has_value());
  nlohmann::json deep = "leaf";
  for (int i = 0; i < CanonicalJson::kMaxDepth + 2; ++i) deep = nlohmann::json::array({deep});
  EXPECT_FALSE(CanonicalJson::write(deep).has_value());
}

TEST(CanonicalJsonTest, ParsesWithoutThrowing) {
  EXPECT_TRUE(CanonicalJson::parse(R"({"a":[1,"x"]})").has_value());
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{} trailing", "\"\xff\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(CanonicalJson::parse(bad).has_value());
  }
}

TEST(Sha256Test, HexOfKnownInputs) {
  EXPECT_EQ(Sha256::hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256::hex("{}"), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

// Lengths around the 55/56/64-byte padding boundaries, one and two blocks of
// tail, and a long input.
TEST(Sha256Test, HexAcrossBlockBoundaries) {
  const auto pattern = [](std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7) % 256);
    return s;
  };
  struct Case {
    const char* name;
    std::string input;
    const char* want;
  };
  const Case kCases[] = {
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"56 bytes", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"55 bytes", pattern(55), "576a1bf8d4478657e6dc4af9398544765c2a92cde28478b019235cfed315fc09"},
      {"63 bytes", pattern(63), "30b345906b493f06f69444b6521113511c242f30e29840462950035043682f1e"},
      {"64 bytes", pattern(64), "d8bc63b4fc1156e5e7d95a418b9bf54cd3174bedbc2db40f74895349b229b3c0"},
      {"65 bytes", pattern(65), "1ee23b0fbcaecc1aff4a9e8f1645f35ab2c8e13609cd73b68df8b5e3f63ce073"},
      {"119 bytes", pattern(119), "7a6589821178918ca8d9edaba5abfc1e9b2669564f4469b66885379c1530b2c8"},
      {"128 bytes", pattern(128), "54c9eb041badfd7064645067b107661fed6113197ce2dd066ba69618abd3732f"},
      {"one million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sha256::hex(c.input), c.want);
  }
}

}  // namespace
}  // namespace velmoran
