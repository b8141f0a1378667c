/*
 * Gives tests their own SQLite connection for running statements and reading results back as plain
 * text that compares easily, plus helpers for a file's mode bits and contents. A failed open, exec
 * or prepare is thrown as std::runtime_error, so a broken fixture stops the test at that point.
 */
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmoran::ledger::raw_database {

// A direct connection to a ledger file, for arranging fixtures and checking
// rows behind the store's back.
class RawDatabase {
 public:
  explicit RawDatabase(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + path);
    }
    // Waits up to two seconds for a lock held by another connection instead of failing at once
    // with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 2000);
  }
  ~RawDatabase() { sqlite3_close_v2(db_); }
  // A copy would close the same handle a second time.
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      // SQLite allocates the message, so it is copied before being freed and the copy goes into
      // the exception.
      std::string text = message != nullptr ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(text + " in: " + sql);
    }
  }

  // Every row of a query, each column as text ("NULL" for NULL), joined with "|".
  std::vector<std::string> rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
    }
    std::vector<std::string> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += "|";
        // The type is read before the text, because converting a column can change what its type
        // reports.
        if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
          row += "NULL";
        } else {
          row.append(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        }
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
  }

  std::string value(const std::string& sql) {
    auto r = rows(sql);
    // Gives the whole first row, so several columns come back joined with "|".
    return r.empty() ? std::string("<no row>") : r.front();
  }

  std::int64_t count(const std::string& table) { return std::stoll(value("SELECT COUNT(*) FROM " + table)); }

  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

inline unsigned modeOf(const std::string& path) {
  // lstat reports on a symbolic link itself rather than its target. The mask drops the file type,
  // so 0100600 becomes 0600, and no masked mode can equal the failure value.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFFFFFFu;
  return st.st_mode & 07777;
}

inline std::string fileBytes(const std::string& path) {
  // A file that cannot be opened gives an empty string, just like an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace velmoran::ledger::raw_database
