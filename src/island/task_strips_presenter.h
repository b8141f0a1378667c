#pragma once

#include <string>
#include <vector>

#include "island/color.h"
#include "state/codex_retry_record.h"
#include "state/task_card.h"

namespace velmoran::island {

// The bands a task card stacks under its header: running sub-agents, tools
// in use and the Codex empty-input retry offer. Pure; main thread.

struct AgentRowModel {
  std::string name;
  std::string task;
  std::string statusTitle;
  Color dotColor;   // green when completed, else violet
  Color chipColor;  // green when completed, else sky blue
};

struct AgentStripModel {
  std::string header;  // "并行子 Agent · 2"
  std::vector<AgentRowModel> rows;
};

struct RetryStripModel {
  std::string symbol;
  std::string title;
  std::string subtitle;
  bool offersRetry = false;  // the "重试" button, only while available
};

AgentStripModel presentAgentStrip(const std::vector<state::CardAgent>& agents);
// The chips' names, in the given order.
std::vector<std::string> presentToolStrip(const std::vector<state::ToolActivity>& activities);
RetryStripModel presentRetryStrip(const state::CodexRetryRecord& record);

}  // namespace velmoran::island
