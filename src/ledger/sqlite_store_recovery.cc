// Recovering writes: reopening a read-only ledger for writing, and putting a
// fresh ledger in the place of a damaged one.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "ledger/sqlite_store.h"
#include "platform/app_paths.h"
#include "platform/clock.h"

namespace velmoran::ledger {

namespace {

// The tables in creation order, so that a row's foreign keys find their
// rows carried before it.
constexpr const char* kCarriedTables[] = {
    "providers", "sessions", "ignored_sessions", "tasks", "task_events", "interaction_requests",
    "interaction_attempts", "work_intervals", "usage_snapshots", "settings", "notification_receipts"};

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// "<path>.damaged-20260102T030405Z", with "-2", "-3" ... when taken.
std::string damagedCopyPath(const std::string& path, Instant now) {
  const std::time_t seconds = static_cast<std::time_t>(now.millis / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path + ".damaged-" + stamp;
  std::string candidate = base;
  for (int n = 2; exists(candidate) || exists(candidate + "-wal"); ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

std::string fileNameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Inserts the current row of `from` (its columns after the first, the
// rowid) with `insert`; true when a row was written.
bool insertRow(sqlite3_stmt* from, sqlite3_stmt* insert) {
  const int columns = sqlite3_column_count(from);
  for (int i = 1; i < columns; ++i) sqlite3_bind_value(insert, i, sqlite3_column_value(from, i));
  const bool written = sqlite3_step(insert) == SQLITE_DONE && sqlite3_changes(sqlite3_db_handle(insert)) > 0;
  sqlite3_reset(insert);
  sqlite3_clear_bindings(insert);
  return written;
}

// Copies the rows of `table` that `from` can read into the same table of
// `to`. A damaged page ends a walk in rowid order; the rows beyond it are
// reached walking back from the other end. A row the fresh ledger refuses
// (its foreign key lost with a damaged page) is left out. The rows written.
std::int64_t copyReadableRows(sqlite3* from, sqlite3* to, const char* table) {
  const std::string select = std::string("SELECT rowid, * FROM ") + table;
  sqlite3_stmt* forward = nullptr;
  if (sqlite3_prepare_v2(from, (select + " ORDER BY rowid").c_str(), -1, &forward, nullptr) != SQLITE_OK) {
    // A table the damaged file never had (an older schema) or cannot name.
    sqlite3_finalize(forward);
    return 0;
  }
  const int columns = sqlite3_column_count(forward) - 1;
  std::string sql = std::string("INSERT OR IGNORE INTO ") + table + " VALUES (";
  for (int i = 0; i < columns; ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  sqlite3_stmt* insert = nullptr;
  std::int64_t written = 0;
  if (sqlite3_prepare_v2(to, sql.c_str(), -1, &insert, nullptr) == SQLITE_OK) {
    std::optional<sqlite3_int64> last;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(forward)) == SQLITE_ROW) {
      last = sqlite3_column_int64(forward, 0);
      written += insertRow(forward, insert) ? 1 : 0;
    }
    if (rc != SQLITE_DONE) {
      sqlite3_stmt* backward = nullptr;
      const std::string after = last ? " WHERE rowid > " + std::to_string(*last) : std::string();
      if (sqlite3_prepare_v2(from, (select + after + " ORDER BY rowid DESC").c_str(), -1, &backward, nullptr) ==
          SQLITE_OK) {
        while (sqlite3_step(backward) == SQLITE_ROW) written += insertRow(backward, insert) ? 1 : 0;
      }
      sqlite3_finalize(backward);
    }
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(forward);
  return written;
}

}  // namespace

Result<void, StoreError> SQLiteStore::reopenForWriting() {
  if (db_ != nullptr && !isReadOnly_) return {};
  if (permanentlyReadOnly_ || damaged_ || !fileModeAllowsWriting()) return Err(StoreError::readOnly());
  // Nothing is written to a folder that cannot be made private.
  if (::chmod(AppPaths::parentOf(databasePath_).c_str(), 0700) != 0) return Err(StoreError::readOnly());
  auto connection = openWritableConnection();
  if (!connection.ok()) {
    if (connection.error().isCorruption()) damaged_ = true;
    if (connection.error().code == StoreError::Code::UnsupportedSchema) permanentlyReadOnly_ = true;
    return Err(connection.error());
  }
  adoptConnection(std::move(connection).value());
  isReadOnly_ = false;
  return {};
}

Result<void, StoreError> SQLiteStore::replaceDamagedFile() {
  cancelSnapshotTimer();
  closeConnection();
  isReadOnly_ = true;
  damaged_ = true;
  const std::string kept = damagedCopyPath(databasePath_, clock_->now());
  // The main file first: once it is aside, nothing opens the damaged one as
  // the ledger again. Its -wal holds committed pages, so it goes with it.
  if (::rename(databasePath_.c_str(), kept.c_str()) != 0) {
    const int err = errno;
    (void)fallBackToReadOnly();  // serves what it can; the status says the file is damaged
    return Err(StoreError::file(std::strerror(err), "rename " + databasePath_ + ": " + std::strerror(err)));
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    // A missing companion file is the usual case after a clean close.
    (void)::rename((databasePath_ + suffix).c_str(), (kept + suffix).c_str());
  }
  if (auto opened = openReadWrite(); !opened.ok()) {
    closeConnection();
    (void)fallBackToReadOnly();
    return opened;
  }
  damaged_ = false;
  auto carried = carryOverReadableRows(kept);
  damagedCopy_ = DamagedCopy{fileNameOf(kept), carried.ok() ? carried->first : 0, carried.ok() ? carried->second : 0};
  markSessionSnapshotDirty();
  return {};
}

Result<std::pair<std::int64_t, std::int64_t>, StoreError> SQLiteStore::carryOverReadableRows(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  SQLiteConnection damaged(raw);
  if (rc != SQLITE_OK) return Err(lastError(raw));
  auto transaction = SQLiteTransaction::begin(*statements_);
  if (!transaction.ok()) return Err(transaction.error());
  std::pair<std::int64_t, std::int64_t> counts{0, 0};
  for (const char* table : kCarriedTables) {
    const std::int64_t written = copyReadableRows(raw, db_.get(), table);
    if (std::strcmp(table, "sessions") == 0) counts.first = written;
    if (std::strcmp(table, "task_events") == 0) counts.second = written;
  }
  if (auto committed = transaction->commit(); !committed.ok()) return Err(committed.error());
  // What the damaged file left in flight is closed as at any opening.
  if (auto repaired = runOpeningRepairs(db_.get()); !repaired.ok()) return Err(repaired.error());
  return counts;
}

}  // namespace velmoran::ledger
