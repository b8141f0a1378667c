// Reconciliation and stale inference: rewriting stored sessions from their
// own events, and closing working sessions that went quiet.
#include "ledger/session_reducer.h"
#include "ledger/sqlite_store.h"
#include "ledger/sqlite_store_rows.h"

namespace velmoran::ledger {

namespace {

// Open-looking sessions: working, waiting for a plan, or failed by a tool
// report that later events of the same session may have overtaken.
constexpr const char* kReconcileCandidates =
    "(state IN ('working','waiting_plan') OR (state = 'failed' AND error_code IN "
    "('tool_reported_error','tool_exit_nonzero','tool_interrupted')))";
// Narrower than the reconcile condition: a session waiting for a plan is not closed for being
// quiet.
constexpr const char* kStaleCandidates = "state = 'working'";

constexpr const char* kSelectSource = "SELECT source FROM sessions WHERE provider_id = ? AND id = ?";
// An aggregate without GROUP BY yields one row even when no event matches, with NULL as its value;
// latestEventTime therefore has to test for NULL as well as for a missing row.
constexpr const char* kLatestEventTime =
    "SELECT MAX(occurred_at) FROM task_events WHERE provider_id = ? AND session_id = ?";
// Replay depends on order. Events with the same occurred_at are ordered by arrival and then by id,
// so repeated replays of the same rows see the same sequence.
constexpr const char* kSelectTaskEvents =
    "SELECT occurred_at, payload_json FROM task_events WHERE provider_id = ? AND session_id = ? "
    "ORDER BY occurred_at, received_at, event_id";

// hidden and pinned are the user's; they are never rewritten here.
constexpr const char* kUpdateReconciledSession =
    "UPDATE sessions SET parent_session_id = ?, project_name = ?, title = ?, state = ?, source = ?, "
    "first_seen_at = ?, last_seen_at = ?, revision = ?, model_name = ?, last_tool_name = ?, error_code = ?, "
    "agent_type = ? WHERE provider_id = ? AND id = ?";
// An interval that starts after the end time ends at its own start.
constexpr const char* kCloseOpenInterval =
    "UPDATE work_intervals SET end_at = MAX(start_at, ?) WHERE provider_id = ? AND session_id = ? AND end_at IS NULL";
// Every listed column is overwritten, so a null ended_at reopens a task that carried an end time.
constexpr const char* kUpdateTaskFromSession =
    "UPDATE tasks SET state = ?, tool_name = ?, model_name = ?, ended_at = ?, last_activity_at = ?, revision = ? "
    "WHERE provider_id = ? AND session_id = ?";

// Decides whether a replay is worth a new revision. Title, first-seen time and revision are not
// compared, because the caller copies them from the stored row beforehand and they could not
// differ.
bool differsInReplayedFields(const AgentSession& a, const AgentSession& b) {
  return a.parentSessionID != b.parentSessionID || a.projectName != b.projectName || a.state != b.state ||
         a.modelName != b.modelName || a.lastToolName != b.lastToolName || a.errorCode != b.errorCode ||
         a.lastActivityAt != b.lastActivityAt;
}

}  // namespace

// The condition is pasted into the SQL text, not bound, so pass only constants such as the two
// above. It follows an AND, so a condition containing OR needs its own outer parentheses, or the
// provider filter would no longer apply to all of it.
Result<std::vector<AgentSession>, StoreError> SQLiteStore::readSessionsWhere(std::string_view condition) {
  const std::string sql = std::string("SELECT ") + kSessionColumns + " FROM sessions WHERE provider_id IN " +
                          supportedProvidersSql() + " AND " + std::string(condition);
  auto stmt = statements_->get(sql);
  if (!stmt.ok()) return Err(stmt.error());
  return collectSessionRows(**stmt);
}

Result<std::optional<std::string>, StoreError> SQLiteStore::sessionSource(std::string_view provider,
                                                                          std::string_view sessionID) {
  if (auto open = requireDatabase(); !open.ok()) return Err(open.error());
  return statements_->firstText(kSelectSource, {SQLiteValue::text(provider), SQLiteValue::text(sessionID)});
}

Result<std::optional<Instant>, StoreError> SQLiteStore::latestEventTime(std::string_view provider,
                                                                        std::string_view sessionID) {
  auto stmt = statements_->bound(kLatestEventTime, {SQLiteValue::text(provider), SQLiteValue::text(sessionID)});
  if (!stmt.ok()) return Err(stmt.error());
  auto stepped = (*stmt)->step();
  if (!stepped.ok()) return Err(stepped.error());
  // No events gives an empty result, not an error; the stale check then falls back to the
  // session's first-seen time.
  if (*stepped != SQLiteStatement::Step::Row || (*stmt)->isNull(0)) return std::optional<Instant>();
  return std::optional<Instant>(Instant::fromMillis((*stmt)->integer(0)));
}

Result<std::vector<NormalizedEvent>, StoreError> SQLiteStore::taskEvents(std::string_view provider,
                                                                         std::string_view sessionID) {
  auto stmt = statements_->bound(kSelectTaskEvents, {SQLiteValue::text(provider), SQLiteValue::text(sessionID)});
  if (!stmt.ok()) return Err(stmt.error());
  std::vector<NormalizedEvent> events;
  while (true) {
    auto stepped = (*stmt)->step();
    if (!stepped.ok()) return Err(stepped.error());
    if (*stepped == SQLiteStatement::Step::Done) break;
    const SQLiteStatement& row = **stmt;
    if (row.isNull(1)) continue;
    // A row this build cannot read is left out; the replay uses the others.
    auto decoded = NormalizedEvent::decode(row.text(1));
    if (!decoded.ok()) continue;
    NormalizedEvent event = std::move(decoded).value();
    // The column's time replaces the one in the decoded payload, so the times used in the replay
    // agree with the order in which the rows were read.
    event.occurredAt = Instant::fromMillis(row.integer(0));
    events.push_back(std::move(event));
  }
  return events;
}

// The source is passed separately so that each caller decides: reconciling keeps the stored one,
// stale inference writes "stale". The revision is written as given, so the caller must already
// have raised it.
Result<void, StoreError> SQLiteStore::updateReconciledSession(const AgentSession& session, std::string_view source) {
  return statements_->execute(
      kUpdateReconciledSession,
      {SQLiteValue::optionalText(session.parentSessionID), SQLiteValue::optionalText(session.projectName),
       SQLiteValue::text(session.title), SQLiteValue::text(rawValue(session.state)), SQLiteValue::text(source),
       SQLiteValue::integer(session.firstSeenAt.millis), SQLiteValue::integer(session.lastActivityAt.millis),
       SQLiteValue::integer(session.revision), SQLiteValue::optionalText(session.modelName),
       SQLiteValue::optionalText(session.lastToolName), SQLiteValue::optionalText(session.errorCode),
       SQLiteValue::optionalText(session.agentType), SQLiteValue::text(session.provider),
       SQLiteValue::text(session.sessionID)});
}

// Only intervals without an end are touched, so a repeated call keeps the end times set earlier,
// and a session with nothing open is not an error.
Result<void, StoreError> SQLiteStore::closeOpenWorkInterval(std::string_view provider, std::string_view sessionID,
                                                            Instant endAt) {
  return statements_->execute(kCloseOpenInterval, {SQLiteValue::integer(endAt.millis), SQLiteValue::text(provider),
                                                   SQLiteValue::text(sessionID)});
}

// An empty endAt is written as null and marks the task as not ended; it does not mean "leave the
// old value".
Result<void, StoreError> SQLiteStore::updateTaskFromReconciledSession(const AgentSession& session,
                                                                      std::optional<Instant> endAt) {
  return statements_->execute(
      kUpdateTaskFromSession,
      {SQLiteValue::text(rawValue(session.state)), SQLiteValue::optionalText(session.lastToolName),
       SQLiteValue::optionalText(session.modelName), endAt ? SQLiteValue::integer(endAt->millis) : SQLiteValue::null(),
       SQLiteValue::integer(session.lastActivityAt.millis), SQLiteValue::integer(session.revision),
       SQLiteValue::text(session.provider), SQLiteValue::text(session.sessionID)});
}

// Replays each candidate's stored events through the reducer and writes back the result where it
// differs. Returns only the sessions whose rows were rewritten, although tasks and intervals of
// the other replayed candidates may be updated too.
Result<std::vector<AgentSession>, StoreError> SQLiteStore::reconcilePersistedSessionStates() {
  if (auto writable = requireWritable(); !writable.ok()) return Err(writable.error());
  auto candidates = readSessionsWhere(kReconcileCandidates);
  if (!candidates.ok()) return Err(candidates.error());
  std::vector<AgentSession> rewritten;
  // With nothing to do, no transaction is opened and the snapshot is not marked dirty.
  if (candidates->empty()) return rewritten;

  auto transaction = SQLiteTransaction::begin(*statements_);
  if (!transaction.ok()) return Err(transaction.error());
  for (const AgentSession& stored : *candidates) {
    auto events = taskEvents(stored.provider, stored.sessionID);
    if (!events.ok()) return Err(events.error());
    // A session without readable events keeps its stored state, as there is nothing to derive a
    // new one from. The check also guarantees that the loop below runs at least once, so the
    // replayed session holds a value when it is dereferenced.
    if (events->empty()) continue;

    std::optional<AgentSession> replayed;
    std::optional<Instant> lastStateChange;
    for (const NormalizedEvent& event : *events) {
      AgentSession next = SessionReducer::reduce(event, replayed);
      // Keeps the time at which the final state was entered, not the time of the last event. With
      // Working at 100 and 200, then Closed at 300 and 400, the result is 300. The first event
      // always sets it.
      if (!replayed || next.state != replayed->state) lastStateChange = event.occurredAt;
      replayed = std::move(next);
    }

    // The replay owns the state; what the user or a catalog set stays.
    AgentSession reconciled = std::move(*replayed);
    reconciled.title = stored.title;
    reconciled.firstSeenAt = stored.firstSeenAt;
    reconciled.isHidden = stored.isHidden;
    reconciled.isPinned = stored.isPinned;
    reconciled.isIgnored = stored.isIgnored;
    // A stored project name wins; the replayed one only fills a gap. This comes before the
    // comparison, so a stored name that differs from the replay does not cause a rewrite.
    if (stored.projectName) reconciled.projectName = stored.projectName;
    // The replay counts its own events; the stored revision is the one that
    // readers compare, so it only ever moves on from there.
    reconciled.revision = stored.revision;

    // Unchanged sessions keep their revision, so readers that compare revisions see no false
    // change. A changed session moves up by exactly one, for example from 7 to 8, however many
    // events were replayed.
    if (differsInReplayedFields(reconciled, stored)) {
      reconciled.revision = stored.revision + 1;
      auto source = sessionSource(stored.provider, stored.sessionID);
      if (!source.ok()) return Err(source.error());
      auto updated = updateReconciledSession(reconciled, source->value_or("hook"));
      if (!updated.ok()) return Err(updated.error());
      rewritten.push_back(reconciled);
    }
    // Done even when the session row did not differ, which also closes an interval left open under
    // a session that is no longer working. The end is the moment the state was entered, so later
    // events do not lengthen the work time.
    if (reconciled.state != AgentSessionState::Working && lastStateChange) {
      if (auto closed = closeOpenWorkInterval(stored.provider, stored.sessionID, *lastStateChange); !closed.ok()) {
        return Err(closed.error());
      }
    }
    // A state such as waiting for a plan ends the work interval but not the task, so an end time
    // is passed only for terminal states.
    const std::optional<Instant> endAt =
        SessionReducer::isTerminal(reconciled.state) ? lastStateChange : std::optional<Instant>();
    if (auto task = updateTaskFromReconciledSession(reconciled, endAt); !task.ok()) return Err(task.error());
  }
  if (auto committed = transaction->commit(); !committed.ok()) return Err(committed.error());
  // Marked after the commit, and even when no session was rewritten, because task and interval
  // rows may have changed.
  markSessionSnapshotDirty();
  return rewritten;
}

// Closes working sessions whose latest event is older than the threshold. An absent filter means
// no restriction, whereas a present but empty set matches nothing.
Result<std::vector<AgentSession>, StoreError> SQLiteStore::inferStaleNoActivitySessions(
    Instant now, double thresholdSeconds, const std::optional<std::set<std::string>>& providers,
    const std::optional<std::set<std::string>>& onlySessionIDs, const std::optional<std::string>& requiredSource) {
  if (auto writable = requireWritable(); !writable.ok()) return Err(writable.error());
  std::vector<AgentSession> closed;
  // `now` is an Instant, so it is storable; a NaN threshold fails this test too.
  if (!(thresholdSeconds > 0) || (onlySessionIDs && onlySessionIDs->empty())) return closed;

  auto all = readSessionsWhere(kStaleCandidates);
  if (!all.ok()) return Err(all.error());
  std::vector<AgentSession> candidates;
  for (AgentSession& session : *all) {
    if (providers && providers->count(session.provider) == 0) continue;
    if (onlySessionIDs && onlySessionIDs->count(session.sessionID) == 0) continue;
    candidates.push_back(std::move(session));
  }
  if (candidates.empty()) return closed;

  // The comparison below is strict. With now at 1,000,000 ms and a threshold of 600 seconds the
  // cutoff is 400,000 ms: a session last active at 399,999 is closed, one at exactly 400,000 is
  // left alone.
  const Instant cutoff = now.plusSeconds(-thresholdSeconds);
  auto transaction = SQLiteTransaction::begin(*statements_);
  if (!transaction.ok()) return Err(transaction.error());
  for (const AgentSession& session : candidates) {
    if (requiredSource) {
      auto source = sessionSource(session.provider, session.sessionID);
      if (!source.ok()) return Err(source.error());
      // A session without a stored source compares unequal to the required one and is skipped.
      if (*source != requiredSource) continue;
    }
    // Activity is read from the event rows, not from the session's own last-activity field. A
    // session without events is judged by when it was first seen.
    auto latest = latestEventTime(session.provider, session.sessionID);
    if (!latest.ok()) return Err(latest.error());
    const Instant lastActivity = latest->value_or(session.firstSeenAt);
    if (!(lastActivity < cutoff) || session.isStaleNoActivity()) continue;

    AgentSession stale = session;
    stale.state = AgentSessionState::Closed;
    stale.errorCode = std::string(SessionStateMarker::kStaleNoActivityErrorCode);
    // The session, its open interval and its task all end at the last real activity, not at now,
    // so the quiet time before detection is not counted as work.
    stale.lastActivityAt = lastActivity;
    stale.revision = session.revision + 1;
    // Replaces the stored source with "stale". A later call that requires another source therefore
    // no longer matches this session.
    if (auto updated = updateReconciledSession(stale, "stale"); !updated.ok()) return Err(updated.error());
    if (auto interval = closeOpenWorkInterval(stale.provider, stale.sessionID, lastActivity); !interval.ok()) {
      return Err(interval.error());
    }
    if (auto task = updateTaskFromReconciledSession(stale, lastActivity); !task.ok()) return Err(task.error());
    closed.push_back(std::move(stale));
  }
  // All closures are committed together, and an earlier error returns before this point, so the
  // caller gets the list only when the changes in it have been stored.
  if (auto committed = transaction->commit(); !committed.ok()) return Err(committed.error());
  markSessionSnapshotDirty();
  return closed;
}

}  // namespace velmoran::ledger
