#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/instant.h"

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

// What the WorkBuddy and Antigravity readers share: the file-safety test, the
// change stamp, the read-only connection and the text rules for their rows.
// The databases are the tools' own: they are opened read-only, never created,
// and their journal is left alone. Stateless; blocking; any thread but the
// main one.
struct CatalogDatabase {
  // Rows read at most per read, whatever the caller asks.
  static constexpr int kMaxRowLimit = 200;
  static constexpr int kBusyTimeoutMillis = 400;
  static constexpr std::size_t kMaxTitleCharacters = 120;
  static constexpr std::size_t kMaxTitleBytes = 360;

  // An existing regular file that is not a symbolic link.
  static bool isSafeRegularFile(const std::string& path);
  // None when the database file fails the safe-file test.
  static std::optional<CatalogDatabaseStamp> currentStamp(const std::string& path);
  // 1 to 200.
  static int clampedLimit(int limit) { return limit < 1 ? 1 : limit > kMaxRowLimit ? kMaxRowLimit : limit; }

  // Runs `query` (its one parameter bound to the clamped limit) over a
  // read-only connection and hands each row to `eachRow`, in order. A
  // missing or unsafe file, a failed open or prepare (a missing table or
  // column), a lock held past the busy timeout or corruption end the read
  // quietly with the rows so far; the connection is always closed.
  static void readRows(const std::string& path, const char* query, int limit,
                       const std::function<void(sqlite3_stmt* row)>& eachRow);
  // A text column; none for NULL.
  static std::optional<std::string> columnText(sqlite3_stmt* row, int column);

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
