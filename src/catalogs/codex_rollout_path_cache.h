#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "platform/instant.h"

namespace velmoran::catalogs {

// One rollout file found for one Codex session.
struct CodexRolloutCandidate {
  std::string path;
  bool exact = false;  // the name without ".jsonl" ends with "-" and the session identifier
  std::optional<Instant> modifiedAt;

  friend bool operator==(const CodexRolloutCandidate&, const CodexRolloutCandidate&) = default;
};

// What the process knows of where Codex sessions keep their rollout files:
// files located, searches that failed (not repeated before their time), and
// sessions the last complete walk found no file named for. Kept in memory
// only. Any thread: every operation holds the lock for its own fields, and
// the file tests of isUsable run outside it, so two overlapping requests may
// both search for a session; the later result wins.
class CodexRolloutPathCache {
 public:
  // Files above this size are never used.
  static constexpr std::uint64_t kMaxRolloutFileBytes = 64 * 1024 * 1024;

  // The process-wide cache, made on first use.
  static CodexRolloutPathCache& shared();

  // The located file when it is still usable; an unusable one is removed
  // (with the session's other entries) and none returned.
  std::optional<CodexRolloutCandidate> candidate(const std::string& sessionID);
  void remove(const std::string& sessionID);
  // True while a miss is recorded until a time strictly later than `now`.
  bool hasFreshMiss(const std::string& sessionID, Instant now);
  // Stores the file and clears the session's miss and absence marks.
  void record(const CodexRolloutCandidate& candidate, const std::string& sessionID);
  // A failed search: not repeated before `until`; `noFileNamed` marks the
  // session absent, false clears that mark.
  void recordMiss(const std::string& sessionID, Instant until, bool noFileNamed);
  bool isConfirmedAbsent(const std::string& sessionID);
  void beginScan();
  std::int64_t scanCount();

  // A regular file, not a link, of at most 64 MiB, as the file system says now.
  static bool isUsable(const std::string& path);

 private:
  std::mutex mu_;  // guards every field below
  std::unordered_map<std::string, CodexRolloutCandidate> paths_;
  std::unordered_map<std::string, Instant> missesUntil_;
  std::set<std::string> confirmedAbsent_;
  std::int64_t scans_ = 0;
};

}  // namespace velmoran::catalogs
