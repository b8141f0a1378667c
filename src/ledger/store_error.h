#pragma once

#include <cstdint>
#include <string>

#include "ledger/agent_event_validator.h"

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
    InvalidEvent,              // an event or identifier failed validation; `validation`
    File,                      // a file-system step failed; `message` is its description
    Encoding,                  // a record could not be put in its stored form; `message` names it
  };

  Code code = Code::Query;
  std::string message;
  std::int32_t sqliteCode = 0;     // extended result code, for Code::Sqlite
  std::int32_t schemaVersion = 0;  // for Code::UnsupportedSchema
  std::string detail;
  AgentEventValidationError validation = AgentEventValidationError::InvalidIdentity;  // for Code::InvalidEvent

  static StoreError open(std::string message) { return make(Code::Open, std::move(message)); }
  static StoreError query(std::string message) { return make(Code::Query, std::move(message)); }
  static StoreError sqlite(std::int32_t code, std::string message) {
    StoreError e = make(Code::Sqlite, std::move(message));
    e.sqliteCode = code;
    return e;
  }
  static StoreError unsupportedSchema(std::int32_t version) {
    StoreError e = make(Code::UnsupportedSchema, {});
    e.schemaVersion = version;
    return e;
  }
  static StoreError readOnly() { return make(Code::ReadOnly, {}); }
  static StoreError invalidUsageSnapshot() { return make(Code::InvalidUsageSnapshot, {}); }
  static StoreError invalidInteractionRecord() { return make(Code::InvalidInteractionRecord, {}); }
  static StoreError invalidEvent(AgentEventValidationError error) {
    StoreError e = make(Code::InvalidEvent, {});
    e.validation = error;
    return e;
  }
  // `description` is the file error's own text; `detail` its path and errno.
  static StoreError file(std::string description, std::string detail) {
    StoreError e = make(Code::File, std::move(description));
    e.detail = std::move(detail);
    return e;
  }

  // `what` names the record ("the event"); `detail` says why.
  static StoreError encoding(std::string what, std::string detail) {
    StoreError e = make(Code::Encoding, std::move(what));
    e.detail = std::move(detail);
    return e;
  }
  // An event that passed validation and still has no wire form: a text that
  // is not UTF-8 or a time outside the years 0000 to 9999.
  static StoreError unencodableEvent() {
    return encoding("the event", "a text is not UTF-8 or the time lies outside the years 0000 to 9999");
  }

  // SQLite's primary result code (the low 8 bits of the extended code).
  int primarySqliteCode() const { return sqliteCode & 0xff; }
  // A cause that passes without anyone changing the ledger's contents: the
  // file locked by another program past the busy timeout, the disk full,
  // the file or its folder read-only, an I/O or open failure. A write that
  // meets one is tried again later.
  bool isPassing() const;
  // The file is damaged: SQLite found corruption, no database at all, or the
  // integrity check failed.
  bool isCorruption() const;

  std::string description() const;

  static StoreError make(Code code, std::string message) {
    StoreError e;
    e.code = code;
    e.message = std::move(message);
    return e;
  }

  // Texts of the store's own that travel in `message`.
  static constexpr const char* kDatabaseClosed = "database is closed";
  static constexpr const char* kCouldNotBind = "could not bind SQLite value";
  static constexpr const char* kIntegrityCheckFailed = "The local database failed its integrity check.";
  static constexpr const char* kNotWritable = "database is not writable and cannot be recovered read-only";
  static constexpr const char* kUnknownError = "unknown error";
};

}  // namespace velmoran::ledger
