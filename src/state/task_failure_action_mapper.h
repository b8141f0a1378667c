#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ledger/agent_session.h"

namespace velmoran::state {

enum class TaskFailureActionKind { Retry, Open };

// The button a failed card offers.
struct TaskFailureAction {
  TaskFailureActionKind kind = TaskFailureActionKind::Open;
  std::string title;

  friend bool operator==(const TaskFailureAction&, const TaskFailureAction&) = default;
};

// What a failed card offers and how it names the failure. Pure; any thread.
struct TaskFailureActionMapper {
  // None unless the session failed; "重试" only for a Codex session the retry
  // queue holds, "打开" (jump to the tool) otherwise.
  static std::optional<TaskFailureAction> action(const ledger::AgentSession& session, bool hasCodexRetryRecord);
  // The reason for a failure code, compared exactly; "任务失败" for none,
  // empty or unknown codes.
  static std::string_view reason(std::optional<std::string_view> errorCode);
};

}  // namespace velmoran::state
