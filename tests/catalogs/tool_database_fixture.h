#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <sqlite3.h>

namespace velmoran::tool_database_fixture {

// A tool's database written the way the tool does: a real SQLite file in
// WAL mode, kept open (so its "-wal" file is live) until the object goes.
class ToolDatabase {
 public:
  ToolDatabase(const std::string& path, const std::string& schema, bool wal = true) : path_(path) {
    const auto slash = path.rfind('/');
    std::string dir;
    for (std::size_t i = 1; i <= slash; ++i) {
      if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0700);
    }
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open " + path);
    if (wal) exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
    exec(schema);
  }
  ~ToolDatabase() { close(); }
  // As the tool does when it quits: the last connection removes the log.
  void close() {
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }
  ToolDatabase(const ToolDatabase&) = delete;
  ToolDatabase& operator=(const ToolDatabase&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(message + " in " + sql);
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

inline constexpr const char* kWorkBuddySchema =
    "CREATE TABLE sessions (id TEXT PRIMARY KEY, cwd TEXT, title TEXT, custom_title TEXT, status TEXT,"
    " created_at INTEGER, updated_at INTEGER, last_activity_at INTEGER, deleted_at INTEGER,"
    " is_background_automation INTEGER, model TEXT, transport TEXT, prompt TEXT);";

inline constexpr const char* kAntigravitySchema =
    "CREATE TABLE conversation_summaries (conversation_id TEXT PRIMARY KEY, title TEXT,"
    " last_modified_time TEXT, last_user_input_time TEXT, workspace_uris TEXT, status TEXT,"
    " parent_conversation_id TEXT, agent_name TEXT, nesting_depth INTEGER, not_fully_idle INTEGER,"
    " killed INTEGER);";

// The same table declared WITHOUT ROWID; its first column is its key.
inline std::string withoutRowid(const std::string& schema) {
  return schema.substr(0, schema.rfind(';')) + " WITHOUT ROWID;";
}

// A tool's table as it declares it, and declared WITHOUT ROWID: a reader
// reads both alike.
struct TableKind {
  const char* name;
  std::string schema;
};
inline std::array<TableKind, 2> tableKinds(const std::string& schema) {
  return {{{"a rowid", schema}, {"WITHOUT ROWID", withoutRowid(schema)}}};
}

// A WorkBuddy "sessions" of every column the reader asks for, as a view
// over a count that never ends: a read that runs it never returns.
inline constexpr const char* kEndlessWorkBuddyView =
    "CREATE VIEW sessions AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c)"
    " SELECT 's' || x AS id, '/p' AS cwd, 't' AS title, NULL AS custom_title, 'idle' AS status,"
    " 1765000000 AS created_at, 1765000000 + x AS updated_at, NULL AS last_activity_at, NULL AS deleted_at,"
    " 0 AS is_background_automation, NULL AS model, NULL AS transport FROM c";

// SQL text literal with quotes doubled.
inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The most memory SQLite held at once while `read` ran, beyond what it
// held before: for every connection of the process.
template <typename Read>
std::int64_t sqlitePeakBytesDuring(Read read) {
  sqlite3_int64 before = 0;
  sqlite3_int64 peak = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &before, &peak, /*reset=*/1);
  read();
  sqlite3_int64 now = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &peak, /*reset=*/0);
  return peak - before;
}

// SQL for a text of `count` copies of `piece`, built inside SQLite: a
// giant value without a giant statement.
inline std::string repeatedSql(const std::string& piece, std::int64_t count) {
  return "replace(hex(zeroblob(" + std::to_string(count) + ")), '00', " + quoted(piece) + ")";
}

}  // namespace velmoran::tool_database_fixture
