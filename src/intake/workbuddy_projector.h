#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "intake/workbuddy_task_snapshot.h"
#include "ledger/normalized_event.h"
#include "platform/instant.h"
#include "platform/result.h"

namespace velmoran::intake {

// One answer to a question of a WorkBuddy permission request: one text, or
// the texts of several chosen options in the user's order.
struct WorkBuddyAnswer {
  std::variant<std::string, std::vector<std::string>> value;

  static WorkBuddyAnswer single(std::string text) { return {std::move(text)}; }
  static WorkBuddyAnswer multiple(std::vector<std::string> texts) { return {std::move(texts)}; }

  friend bool operator==(const WorkBuddyAnswer&, const WorkBuddyAnswer&) = default;
};

// Why a permission response could not be built. Nothing is sent then.
struct WorkBuddyProjectorError {
  enum class Code { InvalidResponse };
  Code code = Code::InvalidResponse;
  std::string detail;  // the rule that failed, for the log

  std::string description() const;
};

// Turns WorkBuddy documents that do not come from its hooks into events, and
// builds the one message the system could send back to WorkBuddy's local
// assistant: a local-assistant JSON-RPC permission request becomes a question
// (source "workbuddy.acp"), a web-service task a session event whose type
// follows its status (source "workbuddy.openapi"). Projections never say why
// they produced nothing: input over 262144 bytes, a document that does not
// decode, unusable values or an event the validator refuses all give none.
// Stateless; any thread.
struct WorkBuddyProjector {
  // Larger inputs are refused before decoding: the socket line's cap.
  static constexpr std::size_t kMaxInputBytes = 262144;
  static constexpr std::string_view kPermissionSource = "workbuddy.acp";
  static constexpr std::string_view kTaskSource = "workbuddy.openapi";

  // A "session/request_permission" request with an "id" (text or integer)
  // and a usable "params.sessionId": a question_requested event whose
  // payload holds "request_id" and, when usable, "tool_name".
  static std::optional<ledger::NormalizedEvent> projectPermissionRequest(std::string_view input, Instant now);

  // One task document ({"data": task} or the task's fields at the top), or a
  // snapshot read by the web-service client. The event happens at the task's
  // update time, or `now` without one; the same task in the same status at
  // the same time always gives the same event identifier.
  static std::optional<ledger::NormalizedEvent> projectTask(std::string_view input, Instant now);
  static std::optional<ledger::NormalizedEvent> projectTask(const WorkBuddyTaskSnapshot& snapshot, Instant now);

  // A task-list document ({"data": {"tasks": [...]}} or {"tasks": [...]}):
  // one event per task that gives one, in the list's order. Empty when the
  // document does not decode.
  static std::vector<ledger::NormalizedEvent> projectTasks(std::string_view input, Instant now);

  // The local assistant's "permission_response" message for a request:
  // compact JSON with sorted keys whose "content" is the inner answer
  // document as text. Fails when the request identifier is not a safe label,
  // there are not 1 to 32 answers, a question identifier is not "q_" and
  // digits, or an answer text is empty, over 256 bytes or holds a control
  // character (a multiple answer: 1 to 32 such texts).
  [[nodiscard]] static Result<std::string, WorkBuddyProjectorError> localAssistantPermissionResponse(
      std::string_view requestID, const std::map<std::string, WorkBuddyAnswer>& answers);
};

}  // namespace velmoran::intake
