#pragma once

#include <optional>
#include <string>

#include "ledger/normalized_event.h"
#include "state/uuid.h"

namespace velmoran::state {

// The two figures of the quota chips. No equality: the store announces every
// write of it.
struct SimulatedQuota {
  int remaining = 56;
  int periodRemaining = 62;
  bool showRemaining = true;  // chips show the remaining share
};

// What the top bar draws for the Codex quota.
struct TopQuotaDisplay {
  std::string provider;
  std::optional<int> fiveHour;
  std::optional<int> sevenDay;

  friend bool operator==(const TopQuotaDisplay&, const TopQuotaDisplay&) = default;
};

enum class SimulatedReminderKind { Question, Approval, Plan, Completion, Failure };

// The reminder banner of the island. Every reminder gets a fresh id, so two
// with the same texts are different reminders.
struct SimulatedReminder {
  Uuid id = Uuid::random();
  SimulatedReminderKind kind = SimulatedReminderKind::Completion;
  std::string title;
  std::string detail;

  friend bool operator==(const SimulatedReminder&, const SimulatedReminder&) = default;
};

// The application's answer to a submitted approval or question.
struct LiveApprovalResolution {
  bool submitted = false;  // handed on to the tool
  std::string message;     // shown to the user

  static LiveApprovalResolution success(std::string text) { return {true, std::move(text)}; }
  static LiveApprovalResolution failure(std::string text) { return {false, std::move(text)}; }

  friend bool operator==(const LiveApprovalResolution&, const LiveApprovalResolution&) = default;
};

}  // namespace velmoran::state
