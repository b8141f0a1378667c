/*
 * Checks what a failed task offers the user: the action on its card and the short reason for its
 * failure. The action depends on the session's state, its provider and whether a retry record
 * exists, while the reason depends on the error code alone.
 */
#include "state/task_failure_action_mapper.h"

#include <gtest/gtest.h>

#include "state_test_support.h"

namespace velmoran::state {
namespace {

using S = ledger::AgentSessionState;
using testing::sessionFor;

TEST(TaskFailureActionMapperTest, OnlyAFailedCodexSessionWithARetryRecordOffersRetry) {
  // Both the kind and the label take part in the comparison, so a changed label fails the test
  // too.
  const TaskFailureAction retry{TaskFailureActionKind::Retry, "重试"};
  const TaskFailureAction open{TaskFailureActionKind::Open, "打开"};
  const struct {
    const char* name;
    ledger::AgentSession session;
    bool hasRecord;
    // None means that the card has no failure action at all. A failed session always gets one in
    // these cases: retry for codex with a record, open otherwise.
    std::optional<TaskFailureAction> want;
  } kCases[] = {
      {"codex with a record", sessionFor("codex", "a", S::Failed), true, retry},
      {"codex without a record", sessionFor("codex", "a", S::Failed), false, open},
      {"workbuddy with a record", sessionFor("workbuddy", "a", S::Failed), true, open},
      {"completed", sessionFor("codex", "a", S::Completed), true, std::nullopt},
      {"working", sessionFor("codex", "a", S::Working), false, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TaskFailureActionMapper::action(c.session, c.hasRecord), c.want);
  }
}

TEST(TaskFailureActionMapperTest, ReasonsMatchCodesExactly) {
  // Several spellings share one reason, but only those listed are known. "serverOverloaded" gives
  // the capacity text, while "server_overloaded" and "Timeout" fall back to the general failure
  // text, as do an empty and an absent code.
  const struct {
    std::optional<std::string_view> code;
    std::string_view want;
  } kCases[] = {
      {"serverOverloaded", "容量不足"},   {"capacity", "容量不足"},       {"capacity_exhausted", "容量不足"},
      {"active_writer", "会话被占用"},    {"activeWriter", "会话被占用"}, {"timeout", "请求超时"},
      {"timed_out", "请求超时"},          {"permission_denied", "权限被拒绝"},
      {"permissionDenied", "权限被拒绝"}, {"cancelled", "任务已取消"},
      {"Timeout", "任务失败"},            {"server_overloaded", "任务失败"}, {"", "任务失败"},
      {std::nullopt, "任务失败"},         {"stale_no_activity", "任务失败"},
  };
  for (const auto& c : kCases) {
    // The replacement text only labels the trace; the mapper below still receives the absent code.
    SCOPED_TRACE(c.code.value_or("(none)"));
    EXPECT_EQ(TaskFailureActionMapper::reason(c.code), c.want);
  }
}

}  // namespace
}  // namespace velmoran::state
