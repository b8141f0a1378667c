#include "intake/workbuddy_projector.h"

#include <gtest/gtest.h>

namespace velmoran::intake {
namespace {

using Answers = std::map<std::string, WorkBuddyAnswer>;

TEST(WorkBuddyProjectorTest, PermissionResponseIsByteExact) {
  const auto message = WorkBuddyProjector::localAssistantPermissionResponse("r1", {{"q_1", WorkBuddyAnswer::single("yes")}});
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(*message,
            R"({"content":"{\"answers\":{\"q_1\":\"yes\"},\"outcome\":\"selected\",\"requestId\":\"r1\"}",)"
            R"("msg_type":"permission_response"})");

  const auto several = WorkBuddyProjector::localAssistantPermissionResponse(
      "r/2", {{"q_10", WorkBuddyAnswer::multiple({"b", "a"})}, {"q_2", WorkBuddyAnswer::single("是")}});
  ASSERT_TRUE(several.ok());
  // Keys sorted by bytes, choices kept in the user's order, "/" escaped once
  // inside the content and its backslash escaped again around it.
  EXPECT_EQ(*several,
            R"({"content":"{\"answers\":{\"q_10\":[\"b\",\"a\"],\"q_2\":\"是\"},\"outcome\":\"selected\",)"
            R"(\"requestId\":\"r\\\/2\"}","msg_type":"permission_response"})");
}

TEST(WorkBuddyProjectorTest, PermissionResponseRefusesBrokenAnswers) {
  Answers tooMany;
  for (int i = 0; i < 33; ++i) tooMany["q_" + std::to_string(i)] = WorkBuddyAnswer::single("a");
  Answers full = tooMany;
  full.erase("q_32");
  struct Case {
    const char* name;
    std::string requestID;
    Answers answers;
    bool ok;
  };
  const std::vector<Case> kCases = {
      {"32 answers", "r1", full, true},
      {"33 answers", "r1", tooMany, false},
      {"no answers", "r1", {}, false},
      {"question q1", "r1", {{"q1", WorkBuddyAnswer::single("a")}}, false},
      {"question q_", "r1", {{"q_", WorkBuddyAnswer::single("a")}}, false},
      {"question q_1x", "r1", {{"q_1x", WorkBuddyAnswer::single("a")}}, false},
      {"question with newline", "r1", {{"q_1\n", WorkBuddyAnswer::single("a")}}, false},
      {"question Q_1", "r1", {{"Q_1", WorkBuddyAnswer::single("a")}}, false},
      {"question with full-width digit", "r1", {{"q_\xEF\xBC\x91", WorkBuddyAnswer::single("a")}}, false},
      {"empty answer", "r1", {{"q_1", WorkBuddyAnswer::single("")}}, false},
      {"answer of 256 bytes", "r1", {{"q_1", WorkBuddyAnswer::single(std::string(256, 'a'))}}, true},
      {"answer of 257 bytes", "r1", {{"q_1", WorkBuddyAnswer::single(std::string(257, 'a'))}}, false},
      {"answer with tab", "r1", {{"q_1", WorkBuddyAnswer::single("a\tb")}}, false},
      {"answer not UTF-8", "r1", {{"q_1", WorkBuddyAnswer::single("\xFF")}}, false},
      {"multiple of none", "r1", {{"q_1", WorkBuddyAnswer::multiple({})}}, false},
      {"multiple of 33", "r1", {{"q_1", WorkBuddyAnswer::multiple(std::vector<std::string>(33, "a"))}}, false},
      {"multiple with empty text", "r1", {{"q_1", WorkBuddyAnswer::multiple({"a", ""})}}, false},
      {"empty request", "", {{"q_1", WorkBuddyAnswer::single("a")}}, false},
      {"request of 161 bytes", std::string(161, 'r'), {{"q_1", WorkBuddyAnswer::single("a")}}, false},
      {"request with a format character", "r\xE2\x80\x8E", {{"q_1", WorkBuddyAnswer::single("a")}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto message = WorkBuddyProjector::localAssistantPermissionResponse(c.requestID, c.answers);
    EXPECT_EQ(message.ok(), c.ok);
    if (!message.ok()) {
      EXPECT_EQ(message.error().code, WorkBuddyProjectorError::Code::InvalidResponse);
    }
  }
}

}  // namespace
}  // namespace velmoran::intake
