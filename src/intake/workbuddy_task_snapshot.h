#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/instant.h"

namespace velmoran::intake {

// The fields of one WorkBuddy task as a web-service document carries them,
// each of them optional. Pure value; any thread.
struct WorkBuddyTaskData {
  std::optional<std::string> taskID;   // "task_id"
  std::optional<std::string> status;   // "status"
  std::optional<std::string> name;     // "name"
  std::optional<Instant> updatedAt;    // "updated_at"

  // None when `value` is not an object, a present field has the wrong JSON
  // type, or "updated_at" is not a WorkBuddy date. Null counts as absent;
  // unknown keys are ignored.
  static std::optional<WorkBuddyTaskData> fromJson(const nlohmann::json& value);

  // WorkBuddy's dates: an ISO 8601 date-time with a zone designator and
  // without fractional seconds ("2025-03-01T08:15:30Z", "...+08:00").
  static std::optional<Instant> parseDate(std::string_view text);
};

// One task as the WorkBuddy web service reports it. Pure value; any thread.
struct WorkBuddyTaskSnapshot {
  std::string taskID;
  std::string status;
  std::optional<std::string> name;
  std::optional<Instant> updatedAt;

  // As WorkBuddyTaskData::fromJson, and none without "task_id" or "status".
  static std::optional<WorkBuddyTaskSnapshot> fromJson(const nlohmann::json& value);

  friend bool operator==(const WorkBuddyTaskSnapshot&, const WorkBuddyTaskSnapshot&) = default;
};

}  // namespace velmoran::intake
