/*
 * Converts an AgentSession to and from its stored JSON record and derives the display values that
 * need a lookup or arithmetic. The read helpers each check one field's type and report failure by
 * returning false; fromJson() chains them and gives up on the whole record at the first failure,
 * so a half-read session is never returned. toJson() and fromJson() spell the keys separately, so
 * a new or renamed field has to be changed in both.
 */
#include "ledger/agent_session.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "ledger/instant_span.h"
#include "ledger/provider_profile.h"

namespace velmoran::ledger {

namespace {

bool readText(const nlohmann::json& json, const char* key, std::string& out) {
  const auto it = json.find(key);
  if (it == json.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Missing and null both clear the field and succeed; a value of another type fails, so a damaged
// field isn't mistaken for an absent one.
bool readOptionalText(const nlohmann::json& json, const char* key, std::optional<std::string>& out) {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) {
    out.reset();
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readBool(const nlohmann::json& json, const char* key, bool& out) {
  const auto it = json.find(key);
  if (it == json.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Takes whole and fractional numbers alike, and fails when the seconds can't be turned into an
// Instant.
bool readInstant(const nlohmann::json& json, const char* key, Instant& out) {
  const auto it = json.find(key);
  if (it == json.end() || !it->is_number()) return false;
  const auto instant = Instant::fromReferenceSeconds(it->get<double>());
  if (!instant) return false;
  out = *instant;
  return true;
}

bool readInt64(const nlohmann::json& json, const char* key, std::int64_t& out) {
  const auto it = json.find(key);
  if (it == json.end()) return false;
  // The library counts unsigned values as integers too, so they are handled first:
  // 9223372036854775808, one above the signed maximum, is refused here instead of turning negative
  // in the conversion. Fractional numbers such as 3.0 fail the later integer test.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(value);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

}  // namespace

// Without a matching profile the identifier itself is returned, so the result is empty only if
// that text is.
std::string ProviderDisplayName::name(std::string_view provider) {
  const ProviderProfile* profile = ProviderProfile::find(provider);
  return std::string(profile ? profile->displayName : provider);
}

std::optional<std::int64_t> AgentSession::staleNoActivityHours(Instant now) const {
  if (!isStaleNoActivity()) return std::nullopt;
  // Part hours are dropped and the result raised to at least 1: 5,400,000 ms is 1.5 hours and
  // gives 1, 1,800,000 ms gives 0 and becomes 1, and 7,200,000 ms gives 2.
  const auto hours = static_cast<std::int64_t>(millisAfter(lastActivityAt, now) / 3'600'000);
  return hours < 1 ? 1 : hours;
}

nlohmann::json AgentSession::toJson() const {
  nlohmann::json json = {
      {"provider", provider},
      {"sessionID", sessionID},
      {"title", title},
      {"state", std::string(rawValue(state))},
      {"firstSeenAt", firstSeenAt.referenceSeconds()},
      {"lastActivityAt", lastActivityAt.referenceSeconds()},
      {"revision", revision},
      {"isHidden", isHidden},
      {"isPinned", isPinned},
      {"isIgnored", isIgnored},
  };
  // Pairs each key with a pointer to its field, so one loop writes those that are set and no text
  // is copied for the table.
  const std::pair<const char*, const std::optional<std::string>*> optional[] = {
      {"parentSessionID", &parentSessionID}, {"projectName", &projectName},
      {"agentType", &agentType},             {"modelName", &modelName},
      {"lastToolName", &lastToolName},       {"errorCode", &errorCode},
  };
  for (const auto& [key, field] : optional) {
    if (*field) json[key] = **field;
  }
  return json;
}

std::optional<AgentSession> AgentSession::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  AgentSession session;
  std::string stateText;
  // The && chain stops at the first field that fails; what was already read into the local session
  // is then discarded.
  const bool ok = readText(json, "provider", session.provider) &&
                  readText(json, "sessionID", session.sessionID) &&
                  readOptionalText(json, "parentSessionID", session.parentSessionID) &&
                  readOptionalText(json, "projectName", session.projectName) &&
                  readOptionalText(json, "agentType", session.agentType) &&
                  readText(json, "title", session.title) && readText(json, "state", stateText) &&
                  readOptionalText(json, "modelName", session.modelName) &&
                  readOptionalText(json, "lastToolName", session.lastToolName) &&
                  readOptionalText(json, "errorCode", session.errorCode) &&
                  readInstant(json, "firstSeenAt", session.firstSeenAt) &&
                  readInstant(json, "lastActivityAt", session.lastActivityAt) &&
                  readInt64(json, "revision", session.revision) &&
                  readBool(json, "isHidden", session.isHidden) &&
                  readBool(json, "isPinned", session.isPinned);
  if (!ok) return std::nullopt;
  // The state is stored as text, and an unknown name rejects the record rather than falling back
  // to the default state.
  const auto state = fromRaw<AgentSessionState>(stateText);
  if (!state) return std::nullopt;
  session.state = *state;
  // Records written before the ignore flag existed carry no "isIgnored".
  if (const auto it = json.find("isIgnored"); it != json.end() && !it->is_null()) {
    // Missing or null keeps the default of false, while a present value must be a real boolean: 1
    // or "true" rejects the record.
    if (!readBool(json, "isIgnored", session.isIgnored)) return std::nullopt;
  }
  return session;
}

}  // namespace velmoran::ledger
