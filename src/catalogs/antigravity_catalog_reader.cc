/*
 * Turns the rows of a SQLite table of conversation summaries into session summaries.
 * readSummaries() gives CatalogDatabase::readRows() a query builder and a row callback; the table
 * is checked, the query run, and summaryOfRow() called for each row. A row without a usable
 * identifier or modification time is dropped alone, while a failed read gives up the whole list.
 * The parsing helpers answer none for text they refuse, and no state is kept between calls.
 */
#include "catalogs/antigravity_catalog_reader.h"

#include <cmath>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "platform/canonical_json.h"
#include "platform/iso8601.h"
#include "platform/percent_encoding.h"
#include "platform/unicode_text.h"

namespace velmoran::catalogs {
namespace {

using Database = CatalogDatabase;

// Of each row, only what the summary needs: no conversation text is read.
// The two times are read as text.
constexpr CatalogColumn kColumns[] = {
    {"conversation_id", Database::kMaxFieldBytes},
    {"title", Database::kMaxTitleSourceBytes},
    {"last_modified_time", Database::kMaxFieldBytes},
    {"last_user_input_time", Database::kMaxFieldBytes},
    {"workspace_uris", AntigravityCatalogReader::kMaxWorkspaceBytes},
    {"status", Database::kMaxFieldBytes},
    {"parent_conversation_id", Database::kMaxFieldBytes},
    {"agent_name", Database::kMaxFieldBytes},
    {"nesting_depth", Database::kMaxNumberBytes},
    {"not_fully_idle", Database::kMaxNumberBytes},
    {"killed", Database::kMaxNumberBytes}};
// The order of kColumns is also the order of the SELECT, and summaryOfRow() reads by position: a
// column added in the middle shifts every number after it. A listed column the table lacks fails
// the whole read.
constexpr CatalogTable kTable{"conversation_summaries", kColumns};

// The newest modification first, a time compared by its first bytes: any
// time the reader takes is shorter. Only the limit's rows are kept while
// sorting, each cut to its budgets.
constexpr std::size_t kMaxSortTimeBytes = 64;
// Built only after the table was checked, because how a column is cut depends on whether the table
// has a usable rowid. readRows() binds the clamped limit to the one placeholder.
std::string query(CatalogCuts& cut) {
  return "SELECT " + cut.columns(kTable) + "\nFROM conversation_summaries\nORDER BY " +
         cut.column({"last_modified_time", kMaxSortTimeBytes}) + " DESC\nLIMIT ?";
}

// These limits count bytes, not characters: 128 bytes hold at most 42 Chinese characters of three
// bytes each.
constexpr std::size_t kMaxIdentifierBytes = 160;
constexpr std::size_t kMaxAgentNameBytes = 120;
constexpr std::size_t kMaxProjectNameBytes = 128;

// Changes only a to z, whatever the locale, so the bytes of longer UTF-8 characters pass through
// unharmed.
std::string asciiUppercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The order of the tests is the precedence: a RUNNING status with killed = 1 gives "cancelled",
// and an unknown status with notFullyIdle = 1 gives "working". An empty or unknown status with
// both at 0 counts as "completed". The status must arrive trimmed and in upper case.
std::string normalizedStatus(std::string_view status, std::int64_t notFullyIdle, std::int64_t killed) {
  if (killed != 0 || status == "CASCADE_RUN_STATUS_CANCELING") return "cancelled";
  if (status == "CASCADE_RUN_STATUS_RUNNING" || status == "CASCADE_RUN_STATUS_BUSY" || notFullyIdle != 0) {
    return "working";
  }
  return "completed";
}

// The path of a "file://" URL (host ignored, query and fragment cut,
// percent escapes decoded), or the text itself when it is not one.
std::optional<std::string> workspacePath(std::string_view entry) {
  constexpr std::string_view kScheme = "file://";
  if (entry.substr(0, kScheme.size()) != kScheme) return std::string(entry);
  std::string_view rest = entry.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // Cut before decoding, so that an escaped "%3F" or "%23" in a folder's name stays part of the
  // path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto decoded = PercentEncoding::decode(rest);
  if (!decoded || !UnicodeText::isValidUtf8(*decoded)) return std::nullopt;
  return decoded;
}

std::optional<std::string> fieldText(sqlite3_stmt* row, int column) {
  return CatalogDatabase::columnText(row, column, CatalogDatabase::kMaxFieldBytes);
}

std::optional<ledger::AntigravitySessionSummary> summaryOfRow(sqlite3_stmt* row,
                                                             CatalogDatabase::RowDeadline deadline) {
  const auto id = CatalogDatabase::safeTrimmedText(fieldText(row, 0), kMaxIdentifierBytes);
  if (!id) return std::nullopt;
  const auto updatedAt = AntigravityCatalogReader::parseTimestamp(fieldText(row, 2));
  if (!updatedAt) return std::nullopt;
  const auto userInputAt = AntigravityCatalogReader::parseTimestamp(fieldText(row, 3));

  ledger::AntigravitySessionSummary summary;
  summary.sessionID = *id;
  summary.updatedAt = *updatedAt;
  // The last user input serves as creation time unless it is missing or later than the update.
  // With an update at 10:00, an input at 09:30 gives 09:30 and one at 10:05 gives 10:00, so
  // createdAt never passes updatedAt.
  summary.createdAt = userInputAt && *userInputAt <= *updatedAt ? *userInputAt : *updatedAt;
  // A longer list is refused unread: cut, it would not be JSON.
  if (CatalogDatabase::columnBytes(row, 4) <= AntigravityCatalogReader::kMaxWorkspaceBytes) {
    // The deadline goes along because this parsing runs between SQLite's steps, where its progress
    // handler is not called.
    auto workspace = AntigravityCatalogReader::parseWorkspaceURIs(
        CatalogDatabase::columnText(row, 4, AntigravityCatalogReader::kMaxWorkspaceBytes), deadline);
    summary.projectName = std::move(workspace.projectName);
    summary.cwdDigest = std::move(workspace.cwdDigest);
  }
  // trimmed() returns a view into the temporary string, which lives only to the end of this
  // statement; asciiUppercased() copies it in time.
  const std::string status = asciiUppercased(CatalogDatabase::trimmed(fieldText(row, 5).value_or("")));
  auto parent = CatalogDatabase::safeTrimmedText(fieldText(row, 6), kMaxIdentifierBytes);
  summary.agentType = CatalogDatabase::safeTrimmedText(fieldText(row, 7), kMaxAgentNameBytes);
  // SQLite gives 0 for NULL, so a missing depth counts as top level.
  const std::int64_t depth = sqlite3_column_int64(row, 8);
  // A top-level row that names itself as parent is stored without one.
  if (parent && !(*parent == summary.sessionID && depth < 1)) summary.parentSessionID = std::move(parent);
  summary.normalizedStatus = normalizedStatus(status, sqlite3_column_int64(row, 9), sqlite3_column_int64(row, 10));
  auto title = AntigravityCatalogReader::sanitizeTitle(
      CatalogDatabase::columnText(row, 1, CatalogDatabase::kMaxTitleSourceBytes));
  if (!title) title = summary.agentType;
  summary.title = title ? std::move(*title) : std::string(AntigravityCatalogReader::kDefaultTitle);
  return summary;
}

}  // namespace

std::string AntigravityCatalogReader::defaultDatabasePath(const std::string& home) {
  return home + "/.gemini/antigravity/conversation_summaries.db";
}

std::optional<AntigravityDatabaseStamp> AntigravityCatalogReader::currentStamp(const std::string& databasePath) {
  return CatalogDatabase::currentStamp(databasePath);
}

Result<std::vector<ledger::AntigravitySessionSummary>, CatalogDatabaseError> AntigravityCatalogReader::readSummaries(
    const std::string& databasePath, int limit, const CatalogReadLimits& limits) {
  std::vector<ledger::AntigravitySessionSummary> summaries;
  const auto eachRow = [&summaries](sqlite3_stmt* row, CatalogDatabase::RowDeadline deadline) {
    // Dropped rows have already counted towards the query's limit, so the list can be shorter than
    // the limit.
    if (auto summary = summaryOfRow(row, deadline)) summaries.push_back(std::move(*summary));
  };
  auto read = CatalogDatabase::readRows(databasePath, kTable, &query, limit, limits, eachRow);
  // Rows gathered before the failure are discarded, so a partial list is never taken for a full
  // one.
  if (!read.ok()) return Err(read.error());
  return summaries;
}

std::optional<Instant> AntigravityCatalogReader::parseTimestamp(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string value(CatalogDatabase::trimmed(*text));
  if (value.empty()) return std::nullopt;
  for (const std::string_view refused : {"0001-", "1970-", "1969-"}) {
    if (value.compare(0, refused.size(), refused) == 0) return std::nullopt;
  }
  // Index 10 is the place right after "YYYY-MM-DD"; a first space anywhere else is left for the
  // parser to judge.
  if (value.find(' ') == 10) value[10] = 'T';
  if (const auto dot = value.find('.'); dot != std::string::npos) {
    // The search starts after the dot, so the date's hyphens are not taken for a zone sign. The
    // fraction is cut, not rounded: ".123987+08:00" becomes ".123+08:00", and ".5Z" becomes
    // ".500Z".
    auto end = value.find_first_of("+-Zz", dot + 1);
    if (end == std::string::npos) end = value.size();
    std::string fraction = value.substr(dot + 1, end - dot - 1).substr(0, 3);
    fraction.resize(3, '0');
    value = value.substr(0, dot + 1) + fraction + value.substr(end);
  }
  const auto instant = Iso8601::parse(value);
  // Both bounds are themselves refused: the first seconds of 2000 and of 2100 in UTC.
  if (!instant || instant->seconds() <= 946684800.0 || instant->seconds() >= 4102444800.0) return std::nullopt;
  return instant;
}

AntigravityCatalogReader::Workspace AntigravityCatalogReader::parseWorkspaceURIs(
    const std::optional<std::string>& text, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!text || text->size() > kMaxWorkspaceBytes) return {};
  const std::string_view trimmedText = CatalogDatabase::trimmed(*text);
  if (trimmedText.empty()) return {};
  // An array of texts nests one deep.
  const auto parsed = CanonicalJson::parseBounded(trimmedText, {kMaxWorkspaceValues, 1, deadline});
  if (!parsed.ok()) return {};
  const nlohmann::json& array = parsed.value();
  // front() on an empty array is undefined, so emptiness is ruled out here.
  if (!array.is_array() || array.empty()) return {};
  for (const auto& element : array) {
    // One element that is not text refuses the whole list, though only the first is used.
    if (!element.is_string()) return {};
  }
  const std::string_view first = CatalogDatabase::trimmed(array.front().get_ref<const std::string&>());
  if (first.empty()) return {};
  const auto path = workspacePath(first);
  // Tested after decoding, so a control character written as "%0A" is caught too.
  if (!path || path->empty() || UnicodeText::containsControlCharacter(*path)) return {};
  // The digest covers the whole path as given: "/work/app" and "/work/app/" share the name "app"
  // but not the digest. For "/" the name is none and the digest is still set.
  return {CatalogDatabase::lastPathComponent(*path, kMaxProjectNameBytes), CatalogDatabase::digest(*path)};
}

std::optional<std::string> AntigravityCatalogReader::sanitizeTitle(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  // A title with nothing visible left becomes none, which lets summaryOfRow() fall back to the
  // agent's name and then to the default.
  return CatalogDatabase::finishTitle(CatalogDatabase::trimmed(*title));
}

}  // namespace velmoran::catalogs
