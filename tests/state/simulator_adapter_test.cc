/*
 * Tests the simulated provider behind the demo card, along with the text forms of the enums and
 * identifiers a card uses. The adapter makes a card, and advance and setScenario then change the
 * caller's card in place, so the tests follow one card through several calls. Only a working card
 * moves forward; other states are left exactly as they are.
 */
#include "state/simulator_adapter.h"

#include <gtest/gtest.h>

namespace velmoran::state {
namespace {

// The raw values are the Chinese labels, so the English enumerator name is refused. The loop
// checks that every scenario survives the way to text and back.
TEST(SimulationScenarioTest, RawValuesMatchExactly) {
  EXPECT_EQ(SimulationScenarioInfo::fromRawValue("等待审批"), SimulationScenario::Approval);
  EXPECT_EQ(SimulationScenarioInfo::fromRawValue("approval"), std::nullopt);
  EXPECT_EQ(SimulationScenarioInfo::fromRawValue(""), std::nullopt);
  for (auto scenario : SimulationScenarioInfo::kAllCases) {
    EXPECT_EQ(SimulationScenarioInfo::fromRawValue(SimulationScenarioInfo::rawValue(scenario)), scenario);
  }
}

TEST(SimulatorAdapterTest, InitialTaskIsTheFixedDemoCard) {
  const SimulatorAdapter adapter;
  EXPECT_EQ(adapter.providerName(), "Codex（模拟）");
  const auto task = adapter.makeInitialTask();
  EXPECT_EQ(task.title, "整理本地工作记录");
  EXPECT_EQ(task.elapsed, "00:18");
  EXPECT_EQ(task.status, TaskStatus::Working);
  EXPECT_TRUE(task.simulated);
  // The sizes are asserted, not just expected, because the lines after them index into both lists.
  ASSERT_EQ(task.toolActivities.size(), 3u);
  ASSERT_EQ(task.agents.size(), 3u);
  EXPECT_EQ(task.toolActivities[1].status, "进行中");
  // Fresh identifiers each time.
  EXPECT_NE(task.toolActivities[0].id, adapter.makeInitialTask().toolActivities[0].id);
}

// The first step finishes tool 1 and starts tool 2, the second finishes tool 2 and agent 2, the
// third leaves the card working, and the fourth completes it.
TEST(SimulatorAdapterTest, FourStepsCompleteTheCardAndAFifthChangesNothing) {
  const SimulatorAdapter adapter;
  auto task = adapter.makeInitialTask();
  adapter.advance(task);
  // Compared with a tolerance, since a fraction that is added up may be off by a rounding error.
  // The final progress is compared exactly: it must be 1.0 itself, not a sum close to it.
  EXPECT_NEAR(task.progress, 0.64, 1e-9);
  EXPECT_EQ(task.elapsed, "00:31");
  EXPECT_EQ(task.toolActivities[1].status, "已完成");
  EXPECT_EQ(task.toolActivities[2].status, "进行中");
  EXPECT_EQ(task.agents[0].status, TaskStatus::Completed);
  EXPECT_EQ(task.agents[2].status, TaskStatus::Working);
  adapter.advance(task);
  EXPECT_EQ(task.toolActivities[2].status, "已完成");
  EXPECT_EQ(task.agents[2].status, TaskStatus::Completed);
  adapter.advance(task);
  EXPECT_EQ(task.status, TaskStatus::Working);
  adapter.advance(task);
  EXPECT_EQ(task.progress, 1.0);
  EXPECT_EQ(task.status, TaskStatus::Completed);
  EXPECT_EQ(task.elapsed, "00:42");
  for (const auto& tool : task.toolActivities) EXPECT_EQ(tool.status, "已完成");
  for (const auto& agent : task.agents) EXPECT_EQ(agent.status, TaskStatus::Completed);
  // The card is now completed, so a further step must not touch any field, the elapsed text
  // included.
  const auto done = task;
  adapter.advance(task);
  EXPECT_EQ(task, done);
}

TEST(SimulatorAdapterTest, AdvanceLeavesCardsThatAreNotWorking) {
  const SimulatorAdapter adapter;
  // Lists statuses other than Working; each must stop advance before it changes progress, tools or
  // agents.
  for (auto status : {TaskStatus::Waiting, TaskStatus::Failed, TaskStatus::Completed,
                      TaskStatus::Idle, TaskStatus::Cancelled}) {
    auto task = adapter.makeInitialTask();
    task.status = status;
    const auto before = task;
    adapter.advance(task);
    EXPECT_EQ(task, before) << TaskStatusInfo::rawValue(status);
  }
}

// One card passes through all the scenarios, so each step also shows that the previous one leaves
// nothing behind: Normal removes the question, and Failure removes the approval request.
TEST(SimulatorAdapterTest, ScenariosShapeTheCard) {
  const SimulatorAdapter adapter;
  auto task = adapter.makeInitialTask();
  // Idle comes first so that Normal has to bring back the working status instead of finding it
  // there.
  adapter.setScenario(SimulationScenario::Idle, task);
  adapter.setScenario(SimulationScenario::Normal, task);
  EXPECT_EQ(task.status, TaskStatus::Working);
  EXPECT_EQ(task.progress, 0.48);
  EXPECT_EQ(task.elapsed, "00:00");
  for (const auto& tool : task.toolActivities) EXPECT_EQ(tool.status, "空闲");

  adapter.setScenario(SimulationScenario::Question, task);
  ASSERT_TRUE(task.interaction);
  EXPECT_EQ(task.interaction->kind, InteractionKind::Question);
  EXPECT_EQ(task.interaction->options, (std::vector<std::string>{"先优化视觉", "先补充状态机"}));
  adapter.setScenario(SimulationScenario::Normal, task);
  EXPECT_FALSE(task.interaction);

  adapter.setScenario(SimulationScenario::Approval, task);
  ASSERT_TRUE(task.interaction);
  EXPECT_EQ(task.status, TaskStatus::Waiting);
  EXPECT_EQ(task.interaction->options, (std::vector<std::string>{"允许一次", "拒绝"}));
  // Only the prefix is fixed; it marks the command as simulated, and the command after it is free
  // to change.
  EXPECT_TRUE(task.interaction->prompt.starts_with("模拟命令："));

  adapter.setScenario(SimulationScenario::Failure, task);
  EXPECT_FALSE(task.interaction);
  EXPECT_EQ(task.status, TaskStatus::Failed);
  EXPECT_EQ(task.failureReason, "模拟工具失败：构建步骤返回非零状态");
}

TEST(CardVocabularyTest, RawValuesAndTitles) {
  // Parsing is case-sensitive and returns no value instead of falling back to a default status.
  EXPECT_EQ(TaskStatusInfo::fromRawValue("Working"), std::nullopt);
  EXPECT_EQ(TaskStatusInfo::fromRawValue("working"), TaskStatus::Working);
  EXPECT_EQ(DeliveryStateInfo::title(DeliveryState::Submitted), "已提交，等待确认");
  EXPECT_EQ(TaskStatusInfo::symbol(TaskStatus::Waiting), "ellipsis.bubble.fill");
  EXPECT_EQ(InteractionKindInfo::fromRawValue("plan"), InteractionKind::Plan);
}

TEST(UuidTest, ParsesAndPrintsTheUsualForm) {
  // Upper-case digits are accepted but printed in lower case, so equal identifiers have the same
  // text.
  const auto id = Uuid::parse("0123ABCD-4567-4abc-a012-0123456789ab");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->text(), "0123abcd-4567-4abc-a012-0123456789ab");
  // The three refusals: one digit short with 35 characters, a plus sign where a hyphen belongs,
  // and a g, which is not a hexadecimal digit.
  EXPECT_FALSE(Uuid::parse("0123abcd-4567-4abc-a012-0123456789a"));
  EXPECT_FALSE(Uuid::parse("0123abcd+4567-4abc-a012-0123456789ab"));
  EXPECT_FALSE(Uuid::parse("0123abcg-4567-4abc-a012-0123456789ab"));
  // Index 14 is the version digit: eight digits, a hyphen, four digits and a hyphen come before
  // it. A random identifier is version 4.
  EXPECT_EQ(Uuid::random().text()[14], '4');
}

}  // namespace
}  // namespace velmoran::state
