/*
 * Picks the button for a failed session and translates its error code into a displayed reason. The
 * two answers are independent: the button never looks at the code.
 */
#include "state/task_failure_action_mapper.h"

#include <array>
#include <utility>

namespace velmoran::state {
namespace {

constexpr std::string_view kGenericReason = "任务失败";

// Error codes the agents report, in the spellings they use.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kReasons = {{
    {"serverOverloaded", "容量不足"},
    {"capacity", "容量不足"},
    {"capacity_exhausted", "容量不足"},
    {"active_writer", "会话被占用"},
    {"activeWriter", "会话被占用"},
    {"timeout", "请求超时"},
    {"timed_out", "请求超时"},
    {"permission_denied", "权限被拒绝"},
    {"permissionDenied", "权限被拒绝"},
    {"cancelled", "任务已取消"},
}};

}  // namespace

std::optional<TaskFailureAction> TaskFailureActionMapper::action(const ledger::AgentSession& session,
                                                                 bool hasCodexRetryRecord) {
  if (session.state != ledger::AgentSessionState::Failed) return std::nullopt;
  // Both conditions must hold for a retry; a retry record with another provider still falls
  // through to Open.
  if (session.provider == "codex" && hasCodexRetryRecord) return TaskFailureAction{TaskFailureActionKind::Retry, "重试"};
  return TaskFailureAction{TaskFailureActionKind::Open, "打开"};
}

std::string_view TaskFailureActionMapper::reason(std::optional<std::string_view> errorCode) {
  if (!errorCode) return kGenericReason;
  // The match is case-sensitive, so "timed_out" gives "请求超时" while "Timeout" ends at the generic
  // reason. The result views a literal and does not depend on errorCode's lifetime.
  for (const auto& [code, text] : kReasons) {
    if (code == *errorCode) return text;
  }
  return kGenericReason;
}

}  // namespace velmoran::state
