// Applying one event: the event row, the session with its provider, the
// task, the work interval and the interaction audit, in one transaction.
#include <sqlite3.h>

#include "ledger/agent_event_validator.h"
#include "ledger/session_reducer.h"
#include "ledger/sqlite_store.h"
#include "ledger/sqlite_store_rows.h"

namespace velmoran::ledger {

namespace {

// The text is built once, on the first call, and each later call returns the same string. The
// column order comes from kSessionColumns and has to match the order in which readSessionRow takes
// the values.
const std::string& selectOneSession() {
  static const std::string sql =
      std::string("SELECT ") + kSessionColumns + " FROM sessions WHERE provider_id = ? AND id = ?";
  return sql;
}

// A row that conflicts with a stored one is skipped without an error, so a repeated event shows up
// as zero changed rows. insertEventRow depends on this to tell a duplicate from a failure.
constexpr const char* kInsertEvent =
    "INSERT OR IGNORE INTO task_events (event_id, provider_id, session_id, event_type, occurred_at, received_at, "
    "payload_digest, payload_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// first_seen_at, hidden and pinned keep their stored values: the first
// sighting stays, and the user's choices are changed only by the user.
constexpr const char* kUpsertSession =
    "INSERT INTO sessions (id, provider_id, parent_session_id, project_name, title, state, source, first_seen_at, "
    "last_seen_at, revision, hidden, pinned, model_name, last_tool_name, error_code, agent_type) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(provider_id, id) DO UPDATE SET parent_session_id = excluded.parent_session_id, "
    "project_name = excluded.project_name, title = excluded.title, state = excluded.state, "
    "source = excluded.source, last_seen_at = excluded.last_seen_at, revision = excluded.revision, "
    "model_name = excluded.model_name, last_tool_name = excluded.last_tool_name, "
    "error_code = excluded.error_code, agent_type = excluded.agent_type";

// kUpsertSession leaves `hidden` alone on an existing row, so clearing the flag in memory does not
// reach the table. apply runs this statement as well when a session is to be shown again.
constexpr const char* kRevealSession = "UPDATE sessions SET hidden = 0 WHERE provider_id = ? AND id = ?";

// started_at keeps the first write; ended_at is rewritten every time, so a
// session that leaves a terminal state gets NULL again.
constexpr const char* kUpsertTask =
    "INSERT INTO tasks (id, session_id, provider_id, state, tool_name, model_name, started_at, ended_at, "
    "last_activity_at, revision) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET state = excluded.state, tool_name = excluded.tool_name, "
    "model_name = excluded.model_name, ended_at = excluded.ended_at, "
    "last_activity_at = excluded.last_activity_at, revision = excluded.revision";

// A NULL end_at is what marks an interval as open. Only the existence of a row matters to the
// caller; the id is not read.
constexpr const char* kSelectOpenInterval =
    "SELECT id FROM work_intervals WHERE provider_id = ? AND session_id = ? AND end_at IS NULL LIMIT 1";
constexpr const char* kOpenInterval =
    "INSERT INTO work_intervals (provider_id, session_id, start_at, end_at, reason, source_event_id) "
    "VALUES (?, ?, ?, NULL, 'working', ?)";
// With no open interval this matches no row and still succeeds, so it can run for every event
// outside the working state. An interval that already has an end keeps it.
constexpr const char* kCloseInterval =
    "UPDATE work_intervals SET end_at = ? WHERE provider_id = ? AND session_id = ? AND end_at IS NULL";

SQLiteValue flag(bool value) { return SQLiteValue::integer(value ? 1 : 0); }

}  // namespace

// Three outcomes: an error, an empty optional for an unknown session, or the stored session. The
// key is the pair of provider and id, so equal ids under two providers are different sessions.
Result<std::optional<AgentSession>, StoreError> SQLiteStore::session(std::string_view provider,
                                                                     std::string_view sessionID) {
  auto stmt = statements_->bound(selectOneSession(), {SQLiteValue::text(provider), SQLiteValue::text(sessionID)});
  if (!stmt.ok()) return Err(stmt.error());
  auto stepped = (*stmt)->step();
  // A failed lookup is an error, not "no session": read as new, the session
  // would be written back over the stored one with its history lost.
  if (!stepped.ok()) return Err(stepped.error());
  if (*stepped != SQLiteStatement::Step::Row) return std::optional<AgentSession>();
  return std::optional<AgentSession>(readSessionRow(**stmt));
}

// Only decides; apply does the writing. A session without a stored row gives false, because its
// insert writes the hidden flag itself. A hidden completed session that becomes active gives true,
// while a hidden working session that merely reports another tool gives false.
bool SQLiteStore::shouldRevealHiddenSession(const std::optional<AgentSession>& previous, const AgentSession& updated,
                                            const NormalizedEvent& event) {
  if (!previous || !previous->isHidden || previous->isIgnored) return false;
  if (!AgentEventValidator::isSupportedProvider(previous->provider)) return false;
  // An event that leaves the session completed or cancelled does not bring it back into view; a
  // failure can.
  if (!SessionReducer::isActive(updated.state) && updated.state != AgentSessionState::Failed) return false;
  if (previous->state == AgentSessionState::Detected || SessionReducer::isTerminal(previous->state)) return true;
  if (event.type == AgentEventType::SessionStarted) return true;
  // An Antigravity hook reports every prompt of a running conversation; only
  // a prompt seen elsewhere means the user came back to it.
  return event.type == AgentEventType::UserPrompt && (event.provider != "antigravity" || event.source != "hook");
}

// True means the event is new, false that its row was skipped as already present. occurred_at is
// the event's own time, received_at this machine's clock at the insert, so the two can differ
// widely for replayed history.
Result<bool, StoreError> SQLiteStore::insertEventRow(const NormalizedEvent& event, const std::string& json) {
  auto inserted = statements_->execute(
      kInsertEvent, {SQLiteValue::text(event.eventID), SQLiteValue::text(event.provider),
                     SQLiteValue::text(event.sessionID), SQLiteValue::text(rawValue(event.type)),
                     SQLiteValue::integer(event.occurredAt.millis), SQLiteValue::integer(nowMillis()),
                     SQLiteValue::text(event.payloadDigest), SQLiteValue::text(json)});
  if (!inserted.ok()) return Err(inserted.error());
  // SQLite reports the count of the latest completed insert, update or delete on this connection.
  // No other write may come between the insert and this line.
  return sqlite3_changes(db_.get()) > 0;
}

Result<void, StoreError> SQLiteStore::inOneTransaction(const std::function<Result<void, StoreError>()>& work) {
  // Without write access `work` still runs, but outside a transaction, and its result goes back as
  // it is, without passing through noteFailure.
  if (!requireWritable().ok()) return work();
  auto transaction = SQLiteTransaction::begin(*statements_);
  if (!transaction.ok()) return noteFailure(transaction.error());
  // An error of `work` leaves the transaction to roll back as it goes.
  if (auto done = work(); !done.ok()) return noteFailure(done.error());
  if (auto committed = transaction->commit(); !committed.ok()) return noteFailure(committed.error());
  return {};
}

// Passes the error on and remembers corruption in damaged_. The check has to come before the move,
// which may empty the error.
Result<void, StoreError> SQLiteStore::noteFailure(StoreError error) {
  if (error.isCorruption()) damaged_ = true;
  return Err(std::move(error));
}

// The checks before the transaction leave no trace of a rejected event. After that, an early error
// return drops the uncommitted transaction, and the event row goes with it, so a retry is not
// mistaken for a duplicate.
Result<EventApplyResult, StoreError> SQLiteStore::apply(const NormalizedEvent& event) {
  if (auto valid = AgentEventValidator::validate(event); !valid.ok()) {
    return Err(StoreError::invalidEvent(valid.error()));
  }
  if (auto writable = requireWritable(); !writable.ok()) return Err(writable.error());
  const auto json = event.encoded();
  if (!json) return Err(StoreError::unencodableEvent());

  auto transaction = SQLiteTransaction::begin(*statements_);
  if (!transaction.ok()) return Err(transaction.error());

  auto inserted = insertEventRow(event, *json);
  if (!inserted.ok()) return Err(inserted.error());
  if (!*inserted) {
    if (auto committed = transaction->commit(); !committed.ok()) return Err(committed.error());
    return EventApplyResult::duplicate();
  }

  // Read before anything is written to the session: the stale check, the reducer, the reveal
  // decision and the returned result all need the state from before this event.
  auto stored = session(event.provider, event.sessionID);
  if (!stored.ok()) return Err(stored.error());
  std::optional<AgentSession> previous = std::move(stored).value();

  // Catalogs report a session before its history arrives: a detected row may
  // carry the catalog's later time, which must not make the session's own
  // earlier events stale.
  if (previous && previous->state == AgentSessionState::Detected && event.occurredAt < previous->lastActivityAt) {
    const bool rolloutStart = event.provider == "codex" && event.source == "rollout" &&
                              event.type == AgentEventType::SessionStarted;
    // Example: a catalog row says 5000 and the first real event happened at 2000. The copy in
    // memory is lowered to 2000, so the event is no longer older than the session. The stored time
    // changes only if the event is applied. For codex this holds only for the rollout's session
    // start.
    if (rolloutStart || event.provider == "workbuddy" || event.provider == "antigravity") {
      previous->lastActivityAt = event.occurredAt;
    }
  }

  if (previous && SessionReducer::shouldIgnore(event, *previous)) {
    // The event row stays, so a replay of the stale event is a duplicate.
    if (auto committed = transaction->commit(); !committed.ok()) return Err(committed.error());
    return EventApplyResult::stale(*previous);
  }

  AgentSession updated = SessionReducer::reduce(event, previous);
  const bool reveal = shouldRevealHiddenSession(previous, updated, event);
  // Keeps the returned session in step with the row that kRevealSession changes below.
  if (reveal) updated.isHidden = false;

  if (auto written = writeAppliedEvent(event, updated); !written.ok()) return Err(written.error());
  if (reveal) {
    auto revealed = statements_->execute(kRevealSession, {SQLiteValue::text(updated.provider),
                                                          SQLiteValue::text(updated.sessionID)});
    if (!revealed.ok()) return Err(revealed.error());
  }
  if (auto committed = transaction->commit(); !committed.ok()) return Err(committed.error());

  // Comes after the commit, so a rolled-back event does not mark the snapshot. Duplicate and stale
  // events return earlier, as they change no session row.
  markSessionSnapshotDirty();
  return EventApplyResult::applied(std::move(updated), std::move(previous));
}

// Stops at the first failure and leaves the undoing to the caller's transaction, so it must run
// inside one.
Result<void, StoreError> SQLiteStore::writeAppliedEvent(const NormalizedEvent& event, const AgentSession& updated) {
  if (auto written = upsert(updated, event.source); !written.ok()) return written;
  if (auto task = updateTask(event, updated); !task.ok()) return task;
  if (auto interval = updateWorkIntervals(event, updated); !interval.ok()) return interval;
  return updateInteractionAudit(event);
}

// `source` becomes that of the latest applied event. The catalog merge later reads it to decide
// which rows it may refresh and whether a session is hook-driven.
Result<void, StoreError> SQLiteStore::upsert(const AgentSession& session, std::string_view source) {
  // Runs on every upsert, so the statement has to accept a provider that is already there.
  auto provider = statements_->execute(kInsertProvider, {SQLiteValue::text(session.provider),
                                                         SQLiteValue::text(session.providerDisplayName())});
  if (!provider.ok()) return provider;
  // The values follow the column list, with the session id before the provider, the reverse of the
  // lookups. On an existing row an empty optional overwrites the stored value instead of keeping
  // it.
  return statements_->execute(
      kUpsertSession,
      {SQLiteValue::text(session.sessionID), SQLiteValue::text(session.provider),
       SQLiteValue::optionalText(session.parentSessionID), SQLiteValue::optionalText(session.projectName),
       SQLiteValue::text(session.title), SQLiteValue::text(rawValue(session.state)), SQLiteValue::text(source),
       SQLiteValue::integer(session.firstSeenAt.millis), SQLiteValue::integer(session.lastActivityAt.millis),
       SQLiteValue::integer(session.revision), flag(session.isHidden), flag(session.isPinned),
       SQLiteValue::optionalText(session.modelName), SQLiteValue::optionalText(session.lastToolName),
       SQLiteValue::optionalText(session.errorCode), SQLiteValue::optionalText(session.agentType)});
}

// The task's id is derived from the session alone, so a session has one task row, which later
// events update.
Result<void, StoreError> SQLiteStore::updateTask(const NormalizedEvent& event, const AgentSession& session) {
  // An event that leaves the session in a terminal state sets the end to its own time, even if an
  // end was stored before.
  const SQLiteValue endedAt = SessionReducer::isTerminal(session.state)
                                  ? SQLiteValue::integer(event.occurredAt.millis)
                                  : SQLiteValue::null();
  return statements_->execute(
      kUpsertTask, {SQLiteValue::text(session.id()), SQLiteValue::text(session.sessionID),
                    SQLiteValue::text(session.provider), SQLiteValue::text(rawValue(session.state)),
                    SQLiteValue::optionalText(session.lastToolName), SQLiteValue::optionalText(session.modelName),
                    SQLiteValue::integer(session.firstSeenAt.millis), endedAt,
                    SQLiteValue::integer(session.lastActivityAt.millis), SQLiteValue::integer(session.revision)});
}

Result<void, StoreError> SQLiteStore::updateWorkIntervals(const NormalizedEvent& event, const AgentSession& session) {
  // Any state but working ends the interval, waiting included. Working at 1000 and waiting at 5000
  // gives the interval 1000 to 5000; a completion at 9000 then finds nothing open.
  if (session.state != AgentSessionState::Working) {
    return statements_->execute(kCloseInterval, {SQLiteValue::integer(event.occurredAt.millis),
                                                 SQLiteValue::text(session.provider),
                                                 SQLiteValue::text(session.sessionID)});
  }
  // At most one open interval per session.
  auto open = statements_->bound(kSelectOpenInterval,
                                 {SQLiteValue::text(session.provider), SQLiteValue::text(session.sessionID)});
  // A failed lookup must not pass for "none open", or a second interval would be started beside
  // the first.
  if (!open.ok()) return Err(open.error());
  auto stepped = (*open)->step();
  if (!stepped.ok()) return Err(stepped.error());
  // The session was already working: the open interval keeps its start and its source event.
  if (*stepped == SQLiteStatement::Step::Row) return {};
  return statements_->execute(kOpenInterval, {SQLiteValue::text(session.provider), SQLiteValue::text(session.sessionID),
                                              SQLiteValue::integer(event.occurredAt.millis),
                                              SQLiteValue::text(event.eventID)});
}

}  // namespace velmoran::ledger
