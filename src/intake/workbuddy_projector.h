#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "intake/workbuddy_task_snapshot.h"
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
// assistant. Stateless; any thread.
struct WorkBuddyProjector {
  // Inputs above this are refused before decoding: the socket line's cap.
  static constexpr std::size_t kMaxInputBytes = 262144;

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
