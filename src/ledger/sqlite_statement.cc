/*
 * Wraps SQLite's C interface so that failures come back as Result values and destructors release
 * what was acquired. The cache prepares a text on first use and lends the statement out; the
 * borrower binds, steps and reads, and the end of the borrow resets it for the next use. The
 * cache's one-call helpers are layers over that loan, and transactions send their own commands
 * through the same cache. Everything hangs on one connection, which must outlive the statements.
 */
#include "ledger/sqlite_statement.h"

#include <sqlite3.h>

namespace velmoran::ledger {

void SQLiteConnectionCloser::operator()(sqlite3* db) const {
  // close_v2 defers the close until any forgotten statement is finalized
  // rather than failing and leaking the handle.
  sqlite3_close_v2(db);
}

// Call it right after the failing call: further calls on the connection can overwrite the code and
// message.
StoreError lastError(sqlite3* db) {
  if (db == nullptr) return StoreError::sqlite(SQLITE_MISUSE, StoreError::kDatabaseClosed);
  return StoreError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

Result<void, StoreError> executeScript(sqlite3* db, const char* script) {
  if (db == nullptr) return Err(StoreError::query(StoreError::kDatabaseClosed));
  char* message = nullptr;
  // Stops at the first failing statement; earlier ones keep their effect unless the script itself
  // opened a transaction.
  if (sqlite3_exec(db, script, nullptr, nullptr, &message) != SQLITE_OK) {
    // Copied before sqlite3_free releases the buffer.
    std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return Err(StoreError::query(std::move(text)));
  }
  return {};
}

// Finalizing null does nothing, so default and moved-from objects need no check.
SQLiteStatement::~SQLiteStatement() { sqlite3_finalize(stmt_); }

SQLiteStatement& SQLiteStatement::operator=(SQLiteStatement&& other) noexcept {
  // Without this test a self-move would finalize the statement it keeps.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Result<SQLiteStatement, StoreError> SQLiteStatement::prepare(sqlite3* db, std::string_view sql) {
  if (db == nullptr) return Err(StoreError::query(StoreError::kDatabaseClosed));
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a view need not end in NUL. The persistent flag tells SQLite the
  // statement will be kept for long. No tail is requested, so pass one statement per text.
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt, nullptr);
  if (rc != SQLITE_OK || stmt == nullptr) {
    sqlite3_finalize(stmt);
    // An empty text prepares to no statement and no error; treat it as misuse.
    if (rc == SQLITE_OK) return Err(StoreError::sqlite(SQLITE_MISUSE, "empty statement"));
    return Err(lastError(db));
  }
  return SQLiteStatement(stmt);
}

Result<void, StoreError> SQLiteStatement::bind(int index, const SQLiteValue& value) {
  // Stays a failure unless a case below binds the value.
  int rc = SQLITE_MISUSE;
  switch (value.kind()) {
    case SQLiteValue::Kind::Text: {
      const std::string_view text = value.textValue();
      // SQLITE_TRANSIENT: SQLite copies the bytes now, so the borrowed view
      // may end with the call. The explicit length keeps a NUL inside.
      rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case SQLiteValue::Kind::Integer: rc = sqlite3_bind_int64(stmt_, index, value.integerValue()); break;
    case SQLiteValue::Kind::Real: rc = sqlite3_bind_double(stmt_, index, value.realValue()); break;
    case SQLiteValue::Kind::Null: rc = sqlite3_bind_null(stmt_, index); break;
  }
  if (rc != SQLITE_OK) return Err(StoreError::query(StoreError::kCouldNotBind));
  return {};
}

Result<void, StoreError> SQLiteStatement::bind(std::initializer_list<SQLiteValue> values) {
  // SQLite numbers parameters from 1: two values go to parameters 1 and 2. A failure stops the
  // loop with the earlier ones already bound; a cached statement drops them when its borrow ends.
  int index = 1;
  for (const SQLiteValue& value : values) {
    if (auto bound = bind(index++, value); !bound.ok()) return bound;
  }
  return {};
}

Result<SQLiteStatement::Step, StoreError> SQLiteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  // The statement knows its connection, so none has to be stored. A busy database also ends here;
  // there is no retry.
  return Err(lastError(sqlite3_db_handle(stmt_)));
}

Result<void, StoreError> SQLiteStatement::execute() {
  auto stepped = step();
  if (!stepped.ok()) return Err(stepped.error());
  if (*stepped != Step::Done) return Err(lastError(sqlite3_db_handle(stmt_)));
  return {};
}

void SQLiteStatement::reset() {
  // The result of reset repeats the last step's error, which was handled there.
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps bound values; without this a parameter left unbound next time would reuse
  // the old one.
  sqlite3_clear_bindings(stmt_);
}

bool SQLiteStatement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// NULL reads as 0, here and in real(); ask isNull first where the difference matters.
std::int64_t SQLiteStatement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double SQLiteStatement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string SQLiteStatement::text(int column) const {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (bytes == nullptr) return {};
  // The size is asked after the text call, so it counts the UTF-8 bytes just returned.
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> SQLiteStatement::optionalText(int column) const {
  // Tells NULL from an empty text. It must come before text(), since a conversion there would make
  // the column's type unreliable.
  if (isNull(column)) return std::nullopt;
  return text(column);
}

CachedStatement::~CachedStatement() {
  // Null after a move, so only the final holder resets the statement.
  if (stmt_ != nullptr) stmt_->reset();
}

Result<CachedStatement, StoreError> SQLiteStatementCache::get(std::string_view sql) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) {
    auto prepared = SQLiteStatement::prepare(db_, sql);
    // A failed prepare is not stored; the next call tries again.
    if (!prepared.ok()) return Err(prepared.error());
    found = statements_.emplace(std::string(sql), std::move(prepared).value()).first;
  }
  // Map elements keep their address when the table grows, so this reference holds until clear().
  // Two borrows of one text share a statement, so they must not overlap.
  return CachedStatement(found->second);
}

Result<CachedStatement, StoreError> SQLiteStatementCache::bound(std::string_view sql,
                                                                std::initializer_list<SQLiteValue> values) {
  auto stmt = get(sql);
  if (!stmt.ok()) return stmt;
  // On failure the borrow ends here, which clears the values already bound.
  if (auto bind = (*stmt)->bind(values); !bind.ok()) return Err(bind.error());
  return stmt;
}

Result<void, StoreError> SQLiteStatementCache::execute(std::string_view sql,
                                                       std::initializer_list<SQLiteValue> values) {
  auto stmt = bound(sql, values);
  if (!stmt.ok()) return Err(stmt.error());
  return (*stmt)->execute();
}

Result<std::optional<std::string>, StoreError> SQLiteStatementCache::firstText(
    std::string_view sql, std::initializer_list<SQLiteValue> values) {
  auto stmt = bound(sql, values);
  if (!stmt.ok()) return Err(stmt.error());
  auto stepped = (*stmt)->step();
  if (!stepped.ok()) return Err(stepped.error());
  if (*stepped != SQLiteStatement::Step::Row) return std::optional<std::string>();
  // The text is copied out before the borrow ends and resets the row.
  return (*stmt)->optionalText(0);
}

Result<SQLiteTransaction, StoreError> SQLiteTransaction::begin(SQLiteStatementCache& cache) {
  // Autocommit is off exactly while a transaction is open, where a second BEGIN would fail.
  const bool nested = ::sqlite3_get_autocommit(cache.connection()) == 0;
  // IMMEDIATE takes the write lock now, so contention shows here and not at a later write. One
  // savepoint name suffices at any depth, because SQLite picks the most recent match; inner
  // transactions must therefore end first.
  if (auto begun = cache.execute(nested ? "SAVEPOINT nested" : "BEGIN IMMEDIATE", {}); !begun.ok()) {
    return Err(begun.error());
  }
  return SQLiteTransaction(cache, nested);
}

SQLiteTransaction::~SQLiteTransaction() {
  // Null after a commit or a move: nothing to undo. For a savepoint, ROLLBACK TO undoes the
  // changes but leaves it open, hence the RELEASE after it.
  if (cache_ == nullptr) return;
  // Ignored on purpose: the error that made us roll back is the one to report,
  // and a connection that cannot roll back discards the transaction on close.
  if (nested_) {
    (void)cache_->execute("ROLLBACK TO nested", {});
    (void)cache_->execute("RELEASE nested", {});
  } else {
    (void)cache_->execute("ROLLBACK", {});
  }
}

Result<void, StoreError> SQLiteTransaction::commit() {
  if (auto committed = cache_->execute(nested_ ? "RELEASE nested" : "COMMIT", {}); !committed.ok()) return committed;
  // Disarms the destructor; on failure the pointer stays, so the rollback still runs. commit()
  // must not be called again after success.
  cache_ = nullptr;
  return {};
}

}  // namespace velmoran::ledger
