#include "ledger/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "ledger/session_snapshot_file.h"
#include "ledger/sqlite_store_rows.h"
#include "platform/app_paths.h"
#include "platform/clock.h"
#include "platform/private_files.h"
#include "platform/unicode_text.h"
#include "platform/unique_fd.h"

namespace velmoran::ledger {

namespace {

// Schema version 2, in creation order. The texts are part of the file format:
// a version-1 file is migrated by running kCreateIgnoredSessions alone.
constexpr const char* kCreateProviders =
    "CREATE TABLE providers (id TEXT PRIMARY KEY, display_name TEXT NOT NULL, enabled INTEGER NOT NULL, "
    "connection_state TEXT NOT NULL, capabilities_json TEXT NOT NULL, last_health_at INTEGER, "
    "config_revision INTEGER NOT NULL)";
constexpr const char* kCreateSessions =
    "CREATE TABLE sessions (id TEXT NOT NULL, provider_id TEXT NOT NULL, parent_session_id TEXT, "
    "project_name TEXT, title TEXT NOT NULL, state TEXT NOT NULL, source TEXT NOT NULL, "
    "first_seen_at INTEGER NOT NULL, last_seen_at INTEGER NOT NULL, revision INTEGER NOT NULL, "
    "hidden INTEGER NOT NULL DEFAULT 0, pinned INTEGER NOT NULL DEFAULT 0, model_name TEXT, "
    "last_tool_name TEXT, error_code TEXT, agent_type TEXT, PRIMARY KEY (provider_id, id), "
    "FOREIGN KEY (provider_id) REFERENCES providers(id))";
constexpr const char* kCreateIgnoredSessions =
    "CREATE TABLE ignored_sessions (provider_id TEXT NOT NULL, session_id TEXT NOT NULL, "
    "ignored_at INTEGER NOT NULL, PRIMARY KEY (provider_id, session_id), "
    "FOREIGN KEY (provider_id, session_id) REFERENCES sessions(provider_id, id) ON DELETE CASCADE)";
constexpr const char* kCreateTasks =
    "CREATE TABLE tasks (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, provider_id TEXT NOT NULL, "
    "state TEXT NOT NULL, tool_name TEXT, model_name TEXT, started_at INTEGER, ended_at INTEGER, "
    "last_activity_at INTEGER NOT NULL, revision INTEGER NOT NULL)";
constexpr const char* kCreateTaskEvents =
    "CREATE TABLE task_events (event_id TEXT NOT NULL, provider_id TEXT NOT NULL, session_id TEXT NOT NULL, "
    "event_type TEXT NOT NULL, occurred_at INTEGER NOT NULL, received_at INTEGER NOT NULL, "
    "payload_digest TEXT NOT NULL, payload_json TEXT NOT NULL, "
    "PRIMARY KEY (provider_id, event_id, payload_digest))";
constexpr const char* kCreateTaskEventsIndex =
    "CREATE INDEX task_events_session_time ON task_events(provider_id, session_id, occurred_at)";
constexpr const char* kCreateInteractionRequests =
    "CREATE TABLE interaction_requests (request_id TEXT PRIMARY KEY, provider_id TEXT NOT NULL, "
    "session_id TEXT NOT NULL, kind TEXT NOT NULL, payload_json TEXT NOT NULL, state TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, expires_at INTEGER)";
constexpr const char* kCreateInteractionAttempts =
    "CREATE TABLE interaction_attempts (attempt_id TEXT PRIMARY KEY, request_id TEXT NOT NULL, "
    "nonce TEXT NOT NULL UNIQUE, submitted_at INTEGER NOT NULL, status TEXT NOT NULL, "
    "provider_confirmation TEXT NOT NULL, error_code TEXT)";
constexpr const char* kCreateWorkIntervals =
    "CREATE TABLE work_intervals (id INTEGER PRIMARY KEY AUTOINCREMENT, provider_id TEXT NOT NULL, "
    "session_id TEXT NOT NULL, start_at INTEGER NOT NULL, end_at INTEGER, reason TEXT NOT NULL, "
    "source_event_id TEXT, FOREIGN KEY (provider_id, session_id) REFERENCES sessions(provider_id, id))";
constexpr const char* kCreateWorkIntervalsIndex =
    "CREATE INDEX work_intervals_time ON work_intervals(start_at, end_at)";
constexpr const char* kCreateUsageSnapshots =
    "CREATE TABLE usage_snapshots (id TEXT PRIMARY KEY, provider_id TEXT NOT NULL, source TEXT NOT NULL, "
    "window_name TEXT NOT NULL, remaining_value REAL, used_value REAL, reset_at INTEGER, "
    "observed_at INTEGER NOT NULL, status TEXT NOT NULL)";
constexpr const char* kCreateSettings =
    "CREATE TABLE settings (key TEXT PRIMARY KEY, value_json TEXT NOT NULL, updated_at INTEGER NOT NULL)";
constexpr const char* kCreateNotificationReceipts =
    "CREATE TABLE notification_receipts (notification_key TEXT PRIMARY KEY, kind TEXT NOT NULL, "
    "created_at INTEGER NOT NULL)";

std::string creationScript() {
  std::string script = "BEGIN IMMEDIATE";
  for (const char* statement :
       {kCreateProviders, kCreateSessions, kCreateIgnoredSessions, kCreateTasks, kCreateTaskEvents,
        kCreateTaskEventsIndex, kCreateInteractionRequests, kCreateInteractionAttempts, kCreateWorkIntervals,
        kCreateWorkIntervalsIndex, kCreateUsageSnapshots, kCreateSettings, kCreateNotificationReceipts}) {
    script += ";";
    script += statement;
  }
  script += ";PRAGMA user_version=2;COMMIT;";
  return script;
}

// Lookup indexes beyond the file format's two. apply looks up a session's
// open work interval and its interaction requests on every event; without
// these each lookup scans the whole table, so applying would slow down with
// every event the ledger ever held. The partial index holds open intervals
// only. The timeline reads a period newest first: the start index (its
// entries end in the row id) gives that order, where the format's
// (start_at, end_at) index left a sort of every row of a year. The intervals
// running into a period are found, without a walk through earlier history,
// among the open ones by start and the long ones by end (both partial, so
// small). Created at every read-write opening, so a version-2 file written
// without them gets them too; the tables and user_version are unchanged.
const std::string& lookupIndexes() {
  static const std::string sql =
      "CREATE INDEX IF NOT EXISTS work_intervals_open_session ON work_intervals(provider_id, session_id) "
      "WHERE end_at IS NULL;"
      "CREATE INDEX IF NOT EXISTS interaction_requests_session ON interaction_requests(provider_id, session_id);"
      "CREATE INDEX IF NOT EXISTS work_intervals_start ON work_intervals(start_at);"
      // end_at is in it, always NULL, so that it covers the query.
      "CREATE INDEX IF NOT EXISTS work_intervals_open_start ON work_intervals(start_at, end_at) "
      "WHERE end_at IS NULL;"
      "CREATE INDEX IF NOT EXISTS work_intervals_long_end ON work_intervals(end_at) WHERE " +
      longWorkIntervalSql() + ";";
  return sql;
}

std::string migrationScriptFromVersion1() {
  return std::string("BEGIN IMMEDIATE;") + kCreateIgnoredSessions + ";PRAGMA user_version=2;COMMIT;";
}

// An interval never ends before it starts nor after the moment of opening;
// a session still working gets a new interval with its next working event.
const std::string& recoverOpenWorkIntervals() {
  static const std::string sql =
      "UPDATE work_intervals SET end_at = MIN(?1, MAX(start_at, COALESCE((SELECT s.last_seen_at FROM sessions s "
      "WHERE s.provider_id = work_intervals.provider_id AND s.id = work_intervals.session_id), start_at))) "
      "WHERE end_at IS NULL AND provider_id IN " + supportedProvidersSql();
  return sql;
}

// What the previous run left in flight can no longer be confirmed. Available
// approvals stay: their hook may still be waiting; questions and plans expire.
constexpr const char* kRecoverInteractions =
    "BEGIN IMMEDIATE;"
    "UPDATE interaction_attempts SET status = CASE status "
    "WHEN 'submitted_allow_once' THEN 'unconfirmed_allow_once' "
    "WHEN 'submitted_deny_once' THEN 'unconfirmed_deny_once' "
    "ELSE 'unconfirmed_answer' END, provider_confirmation = 'unconfirmed', "
    "error_code = 'app_restarted_before_confirmation' "
    "WHERE status IN ('submitted_allow_once','submitted_deny_once','submitted_answer');"
    "UPDATE interaction_requests SET state = 'unconfirmed' WHERE state = 'submitted';"
    "UPDATE interaction_requests SET state = 'expired' WHERE state = 'available' AND kind IN ('question','plan');"
    "COMMIT;";

StoreError fileError(const FileError& error) { return StoreError::file(error.description(), error.detail); }

StoreError systemError(const char* what, const std::string& path, int err) {
  FileError e;
  e.errorNumber = err;
  e.detail = std::string(what) + " " + path + ": " + std::strerror(err);
  return fileError(e);
}

// SQLite gives its -wal and -shm files the mode of the database file, so a
// database created 0600 here keeps all three private without touching the
// process-wide umask (other threads create files too).
Result<void, StoreError> createPrivateFileIfMissing(const std::string& path) {
  if (UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)).valid()) return {};
  // An existing entry (a file, or anything else SQLite will then refuse) is
  // left exactly as it is; SQLite's open reports what is wrong with it.
  if (errno == EEXIST) return {};
  return Err(systemError("create", path, errno));
}

Result<std::int64_t, StoreError> readUserVersion(sqlite3* db) {
  auto stmt = SQLiteStatement::prepare(db, "PRAGMA user_version");
  if (!stmt.ok()) return Err(StoreError::query(sqlite3_errmsg(db)));
  auto stepped = stmt->step();
  if (!stepped.ok() || *stepped != SQLiteStatement::Step::Row) return Err(StoreError::query(sqlite3_errmsg(db)));
  return stmt->integer(0);
}

Result<void, StoreError> quickCheck(sqlite3* db) {
  auto check = SQLiteStatement::prepare(db, "PRAGMA quick_check");
  if (!check.ok()) return Err(check.error());
  auto stepped = check->step();
  if (!stepped.ok()) return Err(stepped.error());
  if (*stepped != SQLiteStatement::Step::Row || check->isNull(0) || check->text(0) != "ok") {
    return Err(StoreError::query(StoreError::kIntegrityCheckFailed));
  }
  return {};
}

Result<void, StoreError> validateReadOnlyDatabase(sqlite3* db) {
  auto version = readUserVersion(db);
  if (!version.ok()) return Err(version.error());
  if (*version > SQLiteStore::kSchemaVersion) {
    return Err(StoreError::unsupportedSchema(static_cast<std::int32_t>(*version)));
  }
  // Prepared, never stepped: only whether the table exists matters.
  if (auto probe = SQLiteStatement::prepare(db, "SELECT 1 FROM sessions LIMIT 0"); !probe.ok()) {
    return Err(StoreError::query(sqlite3_errmsg(db)));
  }
  auto check = SQLiteStatement::prepare(db, "PRAGMA integrity_check");
  if (!check.ok()) return Err(StoreError::query(sqlite3_errmsg(db)));
  auto stepped = check->step();
  if (!stepped.ok() || *stepped != SQLiteStatement::Step::Row || check->isNull(0) || check->text(0) != "ok") {
    return Err(StoreError::query(StoreError::kIntegrityCheckFailed));
  }
  return {};
}

}  // namespace

SQLiteStore::SQLiteStore(SQLiteStoreOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &SystemClock::shared()),
      databasePath_(options_.databasePath.value_or(defaultDatabasePath())),
      snapshotPath_(AppPaths::parentOf(databasePath_) + "/sessions.snapshot.json") {
  const double delay = options_.snapshotDelaySeconds;
  snapshotDelay_ = std::isnan(delay) || delay < 0 ? 0 : delay;
}

SQLiteStore::~SQLiteStore() {
  cancelSnapshotTimer();
  closeConnection();
}

std::string SQLiteStore::defaultDatabasePath() { return AppPaths::current().ledgerPath(); }

Result<std::unique_ptr<SQLiteStore>, StoreError> SQLiteStore::open(SQLiteStoreOptions options) {
  std::unique_ptr<SQLiteStore> store(new SQLiteStore(std::move(options)));
  if (auto opened = store->openDatabase(); !opened.ok()) return Err(opened.error());
  return store;
}

SQLiteStore::Mode SQLiteStore::mode() const {
  if (db_ == nullptr) return Mode::SnapshotOnly;
  return isReadOnly_ ? Mode::ReadOnly : Mode::ReadWrite;
}

Result<void, StoreError> SQLiteStore::openDatabase() {
  if (auto held = SessionSnapshotFile::read(snapshotPath_)) {
    snapshotSessions_ = std::move(*held);
    hasSnapshot_ = true;
  }
  const std::string directory = AppPaths::parentOf(databasePath_);
  if (auto made = PrivateFiles::ensureDirectory(directory); !made.ok()) return Err(fileError(made.error()));
  if (::chmod(directory.c_str(), 0700) != 0) {
    // A folder on a read-only mount (a backup, a live system) still shows
    // its history; nothing is written to a folder that cannot be made private.
    const int err = errno;
    if (err == EROFS && fallBackToReadOnly()) return {};
    return Err(systemError("chmod", directory, err));
  }

  // A file without any write bit is a ledger the user (or a backup tool) made
  // read-only: it is served read-only and not opened for writing while so.
  if (!fileModeAllowsWriting()) {
    if (fallBackToReadOnly()) return {};
    return Err(StoreError::open(StoreError::kNotWritable));
  }

  auto opened = openReadWrite();
  if (opened.ok()) return {};
  closeConnection();
  if (opened.error().code == StoreError::Code::UnsupportedSchema) permanentlyReadOnly_ = true;
  if (opened.error().isCorruption()) {
    damaged_ = true;
    if (replaceDamagedFile().ok()) return {};
  }
  if (fallBackToReadOnly()) return {};
  return opened;
}

bool SQLiteStore::fileModeAllowsWriting() const {
  struct stat st{};
  return ::stat(databasePath_.c_str(), &st) != 0 || (st.st_mode & 0222) != 0;
}

Result<void, StoreError> SQLiteStore::openReadWrite() {
  auto connection = openWritableConnection();
  if (!connection.ok()) return Err(connection.error());
  adoptConnection(std::move(connection).value());
  isReadOnly_ = false;
  return {};
}

Result<SQLiteConnection, StoreError> SQLiteStore::openWritableConnection() {
  if (auto created = createPrivateFileIfMissing(databasePath_); !created.ok()) return Err(created.error());
  sqlite3* raw = nullptr;
  // NOFOLLOW: a symbolic link planted in place of the ledger is refused
  // rather than followed to a file elsewhere.
  const int rc = sqlite3_open_v2(databasePath_.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
                                     SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
  SQLiteConnection connection(raw);
  if (rc != SQLITE_OK) {
    return Err(StoreError::open(raw != nullptr ? sqlite3_errmsg(raw) : StoreError::kUnknownError));
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMillis);
  sqlite3_extended_result_codes(raw, 1);
  // A script reports SQLite's text only; a damaged file, a lock or a full
  // disk is told by the connection's code.
  const auto failed = [raw](StoreError error) -> Result<SQLiteConnection, StoreError> {
    if (StoreError coded = lastError(raw); coded.isPassing() || coded.isCorruption()) return Err(std::move(coded));
    return Err(std::move(error));
  };
  if (::chmod(databasePath_.c_str(), 0600) != 0) return Err(systemError("chmod", databasePath_, errno));
  if (auto fk = executeScript(raw, "PRAGMA foreign_keys=ON"); !fk.ok()) return failed(fk.error());

  // The version is read before the journal mode changes, so a file this
  // build refuses is not altered at all.
  auto version = readUserVersion(raw);
  if (!version.ok()) return failed(version.error());
  if (*version > kSchemaVersion) return Err(StoreError::unsupportedSchema(static_cast<std::int32_t>(*version)));
  // A damaged file taken for writing would refuse every event; the quick
  // check reads every page once but skips the indexes' cross-checks.
  if (*version != 0) {
    if (auto checked = quickCheck(raw); !checked.ok()) return failed(checked.error());
  }

  // WAL lets the island and other readers read while a burst of events is
  // written. In WAL, synchronous=NORMAL syncs at checkpoints, not at every
  // commit: an application crash loses nothing, a power loss may lose the
  // last commits but never the file. An event dirties about nine pages, so
  // the default checkpoint every 1,000 pages synced every ~110 events;
  // every 4,000 (a WAL of up to 16 MiB) it is a quarter as often, and the
  // pages written again in between reach the database file once.
  if (auto wal = executeScript(raw, "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;PRAGMA wal_autocheckpoint=4000");
      !wal.ok()) {
    return failed(wal.error());
  }
  if (*version == 0) {
    if (auto created = executeScript(raw, creationScript().c_str()); !created.ok()) return failed(created.error());
  } else if (*version == 1) {
    if (auto migrated = executeScript(raw, migrationScriptFromVersion1().c_str()); !migrated.ok()) {
      return failed(migrated.error());
    }
  }
  if (auto indexed = executeScript(raw, lookupIndexes().c_str()); !indexed.ok()) return failed(indexed.error());
  if (auto repaired = runOpeningRepairs(raw); !repaired.ok()) return failed(repaired.error());
  return connection;
}

Result<void, StoreError> SQLiteStore::runOpeningRepairs(sqlite3* db) {
  SQLiteStatementCache statements(db);
  if (auto closed = statements.execute(recoverOpenWorkIntervals(), {SQLiteValue::integer(nowMillis())}); !closed.ok()) {
    return closed;
  }
  return executeScript(db, kRecoverInteractions);
}

bool SQLiteStore::fallBackToReadOnly() {
  closeConnection();
  isReadOnly_ = true;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(databasePath_.c_str(), &raw,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  SQLiteConnection connection(raw);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(raw, kBusyTimeoutMillis);
    sqlite3_extended_result_codes(raw, 1);
    if (validateReadOnlyDatabase(raw).ok()) {
      adoptConnection(std::move(connection));
      return true;
    }
  }
  // Without a usable database the store can still serve a held snapshot.
  return hasSnapshot_;
}

void SQLiteStore::adoptConnection(SQLiteConnection connection) {
  closeConnection();
  db_ = std::move(connection);
  statements_ = std::make_unique<SQLiteStatementCache>(db_.get());
}

void SQLiteStore::closeConnection() {
  statements_.reset();  // statements first: SQLite closes a connection only without them
  db_.reset();
}

std::int64_t SQLiteStore::nowMillis() const { return clock_->now().millis; }

Result<void, StoreError> SQLiteStore::requireWritable() const {
  if (isReadOnly_ || db_ == nullptr) return Err(StoreError::readOnly());
  return {};
}

Result<void, StoreError> SQLiteStore::requireDatabase() const {
  if (db_ == nullptr) return Err(StoreError::query(StoreError::kDatabaseClosed));
  return {};
}

bool SQLiteStore::isSafeLabel(std::string_view text, std::size_t maxBytes) {
  return UnicodeText::isSafeLabel(text, maxBytes);
}

}  // namespace velmoran::ledger
