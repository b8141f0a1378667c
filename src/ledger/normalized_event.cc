/*
 * Converts an event to and from one line of canonical JSON, and computes the digest of its
 * payload. Decoding parses the whole line, then reads field after field into a fresh event and
 * returns the first failure, so a caller gets a complete event or an error. Encoding and digest
 * share one payload writer, so the bytes hashed are the bytes sent. Event types and states travel
 * as text, looked up by position in two tables. The digest in a line is taken as given, without
 * being recomputed.
 */
#include "ledger/normalized_event.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "platform/canonical_json.h"
#include "platform/iso8601.h"
#include "platform/sha256.h"

namespace velmoran::ledger {

namespace {

// Entry i must be the text of enumerator i: rawValue indexes by the enum's value and fromRaw
// returns the case at the same position. A missing entry would still compile, leaving an empty
// view at the end.
constexpr std::array<std::string_view, 14> kEventTypeRawValues = {
    "session_detected",  "session_started",    "user_prompt",        "tool_started",
    "tool_finished",     "tool_failed",        "subagent_started",   "subagent_finished",
    "question_requested", "approval_requested", "plan_requested",    "interaction_cancelled",
    "session_ended",     "usage_updated",
};

// The same position rule holds here: "waiting_plan" is entry 4 and so is WaitingPlan.
constexpr std::array<std::string_view, 9> kSessionStateRawValues = {
    "detected",  "working", "waiting_question", "waiting_approval", "waiting_plan",
    "completed", "failed",  "cancelled",        "closed",
};

// The wire writes four-digit UTC years, so only 0000-01-01T00:00:00.000Z to
// 9999-12-31T23:59:59.999Z survive a round trip. An instant outside is refused
// on both sides rather than sent in a form the reader cannot take back.
constexpr std::int64_t kFirstWireMillis = -62'167'219'200'000;
constexpr std::int64_t kLastWireMillis = 253'402'300'799'999;

// Both bounds belong to the range; 253402300800000, the first millisecond of year 10000, is
// refused.
bool isWireInstant(Instant instant) {
  return instant.millis >= kFirstWireMillis && instant.millis <= kLastWireMillis;
}

// The payload's canonical JSON object appended to `out`; false when a key
// or value is not UTF-8. A std::map iterates in byte order already.
bool appendPayload(std::string& out, const std::map<std::string, std::string>& payload) {
  bool valid = true;
  out += '{';
  for (const auto& [key, value] : payload) {
    // A brace at the end means no pair has been written yet, since a finished pair ends in a
    // quote. Testing for an empty `out` would not do, because encoded() passes text that already
    // holds other fields.
    if (out.back() != '{') out += ',';
    // The call stands left of && so that it runs even after a failure, and one bad text keeps
    // `valid` false to the end.
    valid = CanonicalJson::appendString(out, key) && valid;
    out += ':';
    valid = CanonicalJson::appendString(out, value) && valid;
  }
  out += '}';
  return valid;
}

Err<EventDecodeError> decodeError(EventDecodeError::Code code, std::string detail) {
  return Err(EventDecodeError{code, std::move(detail)});
}

// Required text: missing and null are both a missing key.
std::optional<EventDecodeError> readText(const nlohmann::json& object, const char* key,
                                         std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return EventDecodeError{EventDecodeError::Code::MissingKey, key};
  if (!it->is_string()) return EventDecodeError{EventDecodeError::Code::WrongType, key};
  out = it->get<std::string>();
  return std::nullopt;
}

std::optional<EventDecodeError> readOptionalText(const nlohmann::json& object, const char* key,
                                                 std::optional<std::string>& out) {
  const auto it = object.find(key);
  // Absent and null both clear the field without an error; only a value of another type is
  // refused.
  if (it == object.end() || it->is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!it->is_string()) return EventDecodeError{EventDecodeError::Code::WrongType, key};
  out = it->get<std::string>();
  return std::nullopt;
}

}  // namespace

// The index is not checked, so `type` must be one of the declared enumerators.
std::string_view rawValue(AgentEventType type) {
  return kEventTypeRawValues[static_cast<std::size_t>(type)];
}

std::string_view rawValue(AgentSessionState state) {
  return kSessionStateRawValues[static_cast<std::size_t>(state)];
}

template <>
std::optional<AgentEventType> fromRaw<AgentEventType>(std::string_view raw) {
  for (std::size_t i = 0; i < kEventTypeRawValues.size(); ++i) {
    if (kEventTypeRawValues[i] == raw) return kAllAgentEventTypes[i];
  }
  return std::nullopt;
}

template <>
std::optional<AgentSessionState> fromRaw<AgentSessionState>(std::string_view raw) {
  for (std::size_t i = 0; i < kSessionStateRawValues.size(); ++i) {
    if (kSessionStateRawValues[i] == raw) return kAllAgentSessionStates[i];
  }
  return std::nullopt;
}

std::string EventDecodeError::description() const {
  switch (code) {
    case Code::NotJson:
      return "The event is not a JSON object";
    case Code::MissingKey:
      return "The event has no value for a required key";
    case Code::WrongType:
      return "An event value has the wrong type";
    case Code::UnknownEventType:
      return "Unknown event type";
    case Code::InvalidTime:
      return "Invalid ISO8601 event time";
  }
  // Reached only when `code` holds none of the enumerators. With no default case, a compiler can
  // warn when a new code lacks its text.
  return "The event could not be read";
}

std::string NormalizedEvent::digest(const std::map<std::string, std::string>& payload) {
  std::string text;
  const bool valid = appendPayload(text, payload);
  // A failed write can leave part of the payload in `text`; the empty view keeps those bytes out
  // of the hash. An empty payload is valid and hashes the two bytes {}.
  return "sha256:" + Sha256::hex(valid ? std::string_view(text) : std::string_view());
}

std::optional<std::string> NormalizedEvent::payloadValue(const char* key) const {
  const auto found = payload.find(key);
  if (found == payload.end()) return std::nullopt;
  return found->second;
}

// Written field by field in ascending key order: the same bytes as
// CanonicalJson::write of the event's object, without building one (every
// stored event is encoded, and building the object cost a fifth of an apply).
std::optional<std::string> NormalizedEvent::encoded() const {
  if (!isWireInstant(occurredAt)) return std::nullopt;
  std::string out;
  // An estimate that saves reallocations: three payload entries reserve 528 bytes, and longer text
  // still grows the string.
  out.reserve(384 + payload.size() * 48);
  bool valid = true;
  // Empty output marks the first key, so the opening brace comes with cwd_digest when that is
  // present and with event_id otherwise.
  const auto key = [&](std::string_view name) {
    out += out.empty() ? '{' : ',';
    out += '"';
    out += name;  // our own keys: ASCII that needs no escape
    out += "\":";
  };
  const auto text = [&](std::string_view name, std::string_view value) {
    key(name);
    valid = CanonicalJson::appendString(out, value) && valid;
  };
  const auto optionalText = [&](std::string_view name, const std::optional<std::string>& value) {
    if (value) text(name, *value);
  };
  // The order of these calls is the order of the output. A new field must go in at its sorted
  // place; "payload" precedes "payload_digest" because a prefix sorts first.
  optionalText("cwd_digest", cwdDigest);
  text("event_id", eventID);
  text("event_type", rawValue(type));
  text("occurred_at", Iso8601::format(occurredAt));
  optionalText("parent_session_id", parentSessionID);
  key("payload");
  valid = appendPayload(out, payload) && valid;
  text("payload_digest", payloadDigest);
  optionalText("project_name", projectName);
  key("protocol_version");
  out += std::to_string(protocolVersion);
  text("provider", provider);
  text("session_id", sessionID);
  text("source", source);
  optionalText("turn_id", turnID);
  out += '}';
  // Bad text is only noted while writing, so the partial line is dropped here.
  if (!valid) return std::nullopt;
  return out;
}

Result<NormalizedEvent, EventDecodeError> NormalizedEvent::decode(std::string_view json) {
  using Code = EventDecodeError::Code;
  const auto parsed = CanonicalJson::parse(json);
  if (!parsed || !parsed->is_object()) return decodeError(Code::NotJson, {});
  const nlohmann::json& object = *parsed;

  NormalizedEvent event;

  const auto version = object.find("protocol_version");
  if (version == object.end() || version->is_null()) return decodeError(Code::MissingKey, "protocol_version");
  // The library counts unsigned numbers as integers too, so this branch takes only the signed
  // kind. Unsigned values must fit the signed field: 9223372036854775808 is one too large and,
  // like 1.0, ends as WrongType. The number is not compared with kProtocolVersion.
  if (version->is_number_integer() && !version->is_number_unsigned()) {
    event.protocolVersion = version->get<std::int64_t>();
  } else if (version->is_number_unsigned() &&
             version->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    event.protocolVersion = static_cast<std::int64_t>(version->get<std::uint64_t>());
  } else {
    return decodeError(Code::WrongType, "protocol_version");
  }

  // Table order decides which error is reported: a line lacking both source and session_id names
  // source.
  const std::pair<const char*, std::string*> required[] = {
      {"provider", &event.provider},
      {"source", &event.source},
      {"event_id", &event.eventID},
      {"session_id", &event.sessionID},
      {"payload_digest", &event.payloadDigest},
  };
  for (const auto& [key, field] : required) {
    if (auto error = readText(object, key, *field)) return Err(std::move(*error));
  }

  std::string typeText;
  if (auto error = readText(object, "event_type", typeText)) return Err(std::move(*error));
  const auto type = fromRaw<AgentEventType>(typeText);
  // The detail here is the text received, not the key.
  if (!type) return decodeError(Code::UnknownEventType, typeText);
  event.type = *type;

  std::string timeText;
  if (auto error = readText(object, "occurred_at", timeText)) return Err(std::move(*error));
  // Iso8601::parse takes the form with and without a fraction; both need a zone.
  const auto occurredAt = Iso8601::parse(timeText);
  // An unreadable time and a readable one outside the wire's years give the same error.
  if (!occurredAt || !isWireInstant(*occurredAt)) return decodeError(Code::InvalidTime, "occurred_at");
  event.occurredAt = *occurredAt;

  const auto payload = object.find("payload");
  if (payload == object.end() || payload->is_null()) return decodeError(Code::MissingKey, "payload");
  if (!payload->is_object()) return decodeError(Code::WrongType, "payload");
  for (const auto& [key, value] : payload->items()) {
    // The payload is flat text: one number, null or nested object among its values refuses the
    // whole event, and the detail names "payload" rather than the inner key.
    if (!value.is_string()) return decodeError(Code::WrongType, "payload");
    event.payload.emplace(key, value.get<std::string>());
  }

  const std::pair<const char*, std::optional<std::string>*> optional[] = {
      {"turn_id", &event.turnID},
      {"parent_session_id", &event.parentSessionID},
      {"project_name", &event.projectName},
      {"cwd_digest", &event.cwdDigest},
  };
  // A wrong type refuses the event even though the field itself may be missing.
  for (const auto& [key, field] : optional) {
    if (auto error = readOptionalText(object, key, *field)) return Err(std::move(*error));
  }
  return event;
}

}  // namespace velmoran::ledger
