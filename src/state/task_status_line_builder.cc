/*
 * Assembles a card's status line from facts the caller has already decided. The builder picks a
 * state text and appends fragments in a fixed order, skipping those with nothing to say; text()
 * later joins them for display.
 */
#include "state/task_status_line_builder.h"

#include <algorithm>

#include "ledger/instant_span.h"

namespace velmoran::state {
namespace {

using ledger::AgentSessionState;

// Below this many seconds a card counts as just updated and says nothing.
constexpr std::uint64_t kQuietUpdateSeconds = 119;

std::string stateText(AgentSessionState state) {
  switch (state) {
    case AgentSessionState::Detected: return "空闲";
    case AgentSessionState::Working: return "运行中";
    case AgentSessionState::WaitingQuestion:
    case AgentSessionState::WaitingApproval:
    case AgentSessionState::WaitingPlan: return "等待处理";
    case AgentSessionState::Completed: return "已完成";
    case AgentSessionState::Failed: return "失败";
    case AgentSessionState::Cancelled: return "已取消";
    case AgentSessionState::Closed: return "已关闭";
  }
  return {};
}

bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

std::string TaskStatusLine::text() const {
  std::string line = stateText;
  for (const auto& detail : details) line += " · " + detail;
  return line;
}

TaskStatusLine TaskStatusLineBuilder::make(const TaskStatusFacts& facts) {
  TaskStatusLine line{stateText(facts.state), {}};
  if (facts.staleNoActivityHours) {
    // Staleness replaces only the displayed state text; facts.state still decides below whether a
    // failure reason is added.
    line.stateText = "可能已结束";
    // At least one hour is shown, so a value of 0 reads "1 小时无活动".
    line.details.push_back(std::to_string(std::max<std::int64_t>(*facts.staleNoActivityHours, 1)) + " 小时无活动");
  }
  if (hasText(facts.toolName)) line.details.push_back(*facts.toolName);
  if (hasText(facts.recentPreview)) line.details.push_back(*facts.recentPreview);
  if (facts.state == AgentSessionState::Failed) {
    // A failed session always gets this fragment, while a reason given with another state is
    // ignored.
    line.details.push_back(hasText(facts.failureReason) ? *facts.failureReason : "任务失败");
  }
  if (facts.agentCount >= 1) line.details.push_back("子 Agent " + std::to_string(facts.agentCount) + " 个");
  if (facts.lastActivityAt) {
    // Whole seconds, truncated; a time in the future counts as none.
    const std::uint64_t seconds = ledger::millisAfter(*facts.lastActivityAt, facts.now) / 1000;
    // 119,999 ms truncates to 119 seconds and adds nothing; 120,000 ms gives 120 / 60 = 2, so the
    // text never says one minute.
    if (seconds > kQuietUpdateSeconds) line.details.push_back("最近更新于 " + std::to_string(seconds / 60) + " 分钟前");
  }
  return line;
}

}  // namespace velmoran::state
