/*
 * Turns card data into the texts, symbol names and colours the strips show, without touching a
 * widget. Each function builds its result from its argument alone and keeps the input's order.
 */
#include "island/task_strips_presenter.h"

namespace velmoran::island {

using state::CodexRetryQueueState;
using state::TaskStatus;

AgentStripModel presentAgentStrip(const std::vector<state::CardAgent>& agents) {
  AgentStripModel model;
  model.header = "并行子 Agent · " + std::to_string(agents.size());
  for (const state::CardAgent& agent : agents) {
    // Only Completed turns green: a failed or waiting agent keeps the violet dot and the sky blue
    // chip and is told apart by its status title.
    const bool done = agent.status == TaskStatus::Completed;
    model.rows.push_back({agent.name, agent.task, std::string(state::TaskStatusInfo::title(agent.status)),
                          Color::hex(done ? "#34D399" : "#A78BFA"), Color::hex(done ? "#34D399" : "#38BDF8")});
  }
  return model;
}

std::vector<std::string> presentToolStrip(const std::vector<state::ToolActivity>& activities) {
  std::vector<std::string> names;
  names.reserve(activities.size());
  for (const state::ToolActivity& activity : activities) names.push_back(activity.name);
  return names;
}

RetryStripModel presentRetryStrip(const state::CodexRetryRecord& record) {
  RetryStripModel model;
  model.symbol = record.state == CodexRetryQueueState::Submitted ? "arrow.triangle.2.circlepath"
                                                                  : "exclamationmark.triangle.fill";
  switch (record.state) {
    case CodexRetryQueueState::Available:
      model.title = "Codex 暂时无法继续";
      model.subtitle = "所选模型当前繁忙";
      model.offersRetry = true;
      break;
    case CodexRetryQueueState::Queued:
      model.title = "已加入空输入重试队列";
      model.subtitle = "等待 Codex Desktop 释放该会话";
      break;
    case CodexRetryQueueState::Submitted:
      model.title = "Codex 已接收空输入重试";
      model.subtitle = "等待原会话返回结果";
      break;
    // Leaves both texts empty and offers no retry. The symbol is still the warning triangle,
    // because the choice above singles out Submitted alone.
    case CodexRetryQueueState::Ignored: break;
  }
  return model;
}

}  // namespace velmoran::island
