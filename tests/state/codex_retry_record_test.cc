#include "state/codex_retry_record.h"

#include <gtest/gtest.h>

namespace velmoran::state {
namespace {

TEST(CodexRetryQueueCodecTest, RoundTripsAndLeavesOutAnAbsentSubmittedTurn) {
  const std::vector<CodexRetryRecord> records = {
      {"t1", "turn-a", CodexRetryQueueState::Queued, std::nullopt, Instant::fromMillis(1'740'000'000'250)},
      {"t2", "turn-b", CodexRetryQueueState::Submitted, "turn-c", Instant::fromMillis(1'740'000'001'000)},
  };
  const auto bytes = CodexRetryQueueCodec::encode(records);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->find("submittedTurnID"), bytes->rfind("submittedTurnID"));  // only the second record
  EXPECT_NE(bytes->find("\"updatedAt\":761692800.25"), std::string::npos) << *bytes;
  EXPECT_EQ(CodexRetryQueueCodec::decode(*bytes), records);
}

TEST(CodexRetryQueueCodecTest, OneBadObjectMakesTheWholeListUnreadable) {
  const std::string good = R"({"sessionID":"s","failedTurnID":"t","state":"queued","updatedAt":1.5})";
  struct Case {
    const char* name;
    std::string bytes;
    bool readable;
  };
  const Case cases[] = {
      {"valid", "[" + good + "]", true},
      {"null submitted turn", R"([{"sessionID":"s","failedTurnID":"t","state":"queued","updatedAt":1,"submittedTurnID":null}])", true},
      {"unknown state", "[" + good + R"(,{"sessionID":"s2","failedTurnID":"t","state":"paused","updatedAt":1}])", false},
      {"date as text", R"([{"sessionID":"s","failedTurnID":"t","state":"queued","updatedAt":"2025-01-01T00:00:00Z"}])", false},
      {"missing turn", R"([{"sessionID":"s","state":"queued","updatedAt":1}])", false},
      {"numeric submitted turn", R"([{"sessionID":"s","failedTurnID":"t","state":"queued","updatedAt":1,"submittedTurnID":5}])", false},
      {"not an array", good, false},
      {"not JSON", "[{", false},
      {"huge time", R"([{"sessionID":"s","failedTurnID":"t","state":"queued","updatedAt":1e300}])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodexRetryQueueCodec::decode(c.bytes).has_value(), c.readable);
  }
}

}  // namespace
}  // namespace velmoran::state
