/*
 * Gives three enums of the card model their texts. Raw values go through one constexpr table per
 * enum, which serves the lookup in both directions, so a name and its parse cannot drift apart.
 * Titles and symbols come from switches instead, as they are one-way: nothing here turns a title
 * or symbol back into a value. No function keeps state.
 */
#include "state/simulated_task.h"

#include "state/raw_value_table.h"

namespace velmoran::state {
namespace {

constexpr RawValueTable<SimulationStatus, 6> kStatusRaw = {{
    {SimulationStatus::Idle, "idle"},
    {SimulationStatus::Working, "working"},
    {SimulationStatus::Waiting, "waiting"},
    {SimulationStatus::Completed, "completed"},
    {SimulationStatus::Failed, "failed"},
    {SimulationStatus::Cancelled, "cancelled"},
}};

constexpr RawValueTable<InteractionKind, 3> kKindRaw = {{
    {InteractionKind::Question, "question"},
    {InteractionKind::Approval, "approval"},
    {InteractionKind::Plan, "plan"},
}};

// "idle" is also a raw value in kStatusRaw, so a raw text means something only together with its
// type: the caller must pick the matching fromRawValue.
constexpr RawValueTable<DeliveryState, 6> kDeliveryRaw = {{
    {DeliveryState::Idle, "idle"},
    {DeliveryState::Submitted, "submitted"},
    {DeliveryState::Confirmed, "confirmed"},
    {DeliveryState::Rejected, "rejected"},
    {DeliveryState::Expired, "expired"},
    {DeliveryState::Unconfirmed, "unconfirmed"},
}};

}  // namespace

std::string_view SimulationStatusInfo::rawValue(SimulationStatus status) { return rawValueIn(kStatusRaw, status); }

std::optional<SimulationStatus> SimulationStatusInfo::fromRawValue(std::string_view text) {
  return valueForRaw(kStatusRaw, text);
}

// Display text, separate from the raw value: Waiting is "waiting" in raw form but "等待处理" here. The
// view points at a string literal, so it stays valid for the whole run.
std::string_view SimulationStatusInfo::title(SimulationStatus status) {
  switch (status) {
    case SimulationStatus::Idle: return "待开始";
    case SimulationStatus::Working: return "工作中";
    case SimulationStatus::Waiting: return "等待处理";
    case SimulationStatus::Completed: return "已完成";
    case SimulationStatus::Failed: return "失败";
    case SimulationStatus::Cancelled: return "已取消";
  }
  // Reached only by a value outside the enumerators, such as a bad cast. With no default label,
  // compilers that check enum switches can point out a newly added status that has no title.
  return {};
}

std::string_view SimulationStatusInfo::symbol(SimulationStatus status) {
  switch (status) {
    case SimulationStatus::Idle: return "circle";
    case SimulationStatus::Working: return "bolt.fill";
    case SimulationStatus::Waiting: return "ellipsis.bubble.fill";
    case SimulationStatus::Completed: return "checkmark.circle.fill";
    case SimulationStatus::Failed: return "exclamationmark.triangle.fill";
    case SimulationStatus::Cancelled: return "xmark.circle.fill";
  }
  return {};
}

std::string_view InteractionKindInfo::rawValue(InteractionKind kind) { return rawValueIn(kKindRaw, kind); }

std::optional<InteractionKind> InteractionKindInfo::fromRawValue(std::string_view text) {
  return valueForRaw(kKindRaw, text);
}

std::string_view DeliveryStateInfo::rawValue(DeliveryState state) { return rawValueIn(kDeliveryRaw, state); }

std::optional<DeliveryState> DeliveryStateInfo::fromRawValue(std::string_view text) {
  return valueForRaw(kDeliveryRaw, text);
}

// Submitted and Unconfirmed need distinct texts: the first is still waiting for confirmation, the
// second says that delivery was not confirmed.
std::string_view DeliveryStateInfo::title(DeliveryState state) {
  switch (state) {
    case DeliveryState::Idle: return "未提交";
    case DeliveryState::Submitted: return "已提交，等待确认";
    case DeliveryState::Confirmed: return "已确认送达";
    case DeliveryState::Rejected: return "已拒绝";
    case DeliveryState::Expired: return "已过期";
    case DeliveryState::Unconfirmed: return "未确认送达";
  }
  return {};
}

}  // namespace velmoran::state
