/*
 * Remembers, per session, where its rollout file was found or until when a failed search should
 * not be repeated. A lookup copies the entry out under the lock, then tests the file on disk, and
 * a file that fails the test takes the session's other marks with it. Recording a file clears the
 * miss and absence marks, so a find overrides an earlier failure.
 */
#include "catalogs/codex_rollout_path_cache.h"

#include "catalogs/codex_home_file.h"

namespace velmoran::catalogs {

CodexRolloutPathCache& CodexRolloutPathCache::shared() {
  static auto* cache = new CodexRolloutPathCache();  // lives for the whole process
  return *cache;
}

std::optional<CodexRolloutCandidate> CodexRolloutPathCache::candidate(const std::string& sessionID) {
  std::optional<CodexRolloutCandidate> found;
  {
    const std::lock_guard lock(mu_);
    const auto it = paths_.find(sessionID);
    if (it == paths_.end()) return std::nullopt;
    found = it->second;
  }
  // The file test runs on the copy with mu_ released. remove takes the same non-recursive mutex,
  // so calling it inside the scope above would deadlock.
  if (isUsable(found->path)) return found;
  remove(sessionID);
  return std::nullopt;
}

void CodexRolloutPathCache::remove(const std::string& sessionID) {
  const std::lock_guard lock(mu_);
  paths_.erase(sessionID);
  missesUntil_.erase(sessionID);
  confirmedAbsent_.erase(sessionID);
}

bool CodexRolloutPathCache::hasFreshMiss(const std::string& sessionID, Instant now) {
  const std::lock_guard lock(mu_);
  const auto it = missesUntil_.find(sessionID);
  // A miss recorded until exactly now has already expired. Expired entries stay in the map until
  // they are overwritten or erased.
  return it != missesUntil_.end() && it->second > now;
}

void CodexRolloutPathCache::record(const CodexRolloutCandidate& candidate, const std::string& sessionID) {
  const std::lock_guard lock(mu_);
  paths_[sessionID] = candidate;
  missesUntil_.erase(sessionID);
  confirmedAbsent_.erase(sessionID);
}

void CodexRolloutPathCache::recordMiss(const std::string& sessionID, Instant until, bool noFileNamed) {
  const std::lock_guard lock(mu_);
  missesUntil_[sessionID] = until;
  if (noFileNamed) {
    confirmedAbsent_.insert(sessionID);
  } else {
    confirmedAbsent_.erase(sessionID);
  }
}

bool CodexRolloutPathCache::isConfirmedAbsent(const std::string& sessionID) {
  const std::lock_guard lock(mu_);
  return confirmedAbsent_.count(sessionID) != 0;
}

void CodexRolloutPathCache::beginScan() {
  const std::lock_guard lock(mu_);
  ++scans_;
}

std::int64_t CodexRolloutPathCache::scanCount() {
  const std::lock_guard lock(mu_);
  return scans_;
}

bool CodexRolloutPathCache::isUsable(const std::string& path) {
  const auto status = CodexHomeFileStatus::of(path);
  return status && status->isRegularFile && !status->isSymbolicLink && status->size <= kMaxRolloutFileBytes;
}

}  // namespace velmoran::catalogs
