#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ledger/normalized_event.h"
#include "platform/instant.h"

namespace velmoran::state {

// The one-line status of a card: a state text and detail fragments.
struct TaskStatusLine {
  std::string stateText;
  std::vector<std::string> details;

  // Everything joined by " · ".
  std::string text() const;

  friend bool operator==(const TaskStatusLine&, const TaskStatusLine&) = default;
};

// What a card's status line is built from. Which session counts as stale,
// which reason a failed card shows and which tool is current are the
// caller's decisions; the builder only formats.
struct TaskStatusFacts {
  ledger::AgentSessionState state = ledger::AgentSessionState::Detected;
  std::optional<std::string> toolName = std::nullopt;
  std::optional<std::string> recentPreview = std::nullopt;
  std::optional<std::string> failureReason = std::nullopt;
  std::optional<std::int64_t> staleNoActivityHours = std::nullopt;  // present: the session may have ended
  int agentCount = 0;  // sub-agents
  std::optional<Instant> lastActivityAt = std::nullopt;
  Instant now = {};
};

// Formats a card's status line. Pure; any thread.
struct TaskStatusLineBuilder {
  // State text, then in this order: hours without activity, tool, preview,
  // failure reason, sub-agent count, minutes since the last update (from two
  // minutes on).
  static TaskStatusLine make(const TaskStatusFacts& facts);
};

}  // namespace velmoran::state
