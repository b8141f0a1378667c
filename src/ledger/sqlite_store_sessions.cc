// The session list, the session rows and the debounced snapshot writer.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ledger/session_snapshot_file.h"
#include "ledger/sqlite_store.h"
#include "ledger/sqlite_store_rows.h"
#include "platform/private_files.h"

namespace velmoran::ledger {

namespace {

const std::string& selectAllSessions() {
  static const std::string sql = std::string("SELECT ") + kSessionColumns + " FROM sessions WHERE provider_id IN " +
                                 supportedProvidersSql() + " ORDER BY pinned DESC, last_seen_at DESC";
  return sql;
}
// The same list cut in SQL: SQLite keeps only the first rows while it sorts
// and builds no more than those, in the order of the whole list.
const std::string& selectRecentSessions() {
  static const std::string sql = selectAllSessions() + " LIMIT ?";
  return sql;
}

// Errors after which the file cannot be trusted for writing any more.
bool makesLedgerReadOnly(int primaryCode) {
  return primaryCode == SQLITE_READONLY || primaryCode == SQLITE_IOERR || primaryCode == SQLITE_CORRUPT ||
         primaryCode == SQLITE_CANTOPEN || primaryCode == SQLITE_NOTADB;
}

}  // namespace

Result<std::vector<AgentSession>, StoreError> SQLiteStore::readSessionRows(std::optional<std::size_t> limit) {
  auto stmt = limit ? statements_->bound(selectRecentSessions(),
                                         {SQLiteValue::integer(static_cast<std::int64_t>(
                                             std::min<std::size_t>(*limit, std::numeric_limits<std::int64_t>::max())))})
                    : statements_->get(selectAllSessions());
  if (!stmt.ok()) return Err(stmt.error());
  return collectSessionRows(**stmt);
}

Result<std::vector<AgentSession>, StoreError> SQLiteStore::sessions() { return listSessions(std::nullopt); }

Result<std::vector<AgentSession>, StoreError> SQLiteStore::recentSessions(std::size_t limit) {
  return listSessions(limit);
}

Result<std::vector<AgentSession>, StoreError> SQLiteStore::listSessions(std::optional<std::size_t> limit) {
  // The held list stands in for the file; cut like the file's answer.
  auto held = [&] {
    std::vector<AgentSession> list = snapshotSessions_;
    if (limit && list.size() > *limit) list.resize(*limit);
    return list;
  };
  if (db_ == nullptr) return held();
  auto rows = readSessionRows(limit);
  if (rows.ok()) {
    // Only a whole list replaces the held one: a cut one would lose the rest.
    if (!limit) {
      snapshotSessions_ = SessionSnapshotFile::eligibleSessions(*rows);
      hasSnapshot_ = true;
    }
    return rows;
  }
  const StoreError& error = rows.error();
  if (error.code == StoreError::Code::Sqlite) {
    const int primary = error.primarySqliteCode();
    if (makesLedgerReadOnly(primary)) {
      isReadOnly_ = true;
      if (error.isCorruption()) damaged_ = true;
      if (hasSnapshot_) return held();
    } else if ((primary == SQLITE_BUSY || primary == SQLITE_LOCKED) && hasSnapshot_) {
      return held();
    }
  }
  return rows;
}

void SQLiteStore::markSessionSnapshotDirty() {
  snapshotNeedsRefresh_ = true;
  // A pending write carries this change too.
  if (snapshotTimer_ || options_.timer == nullptr) return;
  const std::uint64_t generation = ++snapshotGeneration_;
  std::weak_ptr<char> alive = alive_;
  auto onLedger = options_.runOnLedger;
  SQLiteStore* self = this;
  snapshotTimer_ = options_.timer->schedule(snapshotDelay_, [alive, onLedger, self, generation] {
    auto write = [alive, self, generation] {
      // Runs on the ledger executor, where the store is also destroyed, so
      // the check and the call cannot race the store's end.
      if (alive.expired()) return;
      self->onSnapshotTimer(generation);
    };
    if (onLedger) {
      onLedger(std::move(write));
    } else {
      write();
    }
  });
}

void SQLiteStore::onSnapshotTimer(std::uint64_t generation) {
  // A flush that ran in between retired this timer.
  if (!snapshotTimer_ || generation != snapshotGeneration_) return;
  snapshotTimer_.reset();
  // Dropped on purpose: the failure stays in snapshotWriteError_, which the
  // status notice reports, and the change stays marked for the next write.
  (void)flushSnapshot();
}

void SQLiteStore::cancelSnapshotTimer() {
  if (!snapshotTimer_) return;
  if (options_.timer != nullptr) options_.timer->cancel(*snapshotTimer_);
  snapshotTimer_.reset();
  ++snapshotGeneration_;
}

Result<void, StoreError> SQLiteStore::flushSnapshot() {
  cancelSnapshotTimer();
  if (!snapshotNeedsRefresh_) return {};
  if (db_ == nullptr || isReadOnly_) {
    snapshotNeedsRefresh_ = false;
    return {};
  }
  auto rows = readSessionRows();
  Result<void, StoreError> written = rows.ok() ? Result<void, StoreError>() : Err(rows.error());
  if (rows.ok()) {
    snapshotSessions_ = SessionSnapshotFile::eligibleSessions(*rows);
    hasSnapshot_ = true;
    written = writeSessionSnapshot(snapshotSessions_);
  }
  if (!written.ok()) {
    snapshotWriteError_ = "本地会话快照刷新失败：" + written.error().description();
    return written;
  }
  snapshotNeedsRefresh_ = false;
  return {};
}

Result<void, StoreError> SQLiteStore::writeSessionSnapshot(const std::vector<AgentSession>& sessions) {
  // A temp file created 0600 with O_EXCL|O_NOFOLLOW, fsynced and renamed:
  // readers never see half a snapshot, and it is never readable by others.
  auto written = PrivateFiles::writeAtomically(snapshotPath_, SessionSnapshotFile::encode(sessions));
  if (!written.ok()) return Err(StoreError::file(written.error().description(), written.error().detail));
  ++snapshotWriteCount_;
  hasSnapshot_ = true;
  snapshotWriteError_.reset();
  return {};
}

}  // namespace velmoran::ledger
