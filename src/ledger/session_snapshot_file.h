#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/agent_session.h"

namespace velmoran::ledger {

// The session snapshot, sessions.snapshot.json beside the ledger: a JSON
// array of the visible sessions in list order, so the island still has its
// sessions when the database cannot be opened. Pure functions (read() reads
// the file system); any thread.
struct SessionSnapshotFile {
  static constexpr std::size_t kMaxFileBytes = 4'194'304;
  static constexpr std::size_t kMaxSessions = 5000;
  static constexpr std::size_t kMaxSessionIDBytes = 160;

  // Every session except those both hidden and only detected, order kept.
  static std::vector<AgentSession> eligibleSessions(const std::vector<AgentSession>& sessions);
  // The file's bytes for a list (compact JSON array).
  static std::string encode(const std::vector<AgentSession>& sessions);
  // A list from bytes, or none when they are not an array of sessions, hold
  // more than kMaxSessions, or any session identifier is empty, too long or
  // holds a control character. Sessions of unknown providers are dropped.
  static std::optional<std::vector<AgentSession>> decode(std::string_view bytes);
  // The file at `path`: none when missing, a symbolic link, not a regular
  // file, larger than kMaxFileBytes, unreadable or refused by decode().
  static std::optional<std::vector<AgentSession>> read(const std::string& path);
};

}  // namespace velmoran::ledger
