#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/instant.h"
#include "platform/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmoran::catalogs {

// The change stamp of another tool's SQLite database: modification time and
// size of the database file and of its "-wal" file. Equal stamps mean the
// database need not be read again. A plain value.
struct CatalogDatabaseStamp {
  std::optional<std::int64_t> mainModifiedNanos;  // since 1970; none when unreadable
  std::uint64_t mainSize = 0;
  std::optional<std::int64_t> walModifiedNanos;  // none when the log is missing or unsafe
  std::uint64_t walSize = 0;

  friend bool operator==(const CatalogDatabaseStamp&, const CatalogDatabaseStamp&) = default;
};

// Why a read of another tool's database gave no rows. A value.
struct CatalogDatabaseError {
  enum class Code {
    Unreadable,       // no safe file, a failed open, a lock held too long, corruption
    UnexpectedShape,  // the table is missing, is a view or virtual table, or lacks a plain column
    TimedOut,         // the read ran past its deadline and was interrupted
    Stopped,          // the owner stopped while the read ran
  };
  Code code = Code::Unreadable;
  std::string detail;  // the file and SQLite's message, for the log

  // The text the user sees.
  std::string description() const;
};

// A column a read takes, and the most of a text or blob in it that is ever
// read: SQLite never holds more of a longer value than that and one byte.
struct CatalogColumn {
  std::string_view name;
  std::size_t maxBytes;
};

// The table a read takes its rows from: a plain table with at least these
// columns, none of them generated.
struct CatalogTable {
  std::string_view name;
  std::span<const CatalogColumn> columns;
};

// How a read's query takes the values of the table it found. Where the
// table has a rowid under a name no column takes, a long text or blob is
// read in place only as far as its budget; otherwise (WITHOUT ROWID) each
// value is loaded whole, one at a time, and cut to its budget before the
// next. Made by readRows() for the query it builds; a plain value.
class CatalogCuts {
 public:
  // The SQL for a column of the table's row as a read takes it: a number
  // or NULL as stored, a text or blob up to its budget as stored and, when
  // longer, only its first maxBytes + 1 bytes.
  std::string column(const CatalogColumn& column);
  // The table's columns, each through column(), for a query's SELECT.
  std::string columns(const CatalogTable& table);

 private:
  friend struct CatalogDatabase;
  explicit CatalogCuts(std::optional<std::string> rowid) : rowid_(std::move(rowid)) {}

  std::optional<std::string> rowid_;  // the name the rowid goes by; none: values are loaded whole
  std::vector<std::size_t> wholeBudgets_;  // the budgets of the values loaded whole, for their functions
};

// Ends reads from any thread, at once: each read looks at the flag between
// SQLite's steps and after each row, and stop() also interrupts the step a
// read is inside, which reaches what SQLite's progress handler never runs
// in (parsing the file's schema, one call of a function). Shared by its
// owner and the reads it is handed to, which attach their connection while
// it is open.
class CatalogReadStop {
 public:
  // Any thread; every read handed this stop ends with Stopped.
  void stop();
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  // By a read, around the life of its connection.
  void attach(sqlite3* connection);
  void detach(sqlite3* connection);

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mu_;  // guards connections_, so none is interrupted once it closes
  std::vector<sqlite3*> connections_;
};

// What bounds one read: a deadline from its start, and a stop the owner
// sets from another thread to end it at once (at shutdown). The stop is
// borrowed for the read.
struct CatalogReadLimits {
  std::chrono::milliseconds deadline{5000};
  CatalogReadStop* stop = nullptr;
};

// What the WorkBuddy and Antigravity readers share: the file-safety test, the
// change stamp, the read-only connection and the text rules for their rows.
// The databases are the tools' own: they are opened read-only, never created,
// and their journal is left alone. Their schema is not trusted: only a plain
// table of the expected shape is read, no view, trigger or function of the
// file's runs, and every read has a deadline. Stateless; blocking; any
// thread but the main one.
struct CatalogDatabase {
  // Rows read at most per read, whatever the caller asks.
  static constexpr int kMaxRowLimit = 200;
  static constexpr int kBusyTimeoutMillis = 400;
  static constexpr std::size_t kMaxTitleCharacters = 120;
  static constexpr std::size_t kMaxTitleBytes = 360;
  // What one column of a row may cost before any rule looks at it. A title
  // keeps 120 characters after its tags, blocks and blank runs are gone,
  // so its source keeps 64 KiB; the other texts keep at most 160 bytes
  // after trimming; a path is never longer than PATH_MAX.
  static constexpr std::size_t kMaxTitleSourceBytes = 64 * 1024;
  static constexpr std::size_t kMaxFieldBytes = 4096;
  static constexpr std::size_t kMaxPathBytes = 4096;
  // A number stored as text counts by its leading digits.
  static constexpr std::size_t kMaxNumberBytes = 64;

  // An existing regular file that is not a symbolic link.
  static bool isSafeRegularFile(const std::string& path);
  // None when the database file fails the safe-file test.
  static std::optional<CatalogDatabaseStamp> currentStamp(const std::string& path);
  // 1 to 200.
  static int clampedLimit(int limit) { return limit < 1 ? 1 : limit > kMaxRowLimit ? kMaxRowLimit : limit; }

  // Runs the query `query` builds for the table found (its one parameter
  // bound to the clamped limit) over a read-only connection and hands each
  // row to `eachRow`, in order, with the read's deadline, once `table` has
  // the expected shape. The query reads the table's columns, and what it
  // orders by, through CatalogCuts: SQLite then keeps no value longer than
  // its budget, and sorts the cut values. In place, SQLite's extra memory
  // stays within the budgets; loaded whole, within the largest value and a
  // few megabytes. A missing or unsafe file, a failed open or prepare, a
  // foreign table, a lock held past the busy timeout, corruption, the
  // deadline or the stop end the read with an error (rows handed over
  // before it stay handed over); the deadline and the stop are looked at
  // inside SQLite's steps and after each row's work, and the stop
  // interrupts a step in progress. The connection is always closed.
  using RowDeadline = std::chrono::steady_clock::time_point;
  using RowHandler = std::function<void(sqlite3_stmt* row, RowDeadline deadline)>;
  using QueryBuilder = std::function<std::string(CatalogCuts& cut)>;
  [[nodiscard]] static Result<void, CatalogDatabaseError> readRows(const std::string& path, const CatalogTable& table,
                                                                   const QueryBuilder& query, int limit,
                                                                   const CatalogReadLimits& limits,
                                                                   const RowHandler& eachRow);
  // A text column cut to its first maxBytes bytes at a scalar boundary;
  // none for NULL. The same as a cut of the whole value for any maxBytes up
  // to the column's budget.
  static std::optional<std::string> columnText(sqlite3_stmt* row, int column, std::size_t maxBytes);
  // The UTF-8 bytes of a column as text (0 for NULL): exact up to the
  // column's budget, and over it for a longer value.
  static std::size_t columnBytes(sqlite3_stmt* row, int column);

  // White space and line breaks removed from both ends.
  static std::string_view trimmed(std::string_view text);
  // The trimmed text when it is 1 to maxBytes bytes with no control character.
  static std::optional<std::string> safeTrimmedText(const std::optional<std::string>& text, std::size_t maxBytes);
  // The last component of a file path (trailing slashes ignored); none when
  // it is empty, "/", longer than maxBytes or holds a control character.
  static std::optional<std::string> lastPathComponent(std::string_view path, std::size_t maxBytes);
  // "sha256:" and 64 lower-case hex digits over the text's bytes.
  static std::string digest(std::string_view text);
  // The shared end of title cleaning: line breaks and TAB become spaces,
  // other control characters go, white space runs fold to one space, then at
  // most 120 characters and 360 bytes. None when nothing is left.
  static std::optional<std::string> finishTitle(std::string_view text);
};

}  // namespace velmoran::catalogs
