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

}  // namespace
}  // namespace velmoran
