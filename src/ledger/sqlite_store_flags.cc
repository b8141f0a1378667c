// The user's per-session flags, the work-interval queries and the stored
// quota windows.
#include <sqlite3.h>

#include <cmath>
#include <optional>
#include <string>

#include "ledger/agent_event_validator.h"
#include "ledger/sqlite_store.h"
#include "ledger/sqlite_store_rows.h"
#include "ledger/work_interval_reader.h"

namespace velmoran::ledger {

namespace {

// Reported by the two work-interval queries when no database is open. latestUsageSnapshots returns
// an empty list in that case instead.
constexpr const char* kWorkLedgerUnavailable = "工作账本不可用";

// Both flag statements take flag, provider and session in this order, which lets setSessionFlag
// bind either one the same way.
constexpr const char* kSetHidden = "UPDATE sessions SET hidden = ? WHERE provider_id = ? AND id = ?";
constexpr const char* kSetPinned = "UPDATE sessions SET pinned = ? WHERE provider_id = ? AND id = ?";
// Only the key conflict is ignored (the first ignore time stays); the
// foreign key still refuses a session the ledger does not hold.
constexpr const char* kIgnore =
    "INSERT INTO ignored_sessions (provider_id, session_id, ignored_at) VALUES (?, ?, ?) "
    "ON CONFLICT(provider_id, session_id) DO NOTHING";
constexpr const char* kUnignore = "DELETE FROM ignored_sessions WHERE provider_id = ? AND session_id = ?";

// The latest interval is the one with the highest id, not the one with the latest start_at.
constexpr const char* kLatestInterval =
    "SELECT start_at, end_at FROM work_intervals WHERE provider_id = ? AND session_id = ? ORDER BY id DESC LIMIT 1";


// A window is identified by provider and name alone, so a snapshot from one source replaces that
// window's snapshot from another.
constexpr const char* kDeleteUsageWindow = "DELETE FROM usage_snapshots WHERE provider_id = ? AND window_name = ?";
constexpr const char* kInsertUsage =
    "INSERT INTO usage_snapshots (id, provider_id, source, window_name, remaining_value, used_value, reset_at, "
    "observed_at, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The newest time is looked up per window: with one window observed at 100 and another at 200,
// both are returned. Rows of one window that tie on the newest time would all come back. The
// repeated ?1 lets one bound provider serve both queries.
constexpr const char* kLatestUsage =
    "SELECT source, window_name, remaining_value, used_value, reset_at, observed_at, status FROM usage_snapshots u "
    "WHERE provider_id = ?1 AND observed_at = (SELECT MAX(v.observed_at) FROM usage_snapshots v "
    "WHERE v.provider_id = ?1 AND v.window_name = u.window_name) ORDER BY window_name";

constexpr std::size_t kMaxUsageLabelBytes = 80;
constexpr std::size_t kMaxUsageStatusBytes = 32;

}  // namespace

// The statement passed in must take flag, provider and session in that order. A session that does
// not exist matches no row and still counts as success.
Result<void, StoreError> SQLiteStore::setSessionFlag(const char* sql, bool value, std::string_view provider,
                                                     std::string_view sessionID) {
  if (auto writable = requireWritable(); !writable.ok()) return writable;
  auto updated = statements_->execute(
      sql, {SQLiteValue::integer(value ? 1 : 0), SQLiteValue::text(provider), SQLiteValue::text(sessionID)});
  if (!updated.ok()) return updated;
  markSessionSnapshotDirty();
  return {};
}

Result<void, StoreError> SQLiteStore::setHidden(bool hidden, std::string_view provider, std::string_view sessionID) {
  return setSessionFlag(kSetHidden, hidden, provider, sessionID);
}

Result<void, StoreError> SQLiteStore::setPinned(bool pinned, std::string_view provider, std::string_view sessionID) {
  return setSessionFlag(kSetPinned, pinned, provider, sessionID);
}

// Ignoring is kept as a row in its own table, not as a column of the session. Ignored at 1000 and
// again at 2000, a session keeps 1000; removing the row and ignoring at 3000 stores 3000. Removing
// a row that is not there succeeds.
Result<void, StoreError> SQLiteStore::setIgnored(bool ignored, std::string_view provider,
                                                 std::string_view sessionID) {
  if (auto writable = requireWritable(); !writable.ok()) return writable;
  auto changed = ignored ? statements_->execute(kIgnore, {SQLiteValue::text(provider), SQLiteValue::text(sessionID),
                                                          SQLiteValue::integer(nowMillis())})
                         : statements_->execute(kUnignore, {SQLiteValue::text(provider), SQLiteValue::text(sessionID)});
  if (!changed.ok()) return changed;
  markSessionSnapshotDirty();
  return {};
}

Result<std::optional<WorkIntervalTiming>, StoreError> SQLiteStore::latestWorkInterval(const AgentSession& session) {
  if (db_ == nullptr) return Err(StoreError::query(kWorkLedgerUnavailable));
  auto stmt = statements_->bound(kLatestInterval,
                                 {SQLiteValue::text(session.provider), SQLiteValue::text(session.sessionID)});
  if (!stmt.ok()) return Err(stmt.error());
  auto stepped = (*stmt)->step();
  if (!stepped.ok()) return Err(stepped.error());
  // A session without intervals is a normal answer, an empty optional, and not an error.
  if (*stepped != SQLiteStatement::Step::Row) return std::optional<WorkIntervalTiming>();
  WorkIntervalTiming timing;
  timing.start = Instant::fromMillis((*stmt)->integer(0));
  // A null end_at leaves the end unset, so callers must handle an interval that has a start only.
  if (!(*stmt)->isNull(1)) timing.end = Instant::fromMillis((*stmt)->integer(1));
  return std::optional<WorkIntervalTiming>(timing);
}

Result<std::vector<WorkIntervalRecord>, StoreError> SQLiteStore::workIntervals(Instant from, Instant to) {
  if (db_ == nullptr) return Err(StoreError::query(kWorkLedgerUnavailable));
  // Only this connection writes the file, from this same executor, so
  // nothing changes between the query's reads.
  return WorkIntervalReader::query(*statements_, from, to);
}

// Replaces the stored snapshot of one provider's window. Arguments are checked before the store
// is, so a bad value is reported as an invalid snapshot even when the store cannot be written.
Result<void, StoreError> SQLiteStore::saveUsageSnapshot(std::string_view provider, std::string_view source,
                                                        std::string_view windowName, double remainingValue,
                                                        std::optional<Instant> resetAt, Instant observedAt,
                                                        std::string_view status) {
  // Instants are integer milliseconds already, so both times are storable.
  const bool valid = AgentEventValidator::isSupportedProvider(provider) &&
                     isSafeLabel(source, kMaxUsageLabelBytes) && isSafeLabel(windowName, kMaxUsageLabelBytes) &&
                     std::isfinite(remainingValue) && remainingValue >= 0 && remainingValue <= 100 &&
                     isSafeLabel(status, kMaxUsageStatusBytes);
  // The remaining value is a percentage with both bounds allowed: 0 and 100 pass, while NaN,
  // infinities and 100.5 are refused.
  if (!valid) return Err(StoreError::invalidUsageSnapshot());
  if (auto writable = requireWritable(); !writable.ok()) return writable;

  auto transaction = SQLiteTransaction::begin(*statements_);
  if (!transaction.ok()) return Err(transaction.error());
  // Delete and insert are seen together: a reader never finds the window empty.
  if (auto deleted = statements_->execute(kDeleteUsageWindow, {SQLiteValue::text(provider),
                                                               SQLiteValue::text(windowName)});
      !deleted.ok()) {
    // Returning before the commit keeps the removal from being committed without its replacement.
    return deleted;
  }
  const std::string id = randomUuid();
  // The used value is derived, not passed in: 37.5 remaining is stored with 62.5 used, so the two
  // add up to 100. A missing reset time is stored as null.
  auto inserted = statements_->execute(
      kInsertUsage, {SQLiteValue::text(id), SQLiteValue::text(provider), SQLiteValue::text(source),
                     SQLiteValue::text(windowName), SQLiteValue::real(remainingValue),
                     SQLiteValue::real(100 - remainingValue),
                     resetAt ? SQLiteValue::integer(resetAt->millis) : SQLiteValue::null(),
                     SQLiteValue::integer(observedAt.millis), SQLiteValue::text(status)});
  if (!inserted.ok()) return inserted;
  // Only usage_snapshots changed, so the session snapshot is not marked dirty here.
  return transaction->commit();
}

// Without a database the list is empty whatever the provider; with one, an unsupported provider is
// an error. Records come back ordered by window name.
Result<std::vector<UsageSnapshotRecord>, StoreError> SQLiteStore::latestUsageSnapshots(std::string_view provider) {
  std::vector<UsageSnapshotRecord> records;
  if (db_ == nullptr) return records;
  if (!AgentEventValidator::isSupportedProvider(provider)) return Err(StoreError::invalidUsageSnapshot());
  auto stmt = statements_->bound(kLatestUsage, {SQLiteValue::text(provider)});
  if (!stmt.ok()) return Err(stmt.error());
  while (true) {
    auto stepped = (*stmt)->step();
    if (!stepped.ok()) return Err(stepped.error());
    if (*stepped == SQLiteStatement::Step::Done) break;
    // The column numbers below follow the select list of kLatestUsage, from 0 for source to 6 for
    // status, and must change along with it.
    const SQLiteStatement& row = **stmt;
    UsageSnapshotRecord record;
    record.provider = std::string(provider);
    record.source = row.text(0);
    record.windowName = row.text(1);
    record.remainingValue = row.real(2);
    record.usedValue = row.real(3);
    if (!row.isNull(4)) record.resetAt = Instant::fromMillis(row.integer(4));
    record.observedAt = Instant::fromMillis(row.integer(5));
    // A null status is read as "unknown", so the record's status always holds a text.
    record.status = row.isNull(6) ? std::string("unknown") : row.text(6);
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace velmoran::ledger
