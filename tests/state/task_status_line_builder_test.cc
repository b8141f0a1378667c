/*
 * Checks how the facts about a task become its status line: a main text for the state, followed by
 * details in a fixed order. The table covers each fact by itself, all of them together, and the
 * limits at which a detail appears or is left out. Joining the parts into one string is tested
 * separately.
 */
#include "state/task_status_line_builder.h"

#include <gtest/gtest.h>

namespace velmoran::state {
namespace {

using S = ledger::AgentSessionState;

// A fixed time, so the ages in the table do not depend on the clock.
const Instant kNow = Instant::fromMillis(1'740'823'200'000);

TaskStatusFacts facts(S state) { return TaskStatusFacts{.state = state, .now = kNow}; }

TEST(TaskStatusLineBuilderTest, StateTextThenDetailsInTheirOrder) {
  auto stale = facts(S::Working);
  stale.staleNoActivityHours = 5;
  stale.toolName = "Bash";
  auto staleZero = facts(S::Completed);
  // Zero is still a stale task and not the same as an unset value: the line changes to the stale
  // text and shows 1 hour.
  staleZero.staleNoActivityHours = 0;
  auto failed = facts(S::Failed);
  // No reason is set, so the general failure text takes its place ahead of the agent count.
  failed.agentCount = 2;
  auto failedWithReason = facts(S::Failed);
  failedWithReason.failureReason = "容量不足";
  // Failed and stale together: the stale text wins as the main text, and the failure reason
  // remains among the details.
  auto everything = facts(S::Failed);
  everything.staleNoActivityHours = 2;
  everything.toolName = "Edit";
  everything.recentPreview = "已修改 3 个文件";
  everything.failureReason = "请求超时";
  everything.agentCount = 1;
  // 3 * 3600 s is 10,800 s, shown as 180 minutes; the age is not converted to hours.
  everything.lastActivityAt = kNow.plusSeconds(-3 * 3600);
  auto emptyTexts = facts(S::Working);
  // Set but empty, unlike the unset fields of the plain cases; both must give the same line.
  emptyTexts.toolName = "";
  emptyTexts.recentPreview = "";
  // A negative argument puts the last activity ahead of now: ago(-600) is ten minutes in the
  // future and adds no age. The age appears from 120 s on, in whole minutes rounded down, so 179 s
  // is still 2 minutes.
  const auto ago = [](double seconds) {
    auto f = facts(S::Completed);
    f.lastActivityAt = kNow.plusSeconds(-seconds);
    return f;
  };

  const struct {
    const char* name;
    TaskStatusFacts facts;
    TaskStatusLine want;
  } kCases[] = {
      {"detected", facts(S::Detected), {"空闲", {}}},
      {"working", facts(S::Working), {"运行中", {}}},
      {"waiting for a question", facts(S::WaitingQuestion), {"等待处理", {}}},
      {"waiting for an approval", facts(S::WaitingApproval), {"等待处理", {}}},
      {"waiting for a plan", facts(S::WaitingPlan), {"等待处理", {}}},
      {"completed", facts(S::Completed), {"已完成", {}}},
      {"cancelled", facts(S::Cancelled), {"已取消", {}}},
      {"closed", facts(S::Closed), {"已关闭", {}}},
      {"stale with a tool", stale, {"可能已结束", {"5 小时无活动", "Bash"}}},
      {"stale for 0 hours counts 1", staleZero, {"可能已结束", {"1 小时无活动"}}},
      {"failed without a reason", failed, {"失败", {"任务失败", "子 Agent 2 个"}}},
      {"failed with a reason", failedWithReason, {"失败", {"容量不足"}}},
      {"every fragment",
       everything,
       {"可能已结束", {"2 小时无活动", "Edit", "已修改 3 个文件", "请求超时", "子 Agent 1 个", "最近更新于 180 分钟前"}}},
      {"empty texts add nothing", emptyTexts, {"运行中", {}}},
      {"119.9 s ago", ago(119.9), {"已完成", {}}},
      {"120 s ago", ago(120), {"已完成", {"最近更新于 2 分钟前"}}},
      {"179 s ago", ago(179), {"已完成", {"最近更新于 2 分钟前"}}},
      {"in the future", ago(-600), {"已完成", {}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TaskStatusLineBuilder::make(c.facts), c.want);
  }
}

TEST(TaskStatusLineBuilderTest, TheTextJoinsWithAMiddleDot) {
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ((TaskStatusLine{"失败", {"任务失败", "子 Agent 2 个"}}).text(), "失败 · 任务失败 · 子 Agent 2 个");
  EXPECT_EQ((TaskStatusLine{"运行中", {}}).text(), "运行中");
}

}  // namespace
}  // namespace velmoran::state
