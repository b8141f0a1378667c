#include "intake/workbuddy_projector.h"

#include <nlohmann/json.hpp>

#include "platform/canonical_json.h"
#include "platform/unicode_text.h"

namespace velmoran::intake {

namespace {

constexpr std::size_t kMaxLabelBytes = 160;
constexpr std::size_t kMaxAnswerBytes = 256;
constexpr std::size_t kMaxAnswers = 32;

Err<WorkBuddyProjectorError> invalidResponse(std::string detail) {
  return Err(WorkBuddyProjectorError{WorkBuddyProjectorError::Code::InvalidResponse, std::move(detail)});
}

// "q_" and one or more ASCII digits, nothing after them (not even a newline).
bool isQuestionID(std::string_view id) {
  if (id.size() < 3 || id.substr(0, 2) != "q_") return false;
  for (const char c : id.substr(2)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isAnswerText(std::string_view text) { return UnicodeText::isSafeLabel(text, kMaxAnswerBytes); }

}  // namespace

std::string WorkBuddyProjectorError::description() const {
  return "WorkBuddy permission response is invalid.";
}

Result<std::string, WorkBuddyProjectorError> WorkBuddyProjector::localAssistantPermissionResponse(
    std::string_view requestID, const std::map<std::string, WorkBuddyAnswer>& answers) {
  if (!UnicodeText::isSafeLabel(requestID, kMaxLabelBytes)) return invalidResponse("request identifier");
  if (answers.empty() || answers.size() > kMaxAnswers) return invalidResponse("answer count");

  auto answerObject = nlohmann::json::object();
  for (const auto& [questionID, answer] : answers) {
    if (!isQuestionID(questionID)) return invalidResponse("question identifier");
    if (const auto* text = std::get_if<std::string>(&answer.value)) {
      if (!isAnswerText(*text)) return invalidResponse("answer text");
      answerObject[questionID] = *text;
    } else {
      const auto& texts = std::get<std::vector<std::string>>(answer.value);
      if (texts.empty() || texts.size() > kMaxAnswers) return invalidResponse("answer choices");
      for (const auto& choice : texts) {
        if (!isAnswerText(choice)) return invalidResponse("answer text");
      }
      answerObject[questionID] = texts;
    }
  }

  const nlohmann::json inner = {
      {"answers", std::move(answerObject)}, {"outcome", "selected"}, {"requestId", std::string(requestID)}};
  const auto content = CanonicalJson::write(inner);
  if (!content) return invalidResponse("JSON writer");
  const nlohmann::json outer = {{"content", *content}, {"msg_type", "permission_response"}};
  const auto message = CanonicalJson::write(outer);
  if (!message) return invalidResponse("JSON writer");
  return *message;
}

}  // namespace velmoran::intake
