/*
 * Turns outside documents into events by reading typed fields, dropping unusable values and
 * letting Rules::finish accept or refuse the result. Tasks arrive as a document, a snapshot or a
 * list, and all of them meet in makeTaskEvent, so status mapping and event identifiers cannot
 * differ between the entry points. Permission requests take their own path, with a key made of
 * session and request instead of a time. The response builder runs the other way: it checks the
 * request and its answers before it writes any JSON. Nothing is kept between calls, so equal input
 * and time give equal events.
 */
#include "intake/workbuddy_projector.h"

#include <nlohmann/json.hpp>

#include "intake/hook_projection_rules.h"
#include "platform/canonical_json.h"
#include "platform/unicode_text.h"

namespace velmoran::intake {

namespace {

using ledger::AgentEventType;
using ledger::NormalizedEvent;
using Rules = HookProjectionRules;
// The header states its cap as a plain number without including the rules. Changing one of the two
// alone stops the build here.
static_assert(WorkBuddyProjector::kMaxInputBytes == Rules::kMaxInputBytes);

// Counted in bytes, not characters: a Chinese character takes three bytes in UTF-8, so 85 of them
// (255 bytes) still fit.
constexpr std::size_t kMaxAnswerBytes = 256;
// Used twice: for the number of answered questions and for the choices inside one multiple answer.
constexpr std::size_t kMaxAnswers = 32;

Err<WorkBuddyProjectorError> invalidResponse(std::string detail) {
  return Err(WorkBuddyProjectorError{WorkBuddyProjectorError::Code::InvalidResponse, std::move(detail)});
}

// "q_" and one or more ASCII digits, nothing after them (not even a newline).
bool isQuestionID(std::string_view id) {
  // The size test refuses a bare "q_". "q_7" and "q_07" pass, "q_7a" does not.
  if (id.size() < 3 || id.substr(0, 2) != "q_") return false;
  for (const char c : id.substr(2)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isAnswerText(std::string_view text) { return UnicodeText::isSafeLabel(text, kMaxAnswerBytes); }

constexpr std::string_view kProvider = "workbuddy";
constexpr std::string_view kPermissionMethod = "session/request_permission";

// What a task status means for its session; statuses not listed give no event.
struct StatusMapping {
  // Must be written in lower case, because makeTaskEvent compares it with the lower-cased status.
  std::string_view status;
  AgentEventType type;
  std::string_view result;     // "" for none
  std::string_view errorCode;  // "" for none
};

// Keep each status on one row only: the search in makeTaskEvent does not stop at a match, so a
// later duplicate would win.
constexpr StatusMapping kStatusMappings[] = {
    {"creating", AgentEventType::SessionDetected, "", ""},
    {"idle", AgentEventType::SessionDetected, "", ""},
    {"planning", AgentEventType::UserPrompt, "", ""},
    {"working", AgentEventType::UserPrompt, "", ""},
    {"pending", AgentEventType::QuestionRequested, "", ""},
    {"completed", AgentEventType::SessionEnded, "completed", ""},
    {"archived", AgentEventType::SessionEnded, "completed", ""},
    {"failed", AgentEventType::SessionEnded, "failed", "workbuddy_failed"},
    {"deleted", AgentEventType::SessionEnded, "cancelled", ""},
};

NormalizedEvent workBuddyEvent(std::string_view source, std::string eventID, std::string sessionID,
                               AgentEventType type, Instant occurredAt, std::map<std::string, std::string> payload) {
  NormalizedEvent event;
  event.provider = std::string(kProvider);
  event.source = std::string(source);
  event.eventID = std::move(eventID);
  event.sessionID = std::move(sessionID);
  event.type = type;
  event.occurredAt = occurredAt;
  event.payload = std::move(payload);
  return event;
}

// The identifier and the status are required. An unusable name costs only its hash, and a missing
// update time falls back to `now`.
std::optional<NormalizedEvent> makeTaskEvent(const WorkBuddyTaskData& task, Instant now) {
  const auto taskID = Rules::safeValue(task.taskID);
  const auto status = Rules::safeValue(task.status);
  if (!taskID || !status) return std::nullopt;
  // The lowered text serves both the lookup and the digest below, so "Working" and "working" give
  // the same event identifier.
  const std::string lowered = Rules::lowercased(*status);
  const StatusMapping* mapping = nullptr;
  for (const auto& candidate : kStatusMappings) {
    if (candidate.status == lowered) mapping = &candidate;
  }
  if (mapping == nullptr) return std::nullopt;

  std::map<std::string, std::string> payload;
  // The name may be the user's words: only its digest is kept.
  if (const auto name = Rules::safeValue(task.name)) payload["summary_hash"] = "sha256:" + Rules::digest(*name);
  // An empty column leaves its key out of the payload altogether instead of sending an empty text.
  if (!mapping->result.empty()) payload["result"] = std::string(mapping->result);
  if (!mapping->errorCode.empty()) payload["error_code"] = std::string(mapping->errorCode);

  // Instant holds whole milliseconds within the 64-bit range, so the time
  // always has a key; the same task, status and time repeat it exactly.
  const Instant occurredAt = task.updatedAt.value_or(now);
  // The name is not part of the key, so a renamed task with an unchanged update time repeats its
  // identifier. A task without an update time is keyed by `now` and gets a new identifier in each
  // millisecond it is read.
  std::string eventID =
      Rules::digest(Rules::joined({"workbuddy", "task", *taskID, lowered, std::to_string(occurredAt.millis)}));
  return Rules::finish(workBuddyEvent(WorkBuddyProjector::kTaskSource, std::move(eventID), *taskID,
                                      mapping->type, occurredAt, std::move(payload)));
}

// The tasks of one list: none when the list or one of its tasks is unreadable.
std::optional<std::vector<WorkBuddyTaskData>> readTaskList(const nlohmann::json& list) {
  // get_ref throws when the value is not an array, so callers must have tested is_array() first.
  const auto& elements = list.get_ref<const nlohmann::json::array_t&>();
  std::vector<WorkBuddyTaskData> tasks;
  tasks.reserve(elements.size());
  for (const auto& element : elements) {
    auto task = WorkBuddyTaskData::fromJson(element);
    if (!task) return std::nullopt;
    tasks.push_back(std::move(*task));
  }
  return tasks;
}

// The "tasks" list of an object: absent (or null) is an empty optional inside
// a successful read; a value of another type fails the read.
bool readOptionalTaskList(const nlohmann::json& object, std::optional<std::vector<WorkBuddyTaskData>>& out) {
  const auto it = object.find("tasks");
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  // An empty array still fills `out`, with an empty list. projectTasks relies on that to tell "no
  // tasks" from "no list".
  out = readTaskList(*it);
  return out.has_value();
}

}  // namespace

// Reads every field first and judges afterwards: a wrongly typed field, another method, or a
// missing id or session ends in no event.
std::optional<NormalizedEvent> WorkBuddyProjector::projectPermissionRequest(std::string_view input, Instant now) {
  const auto object = Rules::parseObject(input);
  if (!object) return std::nullopt;
  HookInputFields fields(*object);
  const auto method = fields.text("method");
  std::optional<std::string> sessionID;
  std::optional<std::string> toolName;
  // Without "params" the session stays empty, and the request is refused further down.
  if (const auto* params = fields.object("params")) {
    HookInputFields paramFields(*params);
    sessionID = paramFields.text("sessionId");
    toolName = paramFields.text("toolName");
    if (!paramFields.ok()) return std::nullopt;
  }
  // A JSON-RPC id is text or an integer; text is taken first, as written.
  std::optional<std::string> requestID;
  // Testing for text here keeps a text id away from the integer read. The number 7 and the text
  // "7" both become "7" and so share one event identifier.
  if (const auto id = object->find("id"); id != object->end() && id->is_string()) {
    requestID = id->get<std::string>();
  } else if (const auto number = fields.integer("id")) {
    requestID = std::to_string(*number);
  }
  // An absent method is an empty optional, which compares unequal to the expected name, so it is
  // refused here as well.
  if (!fields.ok() || method != kPermissionMethod || !requestID) return std::nullopt;
  sessionID = Rules::safeValue(sessionID);
  if (!sessionID) return std::nullopt;

  std::map<std::string, std::string> payload = {{"request_id", *requestID}};
  if (const auto tool = Rules::safeValue(toolName)) payload["tool_name"] = *tool;
  // The time is left out of the key, so the same request seen again in the same session repeats
  // its identifier at any moment.
  std::string eventID = Rules::digest(Rules::joined({"workbuddy", "permission", *sessionID, *requestID}));
  return Rules::finish(workBuddyEvent(kPermissionSource, std::move(eventID), std::move(*sessionID),
                                      AgentEventType::QuestionRequested, now, std::move(payload)));
}

std::optional<NormalizedEvent> WorkBuddyProjector::projectTask(std::string_view input, Instant now) {
  const auto object = Rules::parseObject(input);
  if (!object) return std::nullopt;
  HookInputFields fields(*object);
  const auto* data = fields.object("data");
  // The top level is read even when "data" is present, so a wrongly typed top-level "status"
  // refuses the document although the nested task is readable.
  auto topLevel = WorkBuddyTaskData::fromJson(*object);
  if (!fields.ok() || !topLevel) return std::nullopt;
  if (data == nullptr) return makeTaskEvent(*topLevel, now);
  // With "data" present the task is that object alone, even when it lacks
  // fields that the top level has.
  const auto nested = WorkBuddyTaskData::fromJson(*data);
  if (!nested) return std::nullopt;
  return makeTaskEvent(*nested, now);
}

// A snapshot takes the same path as a document, so its texts still have to pass the safe-value
// rule and its status must be mapped.
std::optional<NormalizedEvent> WorkBuddyProjector::projectTask(const WorkBuddyTaskSnapshot& snapshot, Instant now) {
  return makeTaskEvent(WorkBuddyTaskData{snapshot.taskID, snapshot.status, snapshot.name, snapshot.updatedAt}, now);
}

std::vector<NormalizedEvent> WorkBuddyProjector::projectTasks(std::string_view input, Instant now) {
  const auto object = Rules::parseObject(input);
  if (!object) return {};
  HookInputFields fields(*object);
  const auto* data = fields.object("data");
  if (!fields.ok()) return {};
  std::optional<std::vector<WorkBuddyTaskData>> nestedTasks;
  std::optional<std::vector<WorkBuddyTaskData>> topTasks;
  // Both lists are read before one is chosen, so an unreadable top-level list empties the result
  // even when the nested one would be used.
  if (data != nullptr && !readOptionalTaskList(*data, nestedTasks)) return {};
  if (!readOptionalTaskList(*object, topTasks)) return {};
  // A nested list wins even when it is empty; the two are never merged. The last alternative is a
  // temporary, so the expression yields a copy, which the reference keeps alive to the end of the
  // function.
  const auto& tasks = nestedTasks ? *nestedTasks : topTasks ? *topTasks : std::vector<WorkBuddyTaskData>{};

  std::vector<NormalizedEvent> events;
  for (const auto& task : tasks) {
    // A task with no usable identifier or with an unlisted status is skipped and its neighbours
    // stay, whereas a wrongly typed field has already refused the whole list.
    if (auto event = makeTaskEvent(task, now)) events.push_back(std::move(*event));
  }
  return events;
}

std::string WorkBuddyProjectorError::description() const {
  // The same sentence for every failure; which rule failed is found only in `detail`.
  return "WorkBuddy permission response is invalid.";
}

// Checks run in map order and stop at the first failure, so the error names one broken rule even
// when there are several.
Result<std::string, WorkBuddyProjectorError> WorkBuddyProjector::localAssistantPermissionResponse(
    std::string_view requestID, const std::map<std::string, WorkBuddyAnswer>& answers) {
  if (!UnicodeText::isSafeLabel(requestID, Rules::kMaxValueBytes)) return invalidResponse("request identifier");
  if (answers.empty() || answers.size() > kMaxAnswers) return invalidResponse("answer count");

  auto answerObject = nlohmann::json::object();
  for (const auto& [questionID, answer] : answers) {
    if (!isQuestionID(questionID)) return invalidResponse("question identifier");
    if (const auto* text = std::get_if<std::string>(&answer.value)) {
      if (!isAnswerText(*text)) return invalidResponse("answer text");
      answerObject[questionID] = *text;
    } else {
      const auto& texts = std::get<std::vector<std::string>>(answer.value);
      // A multiple answer with a single choice stays an array: it is written as ["A"], not "A".
      if (texts.empty() || texts.size() > kMaxAnswers) return invalidResponse("answer choices");
      for (const auto& choice : texts) {
        if (!isAnswerText(choice)) return invalidResponse("answer text");
      }
      answerObject[questionID] = texts;
    }
  }

  const nlohmann::json inner = {
      {"answers", std::move(answerObject)}, {"outcome", "selected"}, {"requestId", std::string(requestID)}};
  // The inner document is written first and then put into the outer one as text, so its quotes are
  // escaped by the second write. For request "r1" and answer "Yes" the content text is
  // {"answers":{"q_1":"Yes"},"outcome":"selected","requestId":"r1"}.
  const auto content = CanonicalJson::write(inner);
  if (!content) return invalidResponse("JSON writer");
  const nlohmann::json outer = {{"content", *content}, {"msg_type", "permission_response"}};
  const auto message = CanonicalJson::write(outer);
  if (!message) return invalidResponse("JSON writer");
  return *message;
}

}  // namespace velmoran::intake
