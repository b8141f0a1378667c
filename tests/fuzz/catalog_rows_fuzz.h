#pragma once

// What the catalog row fuzz targets share: the input read as rows of a
// tool's table (one a line, values split by TAB, "\N" for NULL, every other
// value bound as text so the column's type decides what it becomes), the
// database built in memory and written where the reader looks, and the
// checks every summary's texts pass.
//
// A value grows past the input's few kilobytes through repeats: "\*N:" and
// the text up to the next "\*" (or the value's end) stand for that text N
// times, so "[\*600000:{},\*{}]" is a 1.8 MB JSON column of empty objects
// and "\*150000:<user_message" a 2 MB title of unclosed tags. Repeats stop
// at 2 MiB a value and 4 MiB an input: enough for a row whose work grows
// faster than its size to show in the time check below.
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogs/catalog_database.h"
#include "fuzz_scratch.h"
#include "platform/unicode_text.h"

namespace velmoran::catalog_rows_fuzz {

using Row = std::vector<std::optional<std::string>>;

inline void require(bool condition) {
  if (!condition) std::abort();
}

inline constexpr std::size_t kMaxValueBytes = 2 << 20;
inline constexpr std::size_t kMaxInputBytes = 4 << 20;

// The value with its repeats spelled out; `budget` is what the input has left.
inline std::string expanded(std::string_view value, std::size_t& budget) {
  constexpr std::string_view kRepeat = "\\*";
  std::string out;
  while (!value.empty()) {
    const std::size_t mark = value.find(kRepeat);
    out.append(value.substr(0, mark));
    if (mark == std::string_view::npos) break;
    value.remove_prefix(mark + kRepeat.size());
    std::size_t count = 0;
    while (!value.empty() && value.front() >= '0' && value.front() <= '9' && count < 100'000'000) {
      count = count * 10 + static_cast<std::size_t>(value.front() - '0');
      value.remove_prefix(1);
    }
    if (value.empty() || value.front() != ':') continue;  // no repeat: the mark goes
    value.remove_prefix(1);
    const std::size_t end = value.find(kRepeat);
    const std::string_view pattern = value.substr(0, end);
    value = end == std::string_view::npos ? std::string_view() : value.substr(end + kRepeat.size());
    for (std::size_t i = 0; i < count && !pattern.empty(); ++i) {
      if (out.size() + pattern.size() > kMaxValueBytes || pattern.size() > budget) break;
      out.append(pattern);
      budget -= pattern.size();
    }
  }
  return out;
}

// At most `columns` values a row; missing ones are NULL.
inline std::vector<Row> rowsOf(std::string_view input, std::size_t columns) {
  std::vector<Row> rows;
  std::size_t budget = kMaxInputBytes;
  while (!input.empty()) {
    const std::size_t newline = input.find('\n');
    std::string_view line = input.substr(0, newline);
    input = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    Row row;
    while (row.size() < columns) {
      const std::size_t tab = line.find('\t');
      const std::string_view value = line.substr(0, tab);
      if (value == "\\N") row.emplace_back(std::nullopt);
      else row.emplace_back(expanded(value, budget));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    row.resize(columns);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Writes a database of `schema` holding `rows` in `table` to `path`; the
// number of rows the table took (a repeated key is dropped).
inline int writeDatabase(const std::string& path, const char* schema, const char* table,
                         const std::vector<Row>& rows) {
  sqlite3* db = nullptr;
  require(sqlite3_open(":memory:", &db) == SQLITE_OK);
  require(sqlite3_exec(db, schema, nullptr, nullptr, nullptr) == SQLITE_OK);
  int taken = 0;
  if (!rows.empty()) {
    std::string sql = std::string("INSERT OR IGNORE INTO ") + table + " VALUES (?";
    for (std::size_t i = 1; i < rows.front().size(); ++i) sql += ", ?";
    sql += ")";
    sqlite3_stmt* insert = nullptr;
    require(sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr) == SQLITE_OK);
    for (const auto& row : rows) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        const int column = static_cast<int>(i) + 1;
        if (row[i]) sqlite3_bind_text(insert, column, row[i]->data(), static_cast<int>(row[i]->size()), SQLITE_STATIC);
        else sqlite3_bind_null(insert, column);
      }
      require(sqlite3_step(insert) == SQLITE_DONE);
      taken += sqlite3_changes(db);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
  }
  sqlite3_int64 size = 0;
  unsigned char* image = sqlite3_serialize(db, "main", &size, 0);
  require(image != nullptr);
  fuzz_scratch::writeFile(path, std::string_view(reinterpret_cast<const char*>(image), static_cast<std::size_t>(size)));
  sqlite3_free(image);
  sqlite3_close(db);
  return taken;
}

inline void checkLabel(const std::string& text, std::size_t maxBytes) {
  require(UnicodeText::isSafeLabel(text, maxBytes) && catalogs::CatalogDatabase::trimmed(text) == text);
}

inline void checkTitle(const std::string& title) {
  require(!title.empty() && title.size() <= catalogs::CatalogDatabase::kMaxTitleBytes);
  require(UnicodeText::isValidUtf8(title) && !UnicodeText::containsControlCharacter(title));
  // Runs of white space fold to one space; the cut at 120 characters may end on one.
  require(title.front() != ' ' && title.find("  ") == std::string::npos);
}

inline void checkWorkspace(const std::optional<std::string>& projectName, const std::optional<std::string>& cwdDigest) {
  if (projectName) require(UnicodeText::isSafeLabel(*projectName, 128) && projectName->find('/') == std::string::npos);
  if (!cwdDigest) return;
  require(cwdDigest->size() == 71 && cwdDigest->starts_with("sha256:"));
  require(cwdDigest->find_first_not_of("0123456789abcdef", 7) == std::string::npos);
}

inline std::chrono::nanoseconds threadCpuTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// One read with a short deadline ends within a generous multiple of it,
// done or timed out, whatever its rows hold: the work on each row is within
// the deadline, and no column costs more than its budget. The read's own
// processor time is measured, so a busy machine does not count; the
// reader runs SQLite on the calling thread. `read` takes the limits and
// gives the reader's result.
template <typename Read>
void checkReadEndsByItsDeadline(Read read) {
  constexpr auto kDeadline = std::chrono::milliseconds(50);
  // Room for a sanitized build loading megabyte rows; a row whose cleaning
  // grows with the square of its size costs many seconds.
  constexpr auto kBound = kDeadline * 40;
  const auto start = threadCpuTime();
  const auto result = read(catalogs::CatalogReadLimits{kDeadline, nullptr});
  require(threadCpuTime() - start < kBound);
  require(result.ok() || result.error().code == catalogs::CatalogDatabaseError::Code::TimedOut);
}

// The instants a catalog keeps: after 2000 and before 2100.
inline void checkInstant(Instant at) {
  require(at.millis > 946'684'800'000 && at.millis < 4'102'444'800'000);
}

// A bad row is skipped without affecting the others: with one more good
// row, `probe`, the reader gives it (checked by `checkProbe`) besides what
// it gave before. Only while the rows so far stay under the reader's limit
// and none has the probe's identifier. `read` writes the rows to the
// database and reads it.
template <typename Summary, typename Read, typename CheckProbe>
void checkOneMoreRow(std::vector<Row> rows, int taken, int limit, Row probe, const std::vector<Summary>& summaries,
                     Read read, CheckProbe checkProbe) {
  if (taken >= limit) return;
  for (const auto& row : rows) {
    if (row[0] && catalogs::CatalogDatabase::trimmed(*row[0]) == *probe[0]) return;
  }
  rows.push_back(std::move(probe));
  auto probed = read(rows);
  const std::string& id = *rows.back()[0];
  const auto found = std::find_if(probed.begin(), probed.end(), [&](const Summary& s) { return s.sessionID == id; });
  require(found != probed.end());
  checkProbe(*found);
  probed.erase(found);
  require(std::is_permutation(probed.begin(), probed.end(), summaries.begin(), summaries.end()));
}

}  // namespace velmoran::catalog_rows_fuzz
