// What Codex's own files and catalog tell the ledger: rollout starts,
// terminal evidence, thread titles, and the one-time hiding of old history.
#include <sqlite3.h>

#include <string>

#include "ledger/agent_event_validator.h"
#include "ledger/session_reducer.h"
#include "ledger/sqlite_store.h"
#include "ledger/sqlite_store_rows.h"

namespace velmoran::ledger {

namespace {

// updateCodexSessionTitles compares incoming titles with this text and skips a match, so a title
// already stored is not replaced by the placeholder.
constexpr std::string_view kCodexPlaceholderTitle = "Codex 会话";
constexpr std::size_t kMaxEvidenceLabelBytes = 80;

// Both keys are tested for presence, never for their value. This one records that the hiding has
// run; the catalog key below is only read here, and it decides which of the two statements runs.
constexpr const char* kDetectedHistoryHiddenKey = "codex_detected_history_hidden_v2";
constexpr const char* kCatalogHistoryHiddenKey = "codex_catalog_history_hidden_v1";

// Pinned sessions are spared. The hidden = 0 condition keeps already hidden rows out of the
// update, so the change count covers newly hidden sessions only.
constexpr const char* kHideDetectedHistory =
    "UPDATE sessions SET hidden = 1 WHERE provider_id = 'codex' AND state = 'detected' AND hidden = 0 "
    "AND pinned = 0";
constexpr const char* kHideDetectedHistorySparingCatalog =
    "UPDATE sessions SET hidden = 1 WHERE provider_id = 'codex' AND state = 'detected' AND hidden = 0 "
    "AND pinned = 0 AND source <> 'codex_catalog'";
constexpr const char* kSetCodexTitle = "UPDATE sessions SET title = ? WHERE provider_id = 'codex' AND id = ?";
constexpr const char* kSetTitle = "UPDATE sessions SET title = ? WHERE provider_id = ? AND id = ?";

// The synthetic session_ended event of a piece of evidence. Its identifier is
// derived from session, label and end time only, so the same evidence read
// again is a duplicate.
NormalizedEvent terminalEvent(const CodexTerminalEvidence& evidence, const std::optional<std::string>& projectName) {
  // Milliseconds as text feed both digests below, so the identifier and the summary hash rest on
  // the same end time.
  const std::string endedAtMillis = std::to_string(evidence.endedAt.millis);
  NormalizedEvent event;
  event.provider = "codex";
  event.source = evidence.source;
  // The source stands in front of the digest, so one ending reported by both sources gets two
  // identifiers, beginning external-catalog- and external-rollout-. The result is not part of it:
  // "completed" and "failed" for the same session, label and end time share one identifier, and
  // the second counts as a duplicate.
  event.eventID = "external-" + evidence.source + "-" +
                  NormalizedEvent::digest({{"session_id", evidence.sessionID},
                                           {"event_type", evidence.eventType},
                                           {"ended_at", endedAtMillis}});
  event.sessionID = evidence.sessionID;
  event.type = AgentEventType::SessionEnded;
  event.occurredAt = evidence.endedAt;
  event.payload = {{"result", evidence.result},
                   {"summary_hash",
                    NormalizedEvent::digest({{"event_type", evidence.eventType}, {"ended_at", endedAtMillis}})}};
  // Taken only after the payload is filled in, because the digest covers its final contents.
  event.payloadDigest = NormalizedEvent::digest(event.payload);
  // A stored name the event could not carry (over 128 bytes) is left out, so
  // the evidence still ends the session instead of failing on every read.
  if (projectName && AgentEventValidator::isValidProjectName(*projectName)) event.projectName = projectName;
  return event;
}

// Limits evidence to the sources and results handled here. applyCodexTerminalEvidence calls it
// first and answers a rejection with an empty optional, not an error.
bool isUsableEvidence(const CodexTerminalEvidence& evidence) {
  const bool knownSource = evidence.source == "catalog" || evidence.source == "rollout";
  const bool knownResult =
      evidence.result == "completed" || evidence.result == "failed" || evidence.result == "cancelled";
  // The session id must pass the event rules too; endedAt is an Instant, so
  // it is storable as integer milliseconds.
  return knownSource && knownResult && SQLiteStore::isSafeLabel(evidence.sessionID, SQLiteStore::kMaxIdentifierBytes) &&
         SQLiteStore::isSafeLabel(evidence.eventType, kMaxEvidenceLabelBytes);
}

}  // namespace

// Returns true only when apply reports the event as Applied. False means the start was skipped:
// the session has a parent, is ignored, is already active, or has a time that is not older than
// the event. A session the ledger does not hold goes straight to apply.
Result<bool, StoreError> SQLiteStore::recoverCodexRolloutStart(const NormalizedEvent& event) {
  // Without a writable database apply gives the error to report.
  if (db_ != nullptr && !isReadOnly_) {
    auto stored = session("codex", event.sessionID);
    if (!stored.ok()) return Err(stored.error());
    if (const auto& s = *stored) {
      if (s->parentSessionID || s->isIgnored || SessionReducer::isActive(s->state)) return false;
      // A detected session is measured against its stored events, not its lastActivityAt. With
      // lastActivityAt 5000 and no stored event, a start at 4000 still reaches apply; a session in
      // another inactive state with lastActivityAt 5000 refuses 4000 and 5000 and lets 5001
      // through.
      if (s->state == AgentSessionState::Detected) {
        auto latest = latestEventTime("codex", event.sessionID);
        if (!latest.ok()) return Err(latest.error());
        if (*latest && **latest >= event.occurredAt) return false;
      } else if (s->lastActivityAt >= event.occurredAt) {
        return false;
      }
    }
  }
  auto applied = apply(event);
  if (!applied.ok()) return Err(applied.error());
  return applied->kind == EventApplyResult::Kind::Applied;
}

// Returns the updated session when the evidence was used, an empty optional when it was left
// unused, and an error when the store or the event failed. The event row and the session row are
// written in one transaction, so neither is committed without the other.
Result<std::optional<AgentSession>, StoreError> SQLiteStore::applyCodexTerminalEvidence(
    const CodexTerminalEvidence& evidence) {
  const std::optional<AgentSession> unused;
  if (!isUsableEvidence(evidence)) return unused;
  if (auto writable = requireWritable(); !writable.ok()) return Err(writable.error());

  // Begun before the session is read, so the checks on state, source and time belong to the same
  // transaction as the writes that depend on them.
  auto transaction = SQLiteTransaction::begin(*statements_);
  if (!transaction.ok()) return Err(transaction.error());
  // Ends the transaction on the paths that change nothing, so a failing commit is still reported
  // there. Error paths return without committing.
  const auto leaveUnused = [&]() -> Result<std::optional<AgentSession>, StoreError> {
    if (auto committed = transaction->commit(); !committed.ok()) return Err(committed.error());
    return unused;
  };

  auto stored = session("codex", evidence.sessionID);
  if (!stored.ok()) return Err(stored.error());
  if (!*stored) return leaveUnused();
  AgentSession previous = std::move(**stored);
  // A session waiting for the user's answer is not ended by a file.
  if (previous.state != AgentSessionState::Working && previous.state != AgentSessionState::WaitingPlan) {
    return leaveUnused();
  }
  // Catalog evidence gives way to a session whose stored source is "rollout". Rollout evidence
  // skips this lookup and may end a session from either source.
  if (evidence.source == "catalog") {
    auto source = sessionSource("codex", evidence.sessionID);
    if (!source.ok()) return Err(source.error());
    if (*source == "rollout") return leaveUnused();
  }
  auto latest = latestEventTime("codex", evidence.sessionID);
  if (!latest.ok()) return Err(latest.error());
  // The newest stored event sets the bar, with lastActivityAt standing in when there is none. The
  // end must be strictly later: against 10000, evidence at 10000 is left unused and 10001 goes on.
  const Instant latestActivity = latest->value_or(previous.lastActivityAt);
  if (!(evidence.endedAt > latestActivity)) return leaveUnused();

  const NormalizedEvent event = terminalEvent(evidence, previous.projectName);
  if (auto valid = AgentEventValidator::validate(event); !valid.ok()) {
    return Err(StoreError::invalidEvent(valid.error()));
  }
  const auto json = event.encoded();
  if (!json) return Err(StoreError::unencodableEvent());
  auto inserted = insertEventRow(event, *json);
  if (!inserted.ok()) return Err(inserted.error());
  // No row was inserted, so this evidence is already recorded and the session row must stay as it
  // is.
  if (!*inserted) return leaveUnused();

  // The reducer gets the same time the evidence was checked against. If lastActivityAt is 12000
  // but the newest event is 10000, evidence at 11000 passes the check, and without this line it
  // would be reduced against a session that looks newer than its own end.
  previous.lastActivityAt = latestActivity;
  const AgentSession updated = SessionReducer::reduce(event, previous);
  // Written like an applied event (its source is the evidence's), but a
  // hidden session stays hidden.
  if (auto written = writeAppliedEvent(event, updated); !written.ok()) return Err(written.error());
  if (auto committed = transaction->commit(); !committed.ok()) return Err(committed.error());
  // Marked only after the commit succeeded, so a failed write does not announce a change.
  markSessionSnapshotDirty();
  return std::optional<AgentSession>(updated);
}

// Returns how many sessions this call hid, and 0 once the marker exists. The marker is written
// even when nothing matched, so sessions detected later are not hidden by another run.
Result<std::int64_t, StoreError> SQLiteStore::hideHistoricalCodexSessionsIfNeeded() {
  if (auto writable = requireWritable(); !writable.ok()) return Err(writable.error());
  auto done = settingData(kDetectedHistoryHiddenKey);
  if (!done.ok()) return Err(done.error());
  if (*done) return std::int64_t{0};
  auto catalogMarker = settingData(kCatalogHistoryHiddenKey);
  if (!catalogMarker.ok()) return Err(catalogMarker.error());

  auto transaction = SQLiteTransaction::begin(*statements_);
  if (!transaction.ok()) return Err(transaction.error());
  auto hidden = statements_->execute(*catalogMarker ? kHideDetectedHistorySparingCatalog : kHideDetectedHistory, {});
  if (!hidden.ok()) return Err(hidden.error());
  // SQLite reports the count of the latest completed change, so it has to be read before the
  // marker is written below.
  const std::int64_t count = sqlite3_changes64(db_.get());
  // Stored in the same transaction as the update: if either fails, no marker is committed and the
  // next call tries again.
  if (auto marked = setSettingData("1", kDetectedHistoryHiddenKey); !marked.ok()) return Err(marked.error());
  if (auto committed = transaction->commit(); !committed.ok()) return Err(committed.error());
  markSessionSnapshotDirty();
  return count;
}

// All titles go in under one transaction, so an error on one summary leaves none of them
// committed. Unusable summaries are skipped without stopping the rest, and an identifier with no
// matching session simply updates no row.
Result<void, StoreError> SQLiteStore::updateCodexSessionTitles(const std::vector<CodexThreadSummary>& summaries) {
  if (auto writable = requireWritable(); !writable.ok()) return writable;
  auto transaction = SQLiteTransaction::begin(*statements_);
  if (!transaction.ok()) return Err(transaction.error());
  for (const CodexThreadSummary& summary : summaries) {
    if (summary.sessionID.empty() || summary.sessionID.size() > kMaxIdentifierBytes) continue;
    if (summary.title == kCodexPlaceholderTitle || !isSafeLabel(summary.title, kMaxTitleBytes)) continue;
    if (auto updated = statements_->execute(kSetCodexTitle, {SQLiteValue::text(summary.title),
                                                             SQLiteValue::text(summary.sessionID)});
        !updated.ok()) {
      return updated;
    }
  }
  if (auto committed = transaction->commit(); !committed.ok()) return committed;
  markSessionSnapshotDirty();
  return {};
}

// Works for any provider and, unlike the batch update, does not filter the placeholder. An empty
// provider or identifier, or an unfit title, returns success without a change; callers cannot tell
// that from a stored title.
Result<void, StoreError> SQLiteStore::setSessionTitle(std::string_view provider, std::string_view sessionID,
                                                      std::string_view title) {
  if (auto writable = requireWritable(); !writable.ok()) return writable;
  if (provider.empty() || sessionID.empty() || !isSafeLabel(title, kMaxTitleBytes)) return {};
  auto updated = statements_->execute(
      kSetTitle, {SQLiteValue::text(title), SQLiteValue::text(provider), SQLiteValue::text(sessionID)});
  if (!updated.ok()) return updated;
  markSessionSnapshotDirty();
  return {};
}

}  // namespace velmoran::ledger
