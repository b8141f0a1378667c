#pragma once

#include <string>
#include <vector>

#include "ledger/normalized_event.h"
#include "platform/instant.h"

namespace velmoran::catalogs {

// Codex turns that started within the last six hours and, by their rollout
// files under ~/.codex/sessions, have not ended: each becomes a
// "session_started" event the ledger may use to bring the session back.
// Archived sessions are not read, and only sessions whose first line gives
// the source "vscode" or "cli".
//
// Stateless and synchronous: one walk of at most 20000 entries, and at most
// 24 files opened. Blocks on the file system; run it on a worker.
struct CodexRecentRolloutStarts {
  static constexpr std::size_t kMaxWalkEntries = 20000;
  static constexpr std::size_t kMaxFiles = 24;
  static constexpr double kWindowSeconds = 21600;

  // At most 24 events, newest file first. Every failure only shortens the list.
  static std::vector<ledger::NormalizedEvent> read(const std::string& home, Instant now);

  // The event for one start. Its identifier, "rollout-start-" and the digest
  // of {"session_id", "turn_id"}, is the same whichever file or pass found
  // it; the event's own payload is empty.
  static ledger::NormalizedEvent startEvent(const std::string& sessionID, const std::string& turnID, Instant at);
};

}  // namespace velmoran::catalogs
