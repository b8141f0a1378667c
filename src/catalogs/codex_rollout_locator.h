#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalogs/codex_rollout_path_cache.h"
#include "platform/instant.h"

namespace velmoran::catalogs {

// Finds the rollout file of a Codex session under ~/.codex/sessions and
// ~/.codex/archived_sessions. A file's name ends with "-" and the session's
// identifier, and its first line is a "session_meta" record naming it; the
// locating pass walks the trees once for every session the cache cannot
// answer and records the outcome there, so a session without a file costs at
// most one walk per five minutes.
//
// Stateless and synchronous; blocks on the file system (run it on a
// worker). Any thread.
struct CodexRolloutLocator {
  static constexpr std::size_t kMaxMetaLineBytes = 65536;
  // A session_meta record holds some dozens of values.
  static constexpr std::uint64_t kMaxMetaLineValues = 16384;
  static constexpr int kMaxMetaLineDepth = 64;
  static constexpr std::size_t kMaxWalkEntries = 20000;
  static constexpr double kMissSeconds = 300;

  // The session identifier the file's first line declares: a
  // "session_meta" record's "payload"."id" (or, unless `rootOnly`, a
  // top-level "id" beside "type": "session_meta"). With `rootOnly` the
  // payload's "source" must be "vscode" or "cli". Only the first 64 KiB are
  // read; a longer first line is no record.
  static std::optional<std::string> sessionMetaID(const std::string& path, bool rootOnly);

  // The file chosen for the session among the candidates: one candidate is
  // taken when its first line names the session, or names none and its file
  // name is exact; of several, only those whose first line names the
  // session count, exact before inexact, then the newest, then the first
  // found.
  static std::optional<std::string> selectCandidate(const std::vector<CodexRolloutCandidate>& candidates,
                                                    const std::string& sessionID);

  // The locating pass for safe, distinct identifiers: the cache first, then
  // one walk of both trees for the rest (unless their miss is fresh), whose
  // outcome goes to the cache: a chosen file, or a miss until `now` + 300 s
  // that marks the session absent only when the walk was complete and no
  // file name matched it.
  static void locate(const std::string& home, const std::vector<std::string>& sessionIDs,
                     CodexRolloutPathCache& cache, Instant now);

  enum class NameMatch { None, Exact, Inexact };
  // How a file name without ".jsonl" matches an identifier: exact when it
  // ends with "-" and the identifier, inexact when the last "-<id>_" in it is
  // followed by at least one more character.
  static NameMatch matchName(std::string_view name, std::string_view sessionID);
};

}  // namespace velmoran::catalogs
