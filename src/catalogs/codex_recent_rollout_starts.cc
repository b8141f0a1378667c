/*
 * Finds turns that began lately by looking at rollout files under the home's Codex sessions
 * directory. read() filters in two stages: names and file status first narrow the list to the
 * newest files, and only those are then examined for their lifecycle and session id. startEvent()
 * builds the ledger event for an accepted file, so a file gives at most one event, and one that
 * fails a check is skipped without ending the read.
 */
#include "catalogs/codex_recent_rollout_starts.h"

#include <algorithm>

#include "catalogs/codex_home_file.h"
#include "catalogs/codex_rollout_lifecycle.h"
#include "catalogs/codex_rollout_locator.h"
#include "catalogs/codex_rollout_path_cache.h"
#include "catalogs/codex_rollout_tree.h"
#include "catalogs/codex_session_id.h"

namespace velmoran::catalogs {
namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct RecentFile {
  std::string path;
  Instant modifiedAt;
};

}  // namespace

ledger::NormalizedEvent CodexRecentRolloutStarts::startEvent(const std::string& sessionID, const std::string& turnID,
                                                            Instant at) {
  ledger::NormalizedEvent event;
  event.provider = "codex";
  event.source = "rollout";
  // Built from session and turn alone, so reading the same turn again gives the same event id,
  // whatever time is passed.
  event.eventID = "rollout-start-" + ledger::NormalizedEvent::digest({{"session_id", sessionID}, {"turn_id", turnID}});
  event.sessionID = sessionID;
  event.turnID = turnID;
  event.type = ledger::AgentEventType::SessionStarted;
  event.occurredAt = at;
  event.payloadDigest = ledger::NormalizedEvent::digest({});
  return event;
}

std::vector<ledger::NormalizedEvent> CodexRecentRolloutStarts::read(const std::string& home, Instant now) {
  const Instant cutoff = now.plusSeconds(-kWindowSeconds);
  std::vector<RecentFile> files;
  std::size_t budget = kMaxWalkEntries;
  CodexRolloutTree::walk(home + "/.codex/sessions", budget, [&](const CodexRolloutTree::Entry& entry) {
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (!endsWith(entry.name, ".jsonl") || entry.name.rfind("rollout-", 0) != 0) return true;
    if (entry.kind != CodexRolloutTree::Kind::RegularFile) return true;
    const auto status = CodexHomeFileStatus::of(entry.path);
    if (!status || !status->isRegularFile || status->modifiedAt < cutoff ||
        status->size > CodexRolloutPathCache::kMaxRolloutFileBytes) {
      return true;
    }
    files.push_back({entry.path, status->modifiedAt});
    return true;
  });
  // Newest first, so that the cut to kMaxFiles drops the files changed longest ago.
  std::stable_sort(files.begin(), files.end(),
                   [](const RecentFile& a, const RecentFile& b) { return a.modifiedAt > b.modifiedAt; });
  if (files.size() > kMaxFiles) files.resize(kMaxFiles);

  std::vector<ledger::NormalizedEvent> events;
  for (const auto& file : files) {
    const auto lifecycle = CodexRolloutLifecycle::readLifecycle(file.path, false);
    if (!lifecycle || (lifecycle->kind != "task_started" && lifecycle->kind != "turn_started")) continue;
    // The file's modification time was tested above, but a freshly written file can still report a
    // start before the cutoff; a start later than now is dropped too.
    if (lifecycle->at < cutoff || lifecycle->at > now) continue;
    const auto sessionID = CodexRolloutLocator::sessionMetaID(file.path, true);
    if (!sessionID || !CodexSessionID::isSafe(*sessionID)) continue;
    if (!lifecycle->turnID || !CodexSessionID::isSafe(*lifecycle->turnID)) continue;
    events.push_back(startEvent(*sessionID, *lifecycle->turnID, lifecycle->at));
  }
  return events;
}

}  // namespace velmoran::catalogs
