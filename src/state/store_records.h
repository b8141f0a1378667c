#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ledger/normalized_event.h"
#include "state/uuid.h"

namespace velmoran::state {

// The two figures of the quota chips. No equality: the store announces every
// write of it.
struct DemoQuota {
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

enum class IslandReminderKind { Question, Approval, Plan, Completion, Failure };

struct IslandReminderKindInfo {
  // The raw value is the case name ("completion").
  static std::string_view rawValue(IslandReminderKind kind);
  static std::optional<IslandReminderKind> fromRawValue(std::string_view text);
  // Name of the symbol the reminder toast draws.
  static std::string_view symbol(IslandReminderKind kind);
  // Name of the toast's accent colour: "orange", "green" or "red".
  static std::string_view tint(IslandReminderKind kind);
  // The reminder a session waiting for the user raises; none for any state
  // that is not waiting.
  static std::optional<IslandReminderKind> waitingState(ledger::AgentSessionState state);
};

// The reminder banner of the island. Every reminder gets a fresh id, so two
// with the same texts are different reminders.
struct IslandReminder {
  Uuid id = Uuid::random();
  IslandReminderKind kind = IslandReminderKind::Completion;
  std::string title;
  std::string detail;
  // The live session it is for ("provider:sessionID"); none for the demo card's.
  std::optional<std::string> sessionID = std::nullopt;

  friend bool operator==(const IslandReminder&, const IslandReminder&) = default;
};

// The application's answer to a submitted approval or question.
struct LiveApprovalResolution {
  // Handed on to the tool; its next events confirm it.
  bool submitted = false;
  // Not handed on, and the request still waits for an answer (the attempt
  // could not be recorded, the ledger is not open): the card keeps the
  // choice and can be answered again. Not handed on and not answerable, the
  // request is past answering (it timed out, its connection is gone, it was
  // handled already) and the card shows the answer as unconfirmed.
  bool answerable = false;
  std::string message;  // shown to the user

  static LiveApprovalResolution success(std::string text) { return {true, false, std::move(text)}; }
  static LiveApprovalResolution failure(std::string text) { return {false, true, std::move(text)}; }
  static LiveApprovalResolution unconfirmed(std::string text) { return {false, false, std::move(text)}; }

  friend bool operator==(const LiveApprovalResolution&, const LiveApprovalResolution&) = default;
};

}  // namespace velmoran::state
