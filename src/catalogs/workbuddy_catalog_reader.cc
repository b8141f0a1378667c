/*
 * Lists WorkBuddy's newest sessions as summaries. readSummaries gives CatalogDatabase::readRows
 * the table, the query builder and a callback; the callback passes each row to summaryOfRow, which
 * fills a summary or drops the row. The column numbers used there and in the query are positions
 * in kColumns, so a change to that list must be carried through both. Titles and times go through
 * sanitizeTitle and parseTimestamp, and a time that cannot be used drops its row, while a title
 * that cannot be used has a fallback.
 */
#include "catalogs/workbuddy_catalog_reader.h"

#include <algorithm>
#include <cmath>

#include <sqlite3.h>

#include "catalogs/codex_reader_support.h"
#include "platform/unicode_text.h"

namespace velmoran::catalogs {
namespace {

using Database = CatalogDatabase;

// Of each row, only what the summary needs: prompts and messages are never read.
constexpr CatalogColumn kColumns[] = {
    {"id", Database::kMaxFieldBytes},          {"cwd", Database::kMaxPathBytes},
    {"title", Database::kMaxTitleSourceBytes}, {"custom_title", Database::kMaxTitleSourceBytes},
    {"status", Database::kMaxFieldBytes},      {"created_at", Database::kMaxNumberBytes},
    {"updated_at", Database::kMaxNumberBytes}, {"last_activity_at", Database::kMaxNumberBytes},
    {"deleted_at", Database::kMaxNumberBytes}, {"is_background_automation", Database::kMaxNumberBytes},
    {"model", Database::kMaxFieldBytes},       {"transport", Database::kMaxFieldBytes}};
constexpr CatalogTable kTable{"sessions", kColumns};

// The newest update first. Only the limit's rows are kept while sorting,
// each cut to its budgets.
std::string query(CatalogCuts& cut) {
  // Positions 6, 7 and 5 are updated_at, last_activity_at and created_at, so a row with a NULL
  // updated_at is sorted by its last activity, and failing that by its creation.
  return "SELECT " + cut.columns(kTable) + "\nFROM sessions\nORDER BY COALESCE(" + cut.column(kColumns[6]) + ", " +
         cut.column(kColumns[7]) + ", " + cut.column(kColumns[5]) + ") DESC\nLIMIT ?";
}

constexpr std::size_t kMaxIdentifierBytes = 160;
constexpr std::size_t kMaxNameBytes = 120;
constexpr std::size_t kMaxStatusBytes = 64;

// The first "<context_window" ... "</context_window>" block, shortest span.
std::string withoutContextWindow(std::string text) {
  // The opening text has no '>', so a tag with attributes matches too: `a<context_window
  // n="1">b</context_window>c` becomes `ac`. Without a closing tag the text stays whole.
  static constexpr std::string_view kOpen = "<context_window";
  static constexpr std::string_view kClose = "</context_window>";
  const auto open = text.find(kOpen);
  if (open == std::string::npos) return text;
  const auto close = text.find(kClose, open + kOpen.size());
  if (close == std::string::npos) return text;
  text.erase(open, close + kClose.size() - open);
  return text;
}

// Every "<user_message...>" and "</user_message...>" tag; the text between
// stays. One pass: the '>' that closes a tag is looked for at most once
// past each point, so a title of many unclosed tags costs its length.
std::string withoutUserMessageTags(std::string_view text) {
  static constexpr std::string_view kTag = "user_message";
  std::string out;
  out.reserve(text.size());
  std::size_t close = 0;  // the first '>' at or after where it was last looked for
  bool closeKnown = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<') {
      std::size_t name = i + 1;
      if (name < text.size() && text[name] == '/') ++name;
      // `name` is at most text.size() here, which compare accepts; a larger position would throw.
      // Only the start of the tag name is compared, so `<user_message_id>` is removed as well.
      if (text.compare(name, kTag.size(), kTag) == 0) {
        const std::size_t from = name + kTag.size();
        if (!closeKnown || (close != std::string_view::npos && close < from)) {
          close = text.find('>', from);
          closeKnown = true;
        }
        // No '>' is left: no later tag can close either.
        if (close == std::string_view::npos) break;
        i = close + 1;
        continue;
      }
    }
    out += text[i++];
  }
  // After the break, `i` still stands on the '<' of the unclosed tag, so that tag and all after it
  // are kept as they are. After a full scan nothing is left to add.
  out.append(text.substr(i));
  return out;
}

std::optional<std::string> fieldText(sqlite3_stmt* row, int column) {
  return CatalogDatabase::columnText(row, column, CatalogDatabase::kMaxFieldBytes);
}

std::optional<std::string> titleOf(sqlite3_stmt* row, int column) {
  return WorkBuddyCatalogReader::sanitizeTitle(
      CatalogDatabase::columnText(row, column, CatalogDatabase::kMaxTitleSourceBytes));
}

std::optional<ledger::WorkBuddySessionSummary> summaryOfRow(sqlite3_stmt* row) {
  const auto id = CatalogDatabase::safeTrimmedText(fieldText(row, 0), kMaxIdentifierBytes);
  if (!id) return std::nullopt;
  // SQLite reads NULL as 0 here, so a row without the flag counts as an ordinary session.
  if (sqlite3_column_int64(row, 9) != 0) return std::nullopt;  // a background automation
  // NULL, 0 and negative values mean not deleted. The type is asked first, because SQLite leaves
  // it undefined once a value has been converted.
  if (sqlite3_column_type(row, 8) != SQLITE_NULL && sqlite3_column_int64(row, 8) >= 1) return std::nullopt;
  // A longer one is no working directory: a cut one would name another.
  const std::string cwd = CatalogDatabase::columnBytes(row, 1) <= CatalogDatabase::kMaxPathBytes
                              ? CatalogDatabase::columnText(row, 1, CatalogDatabase::kMaxPathBytes).value_or("")
                              : std::string();
  const std::string status =
      CodexReaderSupport::asciiLowercased(CatalogDatabase::trimmed(fieldText(row, 4).value_or("idle")));
  // A missing status was read as "idle" and passes; one that is blank after trimming, or too long,
  // drops the row and is not cut.
  if (status.empty() || status.size() > kMaxStatusBytes) return std::nullopt;
  const auto createdAt = WorkBuddyCatalogReader::parseTimestamp(sqlite3_column_int64(row, 5));
  if (!createdAt) return std::nullopt;
  // NULL reads as 0, so the column that is set wins. With both unset the value is 0,
  // parseTimestamp gives none and the row is dropped, even if it has a creation time.
  const auto lastActivity =
      WorkBuddyCatalogReader::parseTimestamp(std::max(sqlite3_column_int64(row, 6), sqlite3_column_int64(row, 7)));
  if (!lastActivity) return std::nullopt;

  ledger::WorkBuddySessionSummary summary;
  summary.sessionID = *id;
  // Each candidate is cleaned before the choice, so a custom title that holds nothing but tags
  // gives way to the plain title, and then to the default.
  auto title = titleOf(row, 3);
  if (!title) title = titleOf(row, 2);
  summary.title = title ? std::move(*title) : std::string(WorkBuddyCatalogReader::kDefaultTitle);
  if (const auto trimmedCwd = CatalogDatabase::trimmed(cwd); !trimmedCwd.empty()) {
    summary.projectName = CatalogDatabase::lastPathComponent(trimmedCwd, kMaxNameBytes);
  }
  // The digest covers the path as read, with surrounding blanks, while the project name comes from
  // the trimmed one.
  if (!cwd.empty()) summary.cwdDigest = CatalogDatabase::digest(cwd);
  summary.modelName = CatalogDatabase::safeTrimmedText(fieldText(row, 10), kMaxNameBytes);
  summary.rawStatus = status;
  summary.createdAt = *createdAt;
  // Keeps updatedAt from ever lying before createdAt.
  summary.updatedAt = std::max(*lastActivity, *createdAt);
  return summary;
}

}  // namespace

std::string WorkBuddyCatalogReader::defaultDatabasePath(const std::string& home) {
  return home + "/.workbuddy/workbuddy.db";
}

std::optional<WorkBuddyDatabaseStamp> WorkBuddyCatalogReader::currentStamp(const std::string& databasePath) {
  return CatalogDatabase::currentStamp(databasePath);
}

Result<std::vector<ledger::WorkBuddySessionSummary>, CatalogDatabaseError> WorkBuddyCatalogReader::readSummaries(
    const std::string& databasePath, int limit, const CatalogReadLimits& limits) {
  std::vector<ledger::WorkBuddySessionSummary> summaries;
  const auto eachRow = [&summaries](sqlite3_stmt* row, CatalogDatabase::RowDeadline) {
    if (auto summary = summaryOfRow(row)) summaries.push_back(std::move(*summary));
  };
  // The limit counts rows before summaryOfRow drops some: of 80 rows with 5 deleted, at most 75
  // summaries come back. On an error, those already gathered are discarded.
  auto read = CatalogDatabase::readRows(databasePath, kTable, &query, limit, limits, eachRow);
  if (!read.ok()) return Err(read.error());
  return summaries;
}

std::optional<std::string> WorkBuddyCatalogReader::sanitizeTitle(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  const std::string_view trimmedTitle = CatalogDatabase::trimmed(*title);
  if (trimmedTitle.empty()) return std::nullopt;
  // The context block goes first, together with any user_message tags inside it; then
  // `<user_message>Fix</user_message>` becomes `Fix`.
  return CatalogDatabase::finishTitle(withoutUserMessageTags(withoutContextWindow(std::string(trimmedTitle))));
}

std::optional<Instant> WorkBuddyCatalogReader::parseTimestamp(std::int64_t value) {
  if (value < 1) return std::nullopt;
  // 1,700,000,000 is taken as seconds, and 1,700,000,000,000 is divided to the same instant.
  // Values just above the switch fail the range check: 10,000,000,001 becomes about 10,000,000 s,
  // which is too early.
  const double seconds = value <= 10'000'000'000 ? static_cast<double>(value) : static_cast<double>(value) / 1000.0;
  if (!std::isfinite(seconds) || seconds <= 946684800.0 || seconds >= 4102444800.0) return std::nullopt;
  return Instant::fromSeconds(seconds);
}

}  // namespace velmoran::catalogs
