#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger_records.h"
#include "ledger/sqlite_statement.h"
#include "ledger/store_error.h"
#include "platform/instant.h"
#include "platform/result.h"

namespace velmoran::ledger {

// The work timeline's reads of a period, on a read-only connection of its
// own to the ledger file. The ledger runs in WAL, so this connection reads a
// committed snapshot while the ledger executor goes on writing: hook events
// never wait behind a year of intervals, and a read no one wants any more
// stops at its next progress check instead of running to its end.
//
// Owns its connection. Not thread-safe: one thread reads at a time (the
// timeline's own executor); the cancellation flag a read is given may be
// set from any thread.
class WorkIntervalReader {
 public:
  // VM steps between two checks of a read's cancellation flag: a check
  // costs a load, and at this spacing a year read stops within microseconds.
  static constexpr int kProgressSteps = 1000;

  // Opens the ledger file read-only (no symbolic link followed). Fails with
  // the SQLite error when the file cannot be opened.
  [[nodiscard]] static Result<std::unique_ptr<WorkIntervalReader>, StoreError> open(const std::string& databasePath);
  ~WorkIntervalReader();
  WorkIntervalReader(const WorkIntervalReader&) = delete;
  WorkIntervalReader& operator=(const WorkIntervalReader&) = delete;

  // The intervals overlapping [from, to], as SQLiteStore::workIntervals
  // gives them, read in one read transaction. Once `cancelled` holds the
  // read stops with SQLite's interrupt error; the connection stays usable.
  // `cancelled` is borrowed for the call.
  [[nodiscard]] Result<std::vector<WorkIntervalRecord>, StoreError> read(Instant from, Instant to,
                                                                         const std::atomic<bool>& cancelled);

  // Runs on the reading thread at every progress check, before the flag is
  // looked at. Set before the first read; tests hold a read in it.
  void setProgressHook(std::function<void()> hook) { progressHook_ = std::move(hook); }

  // The period query itself, on any connection's statements (the store's
  // own read uses it): the intervals of supported providers' sessions that
  // start before `to` and end at or after `from` (an open one counts as
  // ending at `to`), clipped to the period, newest start first. A `from`
  // not before `to` gives an empty list without a query.
  [[nodiscard]] static Result<std::vector<WorkIntervalRecord>, StoreError> query(SQLiteStatementCache& statements,
                                                                                 Instant from, Instant to);

 private:
  explicit WorkIntervalReader(SQLiteConnection connection);
  static int onProgress(void* reader);

  SQLiteConnection db_;
  std::unique_ptr<SQLiteStatementCache> statements_;  // of db_; destroyed before it
  std::function<void()> progressHook_;
  const std::atomic<bool>* cancelled_ = nullptr;  // the running read's flag
};

}  // namespace velmoran::ledger
