#include "ledger/store_error.h"

namespace velmoran::ledger {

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
