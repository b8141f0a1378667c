/*
 * Reads one task object at two levels of strictness: the first accepts missing fields but no
 * wrongly typed ones, and the second builds on it and also demands an identifier and a status.
 */
#include "intake/workbuddy_task_snapshot.h"

#include <nlohmann/json.hpp>

#include "intake/hook_projection_rules.h"
#include "platform/iso8601.h"

namespace velmoran::intake {

std::optional<Instant> WorkBuddyTaskData::parseDate(std::string_view text) {
  // The time part ends at the zone; a '.' before it would be a fraction.
  if (text.find('.') != std::string_view::npos) return std::nullopt;
  return Iso8601::parse(text);
}

std::optional<WorkBuddyTaskData> WorkBuddyTaskData::fromJson(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  HookInputFields fields(value);
  WorkBuddyTaskData data;
  data.taskID = fields.text("task_id");
  data.status = fields.text("status");
  data.name = fields.text("name");
  const auto updatedAt = fields.text("updated_at");
  // Asked once after the four reads, so a wrong type in any of them refuses the task.
  if (!fields.ok()) return std::nullopt;
  if (updatedAt) {
    data.updatedAt = parseDate(*updatedAt);
    // An unreadable date is not treated as absent, since the event would then silently take the
    // current time.
    if (!data.updatedAt) return std::nullopt;
  }
  return data;
}

std::optional<WorkBuddyTaskSnapshot> WorkBuddyTaskSnapshot::fromJson(const nlohmann::json& value) {
  auto data = WorkBuddyTaskData::fromJson(value);
  // Only presence is tested here; whether the texts are usable is left to the projection.
  if (!data || !data->taskID || !data->status) return std::nullopt;
  return WorkBuddyTaskSnapshot{std::move(*data->taskID), std::move(*data->status), std::move(data->name),
                               data->updatedAt};
}

}  // namespace velmoran::intake
