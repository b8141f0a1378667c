/*
 * Names, draws and derives the island's reminder kinds. Raw values are looked up both ways in one
 * table, while symbol and tint are plain switches over the kind. waitingState connects the ledger
 * to the reminders by turning a session state into the kind to raise, if there is one.
 */
#include "state/store_records.h"

#include "state/raw_value_table.h"

namespace velmoran::state {
namespace {

constexpr RawValueTable<IslandReminderKind, 5> kReminderKindRaw = {{
    {IslandReminderKind::Question, "question"},
    {IslandReminderKind::Approval, "approval"},
    {IslandReminderKind::Plan, "plan"},
    {IslandReminderKind::Completion, "completion"},
    {IslandReminderKind::Failure, "failure"},
}};

}  // namespace

std::string_view IslandReminderKindInfo::rawValue(IslandReminderKind kind) {
  return rawValueIn(kReminderKindRaw, kind);
}

std::optional<IslandReminderKind> IslandReminderKindInfo::fromRawValue(std::string_view text) {
  return valueForRaw(kReminderKindRaw, text);
}

// Completion and Failure use the same symbol names as a completed and a failed card in
// SimulationStatusInfo::symbol; change them together to keep toast and card alike.
std::string_view IslandReminderKindInfo::symbol(IslandReminderKind kind) {
  switch (kind) {
    case IslandReminderKind::Question: return "questionmark.bubble.fill";
    case IslandReminderKind::Approval: return "hand.raised.fill";
    case IslandReminderKind::Plan: return "list.bullet.clipboard.fill";
    case IslandReminderKind::Completion: return "checkmark.circle.fill";
    case IslandReminderKind::Failure: return "exclamationmark.triangle.fill";
  }
  return {};
}

std::string_view IslandReminderKindInfo::tint(IslandReminderKind kind) {
  switch (kind) {
    // The three kinds that wait for the user share one colour, and they are the same three that
    // waitingState can return.
    case IslandReminderKind::Question:
    case IslandReminderKind::Approval:
    case IslandReminderKind::Plan: return "orange";
    case IslandReminderKind::Completion: return "green";
    case IslandReminderKind::Failure: return "red";
  }
  return {};
}

std::optional<IslandReminderKind> IslandReminderKindInfo::waitingState(ledger::AgentSessionState state) {
  switch (state) {
    case ledger::AgentSessionState::WaitingQuestion: return IslandReminderKind::Question;
    case ledger::AgentSessionState::WaitingApproval: return IslandReminderKind::Approval;
    case ledger::AgentSessionState::WaitingPlan: return IslandReminderKind::Plan;
    // Completion and Failure never come from here, as they are not waiting states. A waiting state
    // added to the ledger also lands here, raising no reminder and no compiler warning, until it
    // gets its own case.
    default: return std::nullopt;
  }
}

}  // namespace velmoran::state
