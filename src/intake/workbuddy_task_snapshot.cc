#include "intake/workbuddy_task_snapshot.h"

#include <nlohmann/json.hpp>

#include "platform/iso8601.h"

namespace velmoran::intake {

namespace {

// False when the key holds something other than text; null is absence.
bool readText(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<Instant> WorkBuddyTaskData::parseDate(std::string_view text) {
  // The time part ends at the zone; a '.' before it would be a fraction.
  if (text.find('.') != std::string_view::npos) return std::nullopt;
  return Iso8601::parse(text);
}

std::optional<WorkBuddyTaskData> WorkBuddyTaskData::fromJson(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  WorkBuddyTaskData data;
  std::optional<std::string> updatedAt;
  if (!readText(value, "task_id", data.taskID) || !readText(value, "status", data.status) ||
      !readText(value, "name", data.name) || !readText(value, "updated_at", updatedAt)) {
    return std::nullopt;
  }
  if (updatedAt) {
    data.updatedAt = parseDate(*updatedAt);
    if (!data.updatedAt) return std::nullopt;
  }
  return data;
}

std::optional<WorkBuddyTaskSnapshot> WorkBuddyTaskSnapshot::fromJson(const nlohmann::json& value) {
  auto data = WorkBuddyTaskData::fromJson(value);
  if (!data || !data->taskID || !data->status) return std::nullopt;
  return WorkBuddyTaskSnapshot{std::move(*data->taskID), std::move(*data->status), std::move(data->name),
                               data->updatedAt};
}

}  // namespace velmoran::intake
