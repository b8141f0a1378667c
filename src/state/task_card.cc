/*
 * Turns the three card enums into stable raw texts and back, and two of them into texts for
 * display. Each enum has one table that serves both directions, so writing and parsing cannot
 * drift apart. Titles and symbols come from switches instead, which return views of string
 * literals that stay valid for the whole run.
 */
#include "state/task_card.h"

#include "state/raw_value_table.h"

namespace velmoran::state {
namespace {

// The row count is part of the type, so a new status needs a larger count as well as a row, plus a
// case in title and symbol and an entry in kAllCases.
constexpr RawValueTable<TaskStatus, 6> kStatusRaw = {{
    {TaskStatus::Idle, "idle"},
    {TaskStatus::Working, "working"},
    {TaskStatus::Waiting, "waiting"},
    {TaskStatus::Completed, "completed"},
    {TaskStatus::Failed, "failed"},
    {TaskStatus::Cancelled, "cancelled"},
}};

constexpr RawValueTable<InteractionKind, 3> kKindRaw = {{
    {InteractionKind::Question, "question"},
    {InteractionKind::Approval, "approval"},
    {InteractionKind::Plan, "plan"},
}};

// "idle" is also a raw text in kStatusRaw, so a text alone does not tell which enum it belongs to;
// parse it through the matching Info type.
constexpr RawValueTable<DeliveryState, 6> kDeliveryRaw = {{
    {DeliveryState::Idle, "idle"},
    {DeliveryState::Submitted, "submitted"},
    {DeliveryState::Confirmed, "confirmed"},
    {DeliveryState::Rejected, "rejected"},
    {DeliveryState::Expired, "expired"},
    {DeliveryState::Unconfirmed, "unconfirmed"},
}};

}  // namespace

std::string_view TaskStatusInfo::rawValue(TaskStatus status) { return rawValueIn(kStatusRaw, status); }

std::optional<TaskStatus> TaskStatusInfo::fromRawValue(std::string_view text) {
  return valueForRaw(kStatusRaw, text);
}

std::string_view TaskStatusInfo::title(TaskStatus status) {
  // There is no default case, which lets compilers warn when a new enumerator is left out.
  switch (status) {
    case TaskStatus::Idle: return "待开始";
    case TaskStatus::Working: return "工作中";
    case TaskStatus::Waiting: return "等待处理";
    case TaskStatus::Completed: return "已完成";
    case TaskStatus::Failed: return "失败";
    case TaskStatus::Cancelled: return "已取消";
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast; the title
  // is then empty.
  return {};
}

std::string_view TaskStatusInfo::symbol(TaskStatus status) {
  switch (status) {
    case TaskStatus::Idle: return "circle";
    case TaskStatus::Working: return "bolt.fill";
    case TaskStatus::Waiting: return "ellipsis.bubble.fill";
    case TaskStatus::Completed: return "checkmark.circle.fill";
    case TaskStatus::Failed: return "exclamationmark.triangle.fill";
    case TaskStatus::Cancelled: return "xmark.circle.fill";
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
