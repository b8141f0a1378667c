/*
 * Classifies a StoreError as passing, as corruption or as neither, and renders its text. Each
 * method looks at `code` first, because the other fields have meaning only under certain codes.
 * The two classes share no code, so a failure is never both.
 */
#include "ledger/store_error.h"

#include <sqlite3.h>

namespace velmoran::ledger {

bool StoreError::isPassing() const {
  if (code == Code::ReadOnly) return true;
  if (code != Code::Sqlite) return false;
  // Extended codes count as their primary one: SQLITE_IOERR_READ, 266, gives 266 & 0xff = 10,
  // SQLITE_IOERR.
  switch (primarySqliteCode()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN: return true;
    default: return false;
  }
}

bool StoreError::isCorruption() const {
  if (code == Code::Sqlite) return primarySqliteCode() == SQLITE_CORRUPT || primarySqliteCode() == SQLITE_NOTADB;
  // A failed integrity check has no SQLite code here and is known by its message, which must equal
  // the constant exactly.
  return code == Code::Query && message == kIntegrityCheckFailed;
}

std::string StoreError::description() const {
  switch (code) {
    case Code::Open: return "SQLite open failed: " + message;
    case Code::Query: return "SQLite operation failed: " + message;
    case Code::Sqlite: return "SQLite error " + std::to_string(sqliteCode) + ": " + message;
    case Code::UnsupportedSchema: return "Unsupported local database schema: " + std::to_string(schemaVersion);
    case Code::ReadOnly: return "The local database is available read-only.";
    case Code::InvalidUsageSnapshot: return "The local usage snapshot is invalid.";
    case Code::InvalidInteractionRecord: return "The local interaction record is invalid.";
    // The validator's cases have no text of their own; they are shown by name.
    case Code::InvalidEvent: return std::string(caseName(validation));
    case Code::File: return message;
    case Code::Encoding: return "Could not encode " + message + " for the local database.";
  }
  return "SQLite operation failed: " + message;
}

}  // namespace velmoran::ledger
