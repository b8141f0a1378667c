#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/sqlite_statement.h"
#include "ledger/store_error.h"
#include "platform/result.h"
#include "platform/scheduler.h"

namespace velmoran {
class Clock;
}

namespace velmoran::ledger {

// How the application wants its ledger opened.
struct SQLiteStoreOptions {
  // Absent: AppPaths::current().ledgerPath(). The snapshot lies beside it.
  std::optional<std::string> databasePath;
  // Delay between a change and the snapshot write; negative or NaN gives 0.
  double snapshotDelaySeconds = 5.0;
  // Wall clock for stored times; absent: the system clock. Borrowed for the
  // store's life.
  const Clock* clock = nullptr;
  // Measures the snapshot delay. Absent: the snapshot is written only by
  // flushSnapshot(). Borrowed for the store's life.
  Scheduler* timer = nullptr;
  // Runs a task on the ledger executor; the timer's task hops back through it
  // before it touches the store. Absent: the task runs where the timer fires.
  std::function<void(std::function<void()>)> runOnLedger;
};

// Appends events to the ledger file companion.sqlite, keeps the session
// snapshot beside it and answers every query on them.
//
// Not thread-safe: every call, and the store's destruction, happens on the
// ledger executor (one serial executor), so a transaction never interleaves
// with another operation. Writes run in one "BEGIN IMMEDIATE" transaction;
// a failed write rolls back and the file stays valid. While the ledger is
// read-only every writing operation refuses with StoreError::readOnly() and
// nothing is written to the file.
class SQLiteStore {
 public:
  enum class Mode {
    ReadWrite,     // opened, created or migrated for writing
    ReadOnly,      // a validated database that cannot be written
    SnapshotOnly,  // no database; sessions come from the snapshot file
  };

  static constexpr std::int32_t kSchemaVersion = 2;
  static constexpr int kBusyTimeoutMillis = 2000;
  static constexpr std::size_t kMaxIdentifierBytes = 160;

  // Opens, creates or migrates the ledger; falls back to a read-only database,
  // then to the snapshot alone. Fails only when none of these can serve.
  [[nodiscard]] static Result<std::unique_ptr<SQLiteStore>, StoreError> open(SQLiteStoreOptions options = {});
  ~SQLiteStore();
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  static std::string defaultDatabasePath();

  // --- State -------------------------------------------------------------
  bool isReadOnly() const { return isReadOnly_; }
  Mode mode() const;
  const std::string& databasePath() const { return databasePath_; }
  const std::string& snapshotPath() const { return snapshotPath_; }
  double snapshotDelaySeconds() const { return snapshotDelay_; }

  // --- Settings, notification receipts and lookups -------------------------
  // The stored JSON bytes of a setting; absent without a database or row.
  [[nodiscard]] Result<std::optional<std::string>, StoreError> settingData(std::string_view key);
  // Stores the bytes (as UTF-8 text, invalid sequences replaced) under the key.
  [[nodiscard]] Result<void, StoreError> setSettingData(std::string_view bytes, std::string_view key);
  // True only for the first claim of a key, ever, in this ledger file.
  [[nodiscard]] Result<bool, StoreError> claimNotification(std::string_view key, std::string_view kind);
  // "ok" for a healthy file, "snapshot" without a database.
  [[nodiscard]] Result<std::string, StoreError> integrityCheck();
  // The persistence status line: the read-only notice, else the last
  // snapshot write error, else absent.
  std::optional<std::string> statusNotice() const;

  // True when the text is 1 to maxBytes UTF-8 bytes with no control character.
  static bool isSafeLabel(std::string_view text, std::size_t maxBytes);

 private:
  explicit SQLiteStore(SQLiteStoreOptions options);

  // Opening.
  [[nodiscard]] Result<void, StoreError> openDatabase();
  [[nodiscard]] Result<void, StoreError> openReadWrite();
  [[nodiscard]] Result<void, StoreError> prepareSchema();
  [[nodiscard]] Result<void, StoreError> runOpeningRepairs();
  // Tries the read-only connection; false when the store cannot serve.
  bool fallBackToReadOnly();
  void adoptConnection(SQLiteConnection connection);
  void closeConnection();

  std::int64_t nowMillis() const;
  [[nodiscard]] Result<void, StoreError> requireWritable() const;
  [[nodiscard]] Result<void, StoreError> requireDatabase() const;

  SQLiteStoreOptions options_;
  const Clock* clock_;
  std::string databasePath_;
  std::string snapshotPath_;
  double snapshotDelay_ = 5.0;

  SQLiteConnection db_;
  std::unique_ptr<SQLiteStatementCache> statements_;  // of db_; destroyed before it
  bool isReadOnly_ = false;

  bool hasSnapshot_ = false;
  std::optional<std::string> snapshotWriteError_;
};

}  // namespace velmoran::ledger
