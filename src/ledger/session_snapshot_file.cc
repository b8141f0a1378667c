#include "ledger/session_snapshot_file.h"

#include <nlohmann/json.hpp>

#include "ledger/agent_event_validator.h"
#include "platform/canonical_json.h"
#include "platform/private_files.h"
#include "platform/unicode_text.h"

namespace velmoran::ledger {

std::vector<AgentSession> SessionSnapshotFile::eligibleSessions(const std::vector<AgentSession>& sessions) {
  std::vector<AgentSession> eligible;
  eligible.reserve(sessions.size());
  for (const AgentSession& session : sessions) {
    // A hidden, merely detected session is catalog history nobody asked to see.
    if (session.isHidden && session.state == AgentSessionState::Detected) continue;
    eligible.push_back(session);
  }
  return eligible;
}

std::string SessionSnapshotFile::encode(const std::vector<AgentSession>& sessions) {
  nlohmann::json array = nlohmann::json::array();
  for (const AgentSession& session : sessions) array.push_back(session.toJson());
  // Replace, never throw: a title that is not UTF-8 must not cost the snapshot.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<AgentSession>> SessionSnapshotFile::decode(std::string_view bytes) {
  const auto json = CanonicalJson::parse(bytes);
  if (!json || !json->is_array()) return std::nullopt;
  if (json->size() > kMaxSessions) return std::nullopt;
  std::vector<AgentSession> sessions;
  sessions.reserve(json->size());
  for (const nlohmann::json& item : *json) {
    auto session = AgentSession::fromJson(item);
    if (!session) return std::nullopt;
    if (!UnicodeText::isSafeLabel(session->sessionID, kMaxSessionIDBytes)) return std::nullopt;
    if (!AgentEventValidator::isSupportedProvider(session->provider)) continue;
    sessions.push_back(std::move(*session));
  }
  return sessions;
}

std::optional<std::vector<AgentSession>> SessionSnapshotFile::read(const std::string& path) {
  // O_NOFOLLOW and fstat: a link or anything but a regular file is refused.
  auto bytes = PrivateFiles::read(path, kMaxFileBytes);
  if (!bytes.ok()) return std::nullopt;
  return decode(*bytes);
}

}  // namespace velmoran::ledger
