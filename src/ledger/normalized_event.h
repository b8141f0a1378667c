#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/instant.h"
#include "platform/result.h"

namespace velmoran::ledger {

// What one event reports. Stored and sent by raw value; the enumerator order
// is the case index (0 to 13).
enum class AgentEventType {
  SessionDetected,
  SessionStarted,
  UserPrompt,
  ToolStarted,
  ToolFinished,
  ToolFailed,
  SubagentStarted,
  SubagentFinished,
  QuestionRequested,
  ApprovalRequested,
  PlanRequested,
  InteractionCancelled,
  SessionEnded,
  UsageUpdated,
};

inline constexpr std::array<AgentEventType, 14> kAllAgentEventTypes = {
    AgentEventType::SessionDetected,   AgentEventType::SessionStarted,
    AgentEventType::UserPrompt,        AgentEventType::ToolStarted,
    AgentEventType::ToolFinished,      AgentEventType::ToolFailed,
    AgentEventType::SubagentStarted,   AgentEventType::SubagentFinished,
    AgentEventType::QuestionRequested, AgentEventType::ApprovalRequested,
    AgentEventType::PlanRequested,     AgentEventType::InteractionCancelled,
    AgentEventType::SessionEnded,      AgentEventType::UsageUpdated,
};

// The state of a session. Stored and sent by raw value; the enumerator order
// is the case index (0 to 8).
enum class AgentSessionState {
  Detected,
  Working,
  WaitingQuestion,
  WaitingApproval,
  WaitingPlan,
  Completed,
  Failed,
  Cancelled,
  Closed,
};

inline constexpr std::array<AgentSessionState, 9> kAllAgentSessionStates = {
    AgentSessionState::Detected,        AgentSessionState::Working,
    AgentSessionState::WaitingQuestion, AgentSessionState::WaitingApproval,
    AgentSessionState::WaitingPlan,     AgentSessionState::Completed,
    AgentSessionState::Failed,          AgentSessionState::Cancelled,
    AgentSessionState::Closed,
};

// "session_detected", "working", ...: the text form in JSON and in the ledger.
std::string_view rawValue(AgentEventType type);
std::string_view rawValue(AgentSessionState state);

// The case whose raw value is exactly `raw` (case-sensitive); none otherwise.
// Use as fromRaw<AgentEventType>(text) or fromRaw<AgentSessionState>(text).
template <typename E>
std::optional<E> fromRaw(std::string_view raw);
template <>
std::optional<AgentEventType> fromRaw<AgentEventType>(std::string_view raw);
template <>
std::optional<AgentSessionState> fromRaw<AgentSessionState>(std::string_view raw);

struct SessionStateMarker {
  // Error code of a working session that the stale inference closed; any
  // later event revives such a session.
  static constexpr std::string_view kStaleNoActivityErrorCode = "stale_no_activity";
};

// Why an event line could not be read. Nothing is stored for such a line.
struct EventDecodeError {
  enum class Code {
    NotJson,           // not one JSON object
    MissingKey,        // a required key is absent (or null)
    WrongType,         // a value has the wrong JSON type
    UnknownEventType,  // "event_type" is none of the 14 raw values
    InvalidTime,       // "occurred_at" is not ISO 8601 with a zone
  };
  Code code = Code::NotJson;
  std::string detail;  // the key concerned, for the log

  std::string description() const;
};

// One observed agent event, the record every producer reports in. Its
// canonical JSON (encoded()) is both the event socket's line and the ledger's
// stored payload_json. A plain value; any thread. The fields are not checked
// here: AgentEventValidator decides whether an event may enter.
struct NormalizedEvent {
  static constexpr std::int64_t kProtocolVersion = 1;

  std::int64_t protocolVersion = kProtocolVersion;
  std::string provider;
  std::string source;
  std::string eventID;
  std::string sessionID;
  std::optional<std::string> turnID;
  std::optional<std::string> parentSessionID;
  AgentEventType type = AgentEventType::SessionDetected;
  Instant occurredAt;
  std::string payloadDigest;  // "sha256:" + 64 lower-case hex digits of digest(payload)
  std::optional<std::string> projectName;
  std::optional<std::string> cwdDigest;  // "sha256:" + hex of the working directory path
  std::map<std::string, std::string> payload;

  // "sha256:" + the SHA-256 of the payload's canonical JSON (sorted keys, no
  // whitespace, "/" as "\/", UTF-8 unescaped). Producers and the validator
  // both use this, so they agree byte for byte. When the payload cannot be
  // serialised (text that is not UTF-8) the digest of zero bytes stands in;
  // such a payload never passes validation anyway.
  static std::string digest(const std::map<std::string, std::string>& payload);

  // The payload's value under `key`; none when the key is absent.
  std::optional<std::string> payloadValue(const char* key) const;

  // The canonical JSON object with snake_case keys; absent optionals are left
  // out. None when a text is not valid UTF-8 or occurredAt lies outside the
  // years 0000 to 9999, which the wire's time form cannot carry.
  [[nodiscard]] std::optional<std::string> encoded() const;

  // Reads an event line. Only the form is checked: required keys and their
  // JSON types, a known event type and a readable time; unknown keys are
  // ignored and null counts as absent for the optionals.
  static Result<NormalizedEvent, EventDecodeError> decode(std::string_view json);

  friend bool operator==(const NormalizedEvent&, const NormalizedEvent&) = default;
};

}  // namespace velmoran::ledger
