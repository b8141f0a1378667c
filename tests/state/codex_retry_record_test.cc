/*
 * Pins down the stored JSON form of the Codex retry queue by running records through encode and
 * decode. The first two tests go both ways, records to bytes and back and then fixed bytes to
 * records and back, so a change of key order, escaping or time format shows up as a difference.
 * The last one feeds decode damaged input and checks that it gives back nothing instead of a
 * shortened list.
 */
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
  // Equal positions rule out a second occurrence. If the key were missing altogether both calls
  // would return npos, and the decode below would then fail on the lost turn-c.
  EXPECT_EQ(bytes->find("submittedTurnID"), bytes->rfind("submittedTurnID"));  // only the second record
  // updatedAt counts seconds from the start of 2001 UTC, which is 978307200 in Unix time:
  // 1740000000.25 - 978307200 = 761692800.25.
  EXPECT_NE(bytes->find("\"updatedAt\":761692800.25"), std::string::npos) << *bytes;
  EXPECT_EQ(CodexRetryQueueCodec::decode(*bytes), records);
}

// Stored queues decode and encode back to the same bytes (our writer sorts
// keys and escapes "/").
TEST(CodexRetryQueueCodecTest, StoredQueuesRoundTripByteForByte) {
  const struct {
    const char* name;
    std::string bytes;
    std::vector<CodexRetryRecord> records;
  } kCases[] = {
      {"empty", "[]", {}},
      {"available, no submitted turn",
       R"([{"failedTurnID":"turn-a","sessionID":"t1","state":"available","updatedAt":761692800.25}])",
       {{"t1", "turn-a", CodexRetryQueueState::Available, std::nullopt, Instant::fromMillis(1'740'000'000'250)}}},
      {"submitted, then ignored",
       R"([{"failedTurnID":"turn-b","sessionID":"t2","state":"submitted","submittedTurnID":"turn-c","updatedAt":761692801.5},)"
       R"({"failedTurnID":"turn-d","sessionID":"t3","state":"ignored","updatedAt":-0.125}])",
       {{"t2", "turn-b", CodexRetryQueueState::Submitted, "turn-c", Instant::fromMillis(1'740'000'001'500)},
        {"t3", "turn-d", CodexRetryQueueState::Ignored, std::nullopt, Instant::fromMillis(978'307'199'875)}}},
      {"queued, with a slash and non-ASCII",
       R"([{"failedTurnID":"a\/b","sessionID":"线程-1","state":"queued","updatedAt":761692800.001}])",
       {{"线程-1", "a/b", CodexRetryQueueState::Queued, std::nullopt, Instant::fromMillis(1'740'000'000'001)}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // decode returns an optional, so the empty case needs a list that is present and empty;
    // nullopt would not compare equal to it.
    EXPECT_EQ(CodexRetryQueueCodec::decode(c.bytes), c.records);
    EXPECT_EQ(CodexRetryQueueCodec::encode(c.records), c.bytes);
  }
}

TEST(CodexRetryQueueCodecTest, OneBadObjectMakesTheWholeListUnreadable) {
  // These keys are not sorted, yet the valid case must read: decoding may not depend on the order
  // that encode produces.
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
    // 1e300 is a legal JSON number that fits a double, so the huge time has to be turned down for
    // its size, not for its syntax.
    EXPECT_EQ(CodexRetryQueueCodec::decode(c.bytes).has_value(), c.readable);
  }
}

}  // namespace
}  // namespace velmoran::state
