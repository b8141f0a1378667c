/*
 * Checks a NormalizedEvent against fixed limits and allow-lists without changing it. validate()
 * runs the checks in stages and returns at the first failure, so an event with several faults
 * reports only the earliest one. The file-local helpers hold the text, digest and payload rules,
 * and the public project name and digest checks go through the same helpers, so a value tested
 * beforehand gets the same answer inside validate().
 */
#include "ledger/agent_event_validator.h"

#include <algorithm>

#include "platform/unicode_text.h"

namespace velmoran::ledger {

namespace {

// A new payload key must be added here and the array size raised with it, or events carrying it
// are refused whole.
constexpr std::array<std::string_view, 10> kAllowedPayloadKeys = {
    "tool_name", "tool_use_id", "agent_id",   "agent_type",       "model",
    "result",    "error_code",  "request_id", "interaction_kind", "summary_hash",
};

// An absent identifier passes; a present one must meet the same rule as the required identifiers.
bool validOptionalID(const std::optional<std::string>& id) {
  return !id || UnicodeText::isSafeLabel(*id, AgentEventValidator::kMaxIdentifierBytes);
}

// Empty text is allowed here, unlike identifiers.
bool withinLimitAndClean(std::string_view text, std::size_t maxBytes) {
  // The limit counts bytes, not characters, so text outside ASCII reaches it sooner.
  return text.size() <= maxBytes && !UnicodeText::containsControlCharacter(text);
}

bool isDigest(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  // The length must be exactly 7 + 64 = 71, which also guarantees that the prefix and the digits
  // can be read below. Upper-case hex is refused, so one digest has only one accepted spelling.
  if (text.size() != kPrefix.size() + 64 || text.substr(0, kPrefix.size()) != kPrefix) return false;
  return std::all_of(text.begin() + kPrefix.size(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Also covers the project name and working-directory digest, so a bad cwdDigest is reported as
// InvalidPayload, not InvalidDigest.
bool validPayload(const NormalizedEvent& event) {
  if (event.payload.size() > AgentEventValidator::kMaxPayloadEntries) return false;
  for (const auto& [key, value] : event.payload) {
    if (std::find(kAllowedPayloadKeys.begin(), kAllowedPayloadKeys.end(), key) == kAllowedPayloadKeys.end()) {
      return false;
    }
    if (!withinLimitAndClean(value, AgentEventValidator::kMaxPayloadValueBytes)) return false;
  }
  if (event.projectName && !AgentEventValidator::isValidProjectName(*event.projectName)) return false;
  if (event.cwdDigest && !AgentEventValidator::isValidCwdDigest(*event.cwdDigest)) return false;
  // occurredAt needs no check: an Instant is integer milliseconds already, so
  // every value is storable as the ledger's millisecond column.
  return true;
}

}  // namespace

std::string_view caseName(AgentEventValidationError error) {
  switch (error) {
    case AgentEventValidationError::UnsupportedVersion: return "unsupportedVersion";
    case AgentEventValidationError::InvalidIdentity: return "invalidIdentity";
    case AgentEventValidationError::InvalidDigest: return "invalidDigest";
    case AgentEventValidationError::InvalidPayload: return "invalidPayload";
  }
  // Reached only by a value outside the enumerators; without a default label the compiler can warn
  // when a new case is left out above.
  return "invalidPayload";
}

bool AgentEventValidator::isSupportedProvider(std::string_view provider) {
  return std::find(kSupportedProviders.begin(), kSupportedProviders.end(), provider) != kSupportedProviders.end();
}

bool AgentEventValidator::isValidProjectName(std::string_view name) {
  return withinLimitAndClean(name, kMaxProjectNameBytes);
}

bool AgentEventValidator::isValidCwdDigest(std::string_view digest) { return isDigest(digest); }

Result<void, AgentEventValidationError> AgentEventValidator::validate(const NormalizedEvent& event) {
  if (event.protocolVersion != NormalizedEvent::kProtocolVersion) {
    return Err(AgentEventValidationError::UnsupportedVersion);
  }
  const bool identityOk = isSupportedProvider(event.provider) &&
                          UnicodeText::isSafeLabel(event.source, kMaxSourceBytes) &&
                          UnicodeText::isSafeLabel(event.eventID, kMaxIdentifierBytes) &&
                          UnicodeText::isSafeLabel(event.sessionID, kMaxIdentifierBytes) &&
                          validOptionalID(event.turnID) && validOptionalID(event.parentSessionID);
  if (!identityOk) return Err(AgentEventValidationError::InvalidIdentity);
  // Recomputes the digest from the payload, so changing an entry after the digest was set fails
  // here. This comes before the allow-list: a forbidden key with a matching digest gets past this
  // step and is refused by the next.
  if (NormalizedEvent::digest(event.payload) != event.payloadDigest) {
    return Err(AgentEventValidationError::InvalidDigest);
  }
  if (!validPayload(event)) return Err(AgentEventValidationError::InvalidPayload);
  return {};
}

}  // namespace velmoran::ledger
