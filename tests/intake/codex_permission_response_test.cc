/*
 * Checks the exact reply text sent to Codex for each decision and the reading of a decision from
 * its raw word.
 */
#include "intake/codex_permission_response.h"

#include <gtest/gtest.h>

namespace velmoran::intake {
namespace {

// Whole strings are compared, so key order and spacing count too; the adjacent literals join into
// one line of JSON.
TEST(CodexPermissionResponseTest, RepliesAreByteExact) {
  EXPECT_EQ(CodexPermissionResponse::encoded(CodexApprovalDecision::Allow),
            R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})");
  EXPECT_EQ(CodexPermissionResponse::encoded(CodexApprovalDecision::Deny),
            R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"用户在Velmoran中拒绝了这次请求。"},)"
            R"("hookEventName":"PermissionRequest"}})");
}

TEST(CodexPermissionResponseTest, DecisionReadsOnlyItsTwoRawTexts) {
  EXPECT_EQ(codexApprovalDecisionFromRaw("allow"), CodexApprovalDecision::Allow);
  EXPECT_EQ(codexApprovalDecisionFromRaw("deny"), CodexApprovalDecision::Deny);
  // Neither other case nor a trailing blank is forgiven, so an unclear word never turns into an
  // approval.
  for (const char* other : {"", "Allow", "allow ", "approve", "yes"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(codexApprovalDecisionFromRaw(other).has_value());
  }
  EXPECT_EQ(rawValue(CodexApprovalDecision::Deny), "deny");
}

}  // namespace
}  // namespace velmoran::intake
