#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalogs/codex_rollout_path_cache.h"
#include "ledger/catalog_records.h"
#include "platform/instant.h"

namespace velmoran::catalogs {

// The newest lifecycle event message of a rollout file.
struct CodexRolloutLifecycleEvent {
  std::string kind;  // "task_started", "turn_completed", ... as written
  Instant at;
  std::optional<std::string> turnID;

  friend bool operator==(const CodexRolloutLifecycleEvent&, const CodexRolloutLifecycleEvent&) = default;
};

// Proof from Codex's own data that a session's latest turn ended: the
// lifecycle events at the end of its rollout file, and the activity status
// the thread catalog reports. Only the last 1 MiB of a rollout file is read,
// and no file over 64 MiB.
//
// Stateless and synchronous; what touches files blocks (run it on a
// worker). Any thread. Nothing here fails: an unreadable file, a line that
// does not decode or a missing time only mean no evidence.
struct CodexRolloutLifecycle {
  static constexpr std::uint64_t kTailBytes = 1024 * 1024;
  // What one line of the tail may cost to decode: an event message holds
  // some dozens of values; a line over the budget does not decode.
  static constexpr std::uint64_t kMaxLineValues = 65536;
  static constexpr int kMaxLineDepth = 64;

  // Searches the tail's lines from the end for one of the eight lifecycle
  // kinds among event messages ("type" "event_msg" or "event"). A line that
  // does not decode ends the search with none; with `terminalOnly` so does
  // an event message of any other kind. The event needs a readable
  // "timestamp".
  static std::optional<CodexRolloutLifecycleEvent> readLifecycle(const std::string& path, bool terminalOnly);

  // "completed", "cancelled" or "failed" for an ending kind; none for a
  // start or anything else.
  static std::optional<std::string> resultOf(std::string_view kind);

  // The evidence of one file for `sessionID` (taken as given, not read).
  static std::optional<ledger::CodexTerminalEvidence> evidenceOfFile(const std::string& path,
                                                                     const std::string& sessionID);

  // Rollout evidence for the safe, distinct identifiers among `sessionIDs`:
  // the files are located through `cache` (one walk at most), and each file
  // is checked again to name its session before it is read.
  static std::vector<ledger::CodexTerminalEvidence> rolloutEvidence(const std::string& home,
                                                                    const std::vector<std::string>& sessionIDs,
                                                                    CodexRolloutPathCache& cache, Instant now);

  // Catalog evidence for every summary whose status is "idle", "completed"
  // or "closed", then rollout evidence (shared cache) for the identifiers
  // those did not cover. With no identifiers left no file is touched.
  static std::vector<ledger::CodexTerminalEvidence> terminalEvidence(
      const std::vector<ledger::CodexThreadSummary>& summaries, const std::vector<std::string>& sessionIDs,
      const std::optional<std::string>& home, Instant now);
};

}  // namespace velmoran::catalogs
