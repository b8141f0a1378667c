#pragma once

#include <cstdint>
#include <string>

namespace velmoran::ledger {

// The ledger's failure. Its description is shown to the user unaltered (as a
// backend notice, or after "本地会话快照刷新失败："), so the texts are fixed.
// `detail` adds what the log needs (the path, the SQL step) and is never shown.
struct StoreError {
  enum class Code {
    Open,                      // the database could not be opened; `message`
    Query,                     // a statement or script failed; `message`
    Sqlite,                    // a statement failed; `sqliteCode` and `message`
    UnsupportedSchema,         // user_version is newer than this build; `schemaVersion`
    ReadOnly,                  // a write was refused: the ledger is read-only
    InvalidUsageSnapshot,      // a quota reading failed its checks
    InvalidInteractionRecord,  // an interaction id or error code failed its checks
  };

  Code code = Code::Query;
  std::string message;
  std::int32_t sqliteCode = 0;     // extended result code, for Code::Sqlite
  std::int32_t schemaVersion = 0;  // for Code::UnsupportedSchema
  std::string detail;

  static StoreError open(std::string message) { return {Code::Open, std::move(message), 0, 0, {}}; }
  static StoreError query(std::string message) { return {Code::Query, std::move(message), 0, 0, {}}; }
  static StoreError sqlite(std::int32_t code, std::string message) {
    return {Code::Sqlite, std::move(message), code, 0, {}};
  }
  static StoreError unsupportedSchema(std::int32_t version) {
    return {Code::UnsupportedSchema, {}, 0, version, {}};
  }
  static StoreError readOnly() { return {Code::ReadOnly, {}, 0, 0, {}}; }
  static StoreError invalidUsageSnapshot() { return {Code::InvalidUsageSnapshot, {}, 0, 0, {}}; }
  static StoreError invalidInteractionRecord() { return {Code::InvalidInteractionRecord, {}, 0, 0, {}}; }

  // SQLite's primary result code (the low 8 bits of the extended code).
  int primarySqliteCode() const { return sqliteCode & 0xff; }

  std::string description() const;

  // Texts of the store's own that travel in `message`.
  static constexpr const char* kDatabaseClosed = "database is closed";
  static constexpr const char* kCouldNotBind = "could not bind SQLite value";
  static constexpr const char* kIntegrityCheckFailed = "The local database failed its integrity check.";
  static constexpr const char* kNotWritable = "database is not writable and cannot be recovered read-only";
  static constexpr const char* kUnknownError = "unknown error";
};

}  // namespace velmoran::ledger
