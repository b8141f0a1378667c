#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ledger/normalized_event.h"
#include "platform/instant.h"

namespace velmoran::ledger {

// The name a provider identifier is shown by. Exact comparison; an unknown
// identifier is shown as it is.
struct ProviderDisplayName {
  static std::string name(std::string_view provider);
};

// The state of one agent session as the ledger, the snapshot and the views
// see it. Produced by SessionReducer, stored as a row of `sessions`. A plain
// value; any thread. Identity is id(); equality compares every field.
struct AgentSession {
  std::string provider;
  std::string sessionID;
  std::optional<std::string> parentSessionID;
  std::optional<std::string> projectName;
  std::optional<std::string> agentType;
  std::string title;
  AgentSessionState state = AgentSessionState::Detected;
  std::optional<std::string> modelName;
  std::optional<std::string> lastToolName;
  std::optional<std::string> errorCode;  // last failure, or the stale marker
  Instant firstSeenAt;
  Instant lastActivityAt;
  std::int64_t revision = 0;  // +1 per applied event; catalog-created rows start at 0
  bool isHidden = false;
  bool isPinned = false;
  bool isIgnored = false;

  // provider + ":" + sessionID, e.g. "codex:abc"; every map of sessions is keyed by it.
  std::string id() const { return provider + ":" + sessionID; }
  std::string providerDisplayName() const { return ProviderDisplayName::name(provider); }
  bool isStaleNoActivity() const { return errorCode == SessionStateMarker::kStaleNoActivityErrorCode; }
  // Whole hours since the last activity (at least 1) for a stale session;
  // none for any other. A last activity after `now` counts as no time.
  std::optional<std::int64_t> staleNoActivityHours(Instant now) const;

  // The stored-record JSON form: camelCase keys named after the fields, state
  // by raw value, instants as seconds since 2001-01-01 (numbers), absent
  // optionals left out.
  nlohmann::json toJson() const;
  // Reads that form. Null counts as absent for the optionals; a missing
  // "isIgnored" reads as false. None for any other missing key, wrong type,
  // unknown state or instant out of range.
  static std::optional<AgentSession> fromJson(const nlohmann::json& json);

  friend bool operator==(const AgentSession&, const AgentSession&) = default;
};

}  // namespace velmoran::ledger
