/*
 * Plays a scripted task card without running anything. makeInitialTask builds a card already at
 * work, advance moves it one step at a time until it completes, and setScenario puts an existing
 * card into one of five situations. The adapter's methods are const and keep no playback position:
 * all progress lives in the card passed in, so the next step depends only on that card's status,
 * progress and rows.
 */
#include "state/simulator_adapter.h"

#include <algorithm>
#include <utility>

#include "state/raw_value_table.h"

namespace velmoran::state {
namespace {

// The raw value is the label itself, so rewording a label also changes which text fromRawValue
// accepts.
constexpr RawValueTable<SimulationScenario, 5> kScenarioRaw = {{
    {SimulationScenario::Idle, "空闲任务卡"},
    {SimulationScenario::Normal, "正常完成"},
    {SimulationScenario::Question, "等待回答"},
    {SimulationScenario::Approval, "等待审批"},
    {SimulationScenario::Failure, "工具失败"},
}};

// advance finds and updates tool rows by comparing these texts, so the row literals in
// makeInitialTask must match them exactly; a differently worded "进行中" row would not be found as
// the running one.
constexpr std::string_view kToolDone = "已完成";
constexpr std::string_view kToolRunning = "进行中";

// Leaves requestID unset, so the demo card carries no request that could be answered through a
// real tool.
CardInteraction demoInteraction(InteractionKind kind, std::string title, std::string prompt,
                                     std::vector<std::string> options) {
  CardInteraction interaction;
  interaction.kind = kind;
  interaction.title = std::move(title);
  interaction.prompt = std::move(prompt);
  interaction.options = std::move(options);
  interaction.delivery = DeliveryState::Idle;
  return interaction;
}

}  // namespace

std::string_view SimulationScenarioInfo::rawValue(SimulationScenario scenario) {
  return rawValueIn(kScenarioRaw, scenario);
}

std::optional<SimulationScenario> SimulationScenarioInfo::fromRawValue(std::string_view text) {
  return valueForRaw(kScenarioRaw, text);
}

// The rows start out staggered (one done, one running, one queued) so that the first calls to
// advance have something to move. Each call draws fresh row ids, so two initial cards never
// compare as the same rows.
TaskCard SimulatorAdapter::makeInitialTask() const {
  TaskCard task;
  task.project = "velmoran";
  task.title = "整理本地工作记录";
  task.source = "本地模拟器";
  task.model = "gpt-5.6-sol";
  task.thinking = "high";
  task.elapsed = "00:18";
  task.status = TaskStatus::Working;
  task.progress = 0.48;
  task.toolActivities = {
      {Uuid::random(), "读取文件", "已完成", "工作记录.md"},
      {Uuid::random(), "运行命令", "进行中", std::string(kDemoBuildCommand)},
      {Uuid::random(), "检查状态", "排队中", "等待下一步"},
  };
  task.agents = {
      {Uuid::random(), "Scout", TaskStatus::Working, "梳理状态机"},
      {Uuid::random(), "Builder", TaskStatus::Completed, "检查交互文案"},
      {Uuid::random(), "Reviewer", TaskStatus::Working, "验证设置页面"},
  };
  task.isPinned = false;
  task.simulated = true;
  return task;
}

void SimulatorAdapter::advance(TaskCard& task) const {
  // Only a working card moves. Waiting, failed, idle and finished cards stay as they are until
  // their status is set to Working again.
  if (task.status != TaskStatus::Working) return;
  // From 0.48 the steps give 0.64, 0.80, 0.96 and then 1.12, cut to 1.0, so the fourth step
  // finishes. The cut yields exactly 1.0, which makes the comparison below reliable.
  task.progress = std::min(task.progress + 0.16, 1.0);
  const bool finished = task.progress >= 1.0;
  task.elapsed = finished ? "00:42" : "00:31";

  auto& tools = task.toolActivities;
  // One tool row moves per step: the first running row is done and the row after it starts. With
  // the initial rows, step one finishes the command and starts the check, step two finishes the
  // check, and step three finds none running.
  auto running = std::find_if(tools.begin(), tools.end(), [](const ToolActivity& t) { return t.status == kToolRunning; });
  if (running != tools.end()) {
    running->status = kToolDone;
    if (auto next = std::next(running); next != tools.end()) next->status = kToolRunning;
  }
  auto& agents = task.agents;
  // Likewise one agent per step, the first still working: Scout in step one, then Reviewer in step
  // two, as Builder starts out completed.
  auto working = std::find_if(agents.begin(), agents.end(),
                              [](const CardAgent& a) { return a.status == TaskStatus::Working; });
  if (working != agents.end()) working->status = TaskStatus::Completed;

  // The last step closes every row whatever its state, so a completed card cannot show a row that
  // is still queued or running.
  if (finished) {
    task.status = TaskStatus::Completed;
    for (auto& tool : tools) tool.status = kToolDone;
    for (auto& agent : agents) agent.status = TaskStatus::Completed;
  }
}

void SimulatorAdapter::setScenario(SimulationScenario scenario, TaskCard& task) const {
  // Cleared before the switch so that no question or failure reason from the previous scenario
  // remains; only the branches that need one set it again.
  task.failureReason.reset();
  task.interaction.reset();
  switch (scenario) {
    case SimulationScenario::Idle:
      task.progress = 0;
      task.elapsed = "00:00";
      task.status = TaskStatus::Idle;
      // Idle is the one scenario that rewrites the rows and the elapsed text; the others leave
      // both as the card had them.
      for (auto& tool : task.toolActivities) tool.status = "空闲";
      for (auto& agent : task.agents) agent.status = TaskStatus::Idle;
      break;
    case SimulationScenario::Normal:
      task.progress = 0.48;
      task.status = TaskStatus::Working;
      break;
    case SimulationScenario::Question:
      task.progress = 0.48;
      task.status = TaskStatus::Waiting;
      task.interaction = demoInteraction(InteractionKind::Question, "需要你选择下一步",
                                         "任务方案已经准备好。接下来优先整理记录，还是先复查状态？",
                                         {"先优化视觉", "先补充状态机"});
      break;
    case SimulationScenario::Approval:
      task.progress = 0.48;
      task.status = TaskStatus::Waiting;
      task.interaction = demoInteraction(
          InteractionKind::Approval, "是否允许一次性执行命令？",
          "模拟命令：" + std::string(kDemoBuildCommand) + "。允许后只改变演示状态，不会执行真实命令。",
          {"允许一次", "拒绝"});
      break;
    case SimulationScenario::Failure:
      task.progress = 0.48;
      task.status = TaskStatus::Failed;
      task.failureReason = "模拟工具失败：构建步骤返回非零状态";
      break;
  }
}

}  // namespace velmoran::state
