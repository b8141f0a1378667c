#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ledger/store_error.h"
#include "platform/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmoran::ledger {

// One value bound to a statement parameter. Texts are borrowed for the call
// that binds them and bound with their byte length, so a NUL inside an
// outside value is stored, never cut off.
class SQLiteValue {
 public:
  enum class Kind { Text, Integer, Real, Null };

  static SQLiteValue text(std::string_view value) { return SQLiteValue(Kind::Text, value, 0, 0); }
  static SQLiteValue optionalText(const std::optional<std::string>& value) {
    return value ? text(*value) : null();
  }
  static SQLiteValue integer(std::int64_t value) { return SQLiteValue(Kind::Integer, {}, value, 0); }
  static SQLiteValue real(double value) { return SQLiteValue(Kind::Real, {}, 0, value); }
  static SQLiteValue null() { return SQLiteValue(Kind::Null, {}, 0, 0); }

  Kind kind() const { return kind_; }
  std::string_view textValue() const { return text_; }
  std::int64_t integerValue() const { return integer_; }
  double realValue() const { return real_; }

 private:
  SQLiteValue(Kind kind, std::string_view text, std::int64_t integer, double real)
      : kind_(kind), text_(text), integer_(integer), real_(real) {}
  Kind kind_;
  std::string_view text_;
  std::int64_t integer_;
  double real_;
};

// Closes the connection it owns; a statement still open keeps SQLite from
// closing, so statements are always finalized first (see SQLiteStatementCache).
struct SQLiteConnectionCloser {
  void operator()(sqlite3* db) const;
};
using SQLiteConnection = std::unique_ptr<sqlite3, SQLiteConnectionCloser>;

// The connection's last error as StoreError::sqlite (extended code and
// message); code 21 "database is closed" without a connection.
StoreError lastError(sqlite3* db);

// Runs a script of statements with sqlite3_exec. Only for our own SQL texts:
// nothing from outside is ever part of a script.
[[nodiscard]] Result<void, StoreError> executeScript(sqlite3* db, const char* script);

// A prepared statement, finalized when the object goes. Used by one thread
// at a time, like the connection it belongs to.
class SQLiteStatement {
 public:
  enum class Step { Row, Done };

  SQLiteStatement() = default;
  ~SQLiteStatement();
  SQLiteStatement(SQLiteStatement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  SQLiteStatement& operator=(SQLiteStatement&& other) noexcept;
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;

  // Prepares the whole text; a failure is StoreError::sqlite with the
  // connection's code and message, or "database is closed" without one.
  [[nodiscard]] static Result<SQLiteStatement, StoreError> prepare(sqlite3* db, std::string_view sql);

  // Binds values to parameters 1, 2, 3, ...; a failure is
  // StoreError::query("could not bind SQLite value").
  [[nodiscard]] Result<void, StoreError> bind(std::initializer_list<SQLiteValue> values);
  [[nodiscard]] Result<void, StoreError> bind(int index, const SQLiteValue& value);
  // One step: a row or done; anything else is the connection's error.
  [[nodiscard]] Result<Step, StoreError> step();
  // Steps once and requires done (INSERT, UPDATE, DELETE, BEGIN, COMMIT).
  [[nodiscard]] Result<void, StoreError> execute();
  // Makes the statement ready for new values; ends any read it holds open.
  void reset();

  bool isNull(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  // The column's bytes, whole (with any NUL inside).
  std::string text(int column) const;
  std::optional<std::string> optionalText(int column) const;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  explicit SQLiteStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_ = nullptr;
};

class SQLiteStatementCache;

// A statement borrowed from the cache for one use; reset (values cleared,
// read ended) when the borrow ends, so no statement keeps a read open.
class CachedStatement {
 public:
  explicit CachedStatement(SQLiteStatement& stmt) : stmt_(&stmt) {}
  ~CachedStatement();
  CachedStatement(CachedStatement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;

  SQLiteStatement& operator*() const { return *stmt_; }
  SQLiteStatement* operator->() const { return stmt_; }

 private:
  SQLiteStatement* stmt_;
};

// Prepared statements of one connection, prepared on first use and kept
// until the cache goes. The store's SQL texts are a fixed set, so the cache
// stays small however many events pass. Must be destroyed (or cleared)
// before its connection is closed.
class SQLiteStatementCache {
 public:
  explicit SQLiteStatementCache(sqlite3* db) : db_(db) {}

  [[nodiscard]] Result<CachedStatement, StoreError> get(std::string_view sql);
  // Borrows the statement with the values bound, ready to step.
  [[nodiscard]] Result<CachedStatement, StoreError> bound(std::string_view sql, std::initializer_list<SQLiteValue> values);
  // The first column of the first row as text; absent for no row or NULL.
  [[nodiscard]] Result<std::optional<std::string>, StoreError> firstText(std::string_view sql,
                                                                         std::initializer_list<SQLiteValue> values);
  // Borrows the statement, binds the values and steps it once to done.
  [[nodiscard]] Result<void, StoreError> execute(std::string_view sql, std::initializer_list<SQLiteValue> values);
  void clear() { statements_.clear(); }
  sqlite3* connection() const { return db_; }

 private:
  // Looked up by the SQL text's view: no string is built per statement run.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  sqlite3* db_;
  std::unordered_map<std::string, SQLiteStatement, TextHash, std::equal_to<>> statements_;
};

// One "BEGIN IMMEDIATE" ... "COMMIT" transaction. Rolled back when the object
// goes without a successful commit; a failing rollback is ignored so that the
// first error is the one reported. Begun inside an open transaction it is a
// savepoint of it: its commit releases the savepoint, its rollback undoes
// only its own changes, and the outer transaction decides what is kept.
class SQLiteTransaction {
 public:
  [[nodiscard]] static Result<SQLiteTransaction, StoreError> begin(SQLiteStatementCache& cache);
  ~SQLiteTransaction();
  SQLiteTransaction(SQLiteTransaction&& other) noexcept : cache_(other.cache_), nested_(other.nested_) {
    other.cache_ = nullptr;
  }
  SQLiteTransaction& operator=(SQLiteTransaction&&) = delete;
  SQLiteTransaction(const SQLiteTransaction&) = delete;
  SQLiteTransaction& operator=(const SQLiteTransaction&) = delete;

  // On failure the transaction is rolled back when the object goes.
  [[nodiscard]] Result<void, StoreError> commit();

 private:
  SQLiteTransaction(SQLiteStatementCache& cache, bool nested) : cache_(&cache), nested_(nested) {}
  SQLiteStatementCache* cache_;
  bool nested_;
};

}  // namespace velmoran::ledger
