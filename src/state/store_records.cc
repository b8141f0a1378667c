#include "state/store_records.h"

#include "state/raw_value_table.h"

namespace velmoran::state {
namespace {

constexpr RawValueTable<SimulatedReminderKind, 5> kReminderKindRaw = {{
    {SimulatedReminderKind::Question, "question"},
    {SimulatedReminderKind::Approval, "approval"},
    {SimulatedReminderKind::Plan, "plan"},
    {SimulatedReminderKind::Completion, "completion"},
    {SimulatedReminderKind::Failure, "failure"},
}};

}  // namespace

std::string_view SimulatedReminderKindInfo::rawValue(SimulatedReminderKind kind) {
  return rawValueIn(kReminderKindRaw, kind);
}

std::optional<SimulatedReminderKind> SimulatedReminderKindInfo::fromRawValue(std::string_view text) {
  return valueForRaw(kReminderKindRaw, text);
}

std::string_view SimulatedReminderKindInfo::symbol(SimulatedReminderKind kind) {
  switch (kind) {
    case SimulatedReminderKind::Question: return "questionmark.bubble.fill";
    case SimulatedReminderKind::Approval: return "hand.raised.fill";
    case SimulatedReminderKind::Plan: return "list.bullet.clipboard.fill";
    case SimulatedReminderKind::Completion: return "checkmark.circle.fill";
    case SimulatedReminderKind::Failure: return "exclamationmark.triangle.fill";
  }
  return {};
}

std::string_view SimulatedReminderKindInfo::tint(SimulatedReminderKind kind) {
  switch (kind) {
    case SimulatedReminderKind::Question:
    case SimulatedReminderKind::Approval:
    case SimulatedReminderKind::Plan: return "orange";
    case SimulatedReminderKind::Completion: return "green";
    case SimulatedReminderKind::Failure: return "red";
  }
  return {};
}

std::optional<SimulatedReminderKind> SimulatedReminderKindInfo::waitingState(ledger::AgentSessionState state) {
  switch (state) {
    case ledger::AgentSessionState::WaitingQuestion: return SimulatedReminderKind::Question;
    case ledger::AgentSessionState::WaitingApproval: return SimulatedReminderKind::Approval;
    case ledger::AgentSessionState::WaitingPlan: return SimulatedReminderKind::Plan;
    default: return std::nullopt;
  }
}

}  // namespace velmoran::state
