/*
 * Checks how AntigravityCatalogReader turns rows of the conversation_summaries table into session
 * summaries, using a real SQLite file under a temporary home. Tests add rows with insert(), which
 * creates the database on first use, and get them back through readByID() as a map keyed by
 * session ID. Timestamp and workspace parsing are also called directly with literal text. The last
 * two tests repeat their rows in tables with and without a rowid, and call startOver() before
 * inserting because the schema is fixed once the database exists.
 */
#include "catalogs/antigravity_catalog_reader.h"

#include <cstdio>
#include <map>

#include <gtest/gtest.h>

#include "platform/iso8601.h"
#include "platform/sha256.h"
#include "support/temp_home.h"
#include "tool_database_fixture.h"

namespace velmoran::catalogs {
namespace {

using tool_database_fixture::quoted;
using tool_database_fixture::ToolDatabase;

class AntigravityCatalogReaderTest : public ::testing::Test {
 protected:
  std::string path() const { return AntigravityCatalogReader::defaultDatabasePath(home_.path()); }
  ToolDatabase& db() {
    // Created on first use, so that startOver() can still change the schema and a test that never
    // calls insert() can put a database of its own at path().
    if (!db_) db_ = std::make_unique<ToolDatabase>(path(), schema_);
    return *db_;
  }
  // A new database of this schema for the rows inserted next.
  void startOver(const std::string& schema) {
    // The old database is closed before its file is removed; the next insert() then finds db_
    // empty and builds a new file from schema_.
    db_.reset();
    std::remove(path().c_str());
    schema_ = schema;
  }
  // Column values are SQL expressions pasted in as they stand: text brings its own quotes, while
  // NULL, 1 or a zeroblob() call goes in bare. The id is the exception and is quoted here.
  void insert(const std::string& id, const std::map<std::string, std::string>& columns = {}) {
    std::map<std::string, std::string> row = {{"conversation_id", quoted(id)},
                                              {"title", "'对话'"},
                                              {"last_modified_time", "'2026-12-14T10:00:00Z'"},
                                              {"status", "'CASCADE_RUN_STATUS_IDLE'"}};
    // A given column replaces its default or joins the row. The map's sorted order then gives
    // names and values the same sequence.
    for (const auto& [k, v] : columns) row[k] = v;
    std::string names, values;
    for (const auto& [k, v] : row) {
      names += (names.empty() ? "" : ",") + k;
      values += (values.empty() ? "" : ",") + v;
    }
    db().exec("INSERT INTO conversation_summaries (" + names + ") VALUES (" + values + ")");
  }
  std::map<std::string, ledger::AntigravitySessionSummary> readByID(CatalogReadLimits limits = {}) {
    std::map<std::string, ledger::AntigravitySessionSummary> out;
    const auto rows = AntigravityCatalogReader::readSummaries(path(), AntigravityCatalogReader::kDefaultLimit, limits);
    // A failed read ends as an empty map, just like a table without usable rows. Tests therefore
    // need a count, a size or at(), which throws on a missing ID; operator[] would quietly make a
    // default summary.
    for (auto& row : rows.valueOr({})) out[row.sessionID] = row;
    return out;
  }

  // Declared before db_ so that it is destroyed after it, once the database inside this home is
  // closed.
  testing::TempHome home_;
  std::string schema_ = tool_database_fixture::kAntigravitySchema;
  std::unique_ptr<ToolDatabase> db_;
};

// The reader's contract is the table and its columns: how the file stores
// the rows is Antigravity's business.
// What a giant value costs in memory is measured, not in time: a loaded
// machine must not end the read first.
const CatalogReadLimits kUnhurried{std::chrono::minutes(10), nullptr};

// The order counts: the table with a rowid comes first, the one without second. The tests below
// compare reads[1] with reads[0] and pick their memory limit by the same index.
const auto kTableKinds = tool_database_fixture::tableKinds(tool_database_fixture::kAntigravitySchema);

TEST_F(AntigravityCatalogReaderTest, MapsStatuses) {
  // The killed flag outranks the status text: this row says RUNNING and still comes out as
  // cancelled.
  insert("killed", {{"killed", "1"}, {"status", "'CASCADE_RUN_STATUS_RUNNING'"}});
  insert("canceling", {{"status", "'CASCADE_RUN_STATUS_CANCELING'"}});
  insert("running", {{"status", "'  cascade_run_status_running '"}});
  insert("busy", {{"status", "'CASCADE_RUN_STATUS_BUSY'"}});
  // With no status text, not_fully_idle decides: 0 gives completed and 1 gives working.
  insert("null-idle", {{"status", "NULL"}, {"not_fully_idle", "0"}});
  insert("null-busy", {{"status", "NULL"}, {"not_fully_idle", "1"}});
  insert("other", {{"status", "'SOMETHING'"}});
  const std::map<std::string, std::string> want = {
      {"killed", "cancelled"}, {"canceling", "cancelled"}, {"running", "working"},  {"busy", "working"},
      {"null-idle", "completed"}, {"null-busy", "working"}, {"other", "completed"}};
  const auto rows = readByID();
  for (const auto& [id, status] : want) {
    ASSERT_EQ(rows.count(id), 1u) << id;
    EXPECT_EQ(rows.at(id).normalizedStatus, status) << id;
  }
}

TEST_F(AntigravityCatalogReaderTest, ParsesTimes) {
  // An offset is converted to UTC (10:20 at +08:00 is 02:20Z) and fractions are cut to
  // milliseconds, .123456 to .123. Text without a zone and bare epoch numbers are refused. The
  // start of 2000 is itself out of range, one second later is in, and the start of 2100 is out
  // again.
  const struct {
    const char* text;
    std::optional<std::string> want;
  } kCases[] = {
      {"2024-05-01 10:20:30.123456+08:00", "2024-05-01T02:20:30.123Z"},
      {"2024-05-01T10:20:30.1Z", "2024-05-01T10:20:30.100Z"},
      {"  2024-05-01T10:20:30Z ", "2024-05-01T10:20:30.000Z"},
      {"2024-05-01T10:20:30", std::nullopt},
      {"1714558830", std::nullopt},
      {"1970-01-01T00:00:01Z", std::nullopt},
      {"2000-01-01T00:00:00Z", std::nullopt},
      {"2000-01-01T00:00:01Z", "2000-01-01T00:00:01.000Z"},
      {"2100-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto got = AntigravityCatalogReader::parseTimestamp(std::string(c.text));
    EXPECT_EQ(got ? std::optional(Iso8601::format(*got)) : std::nullopt, c.want);
  }
}

TEST_F(AntigravityCatalogReaderTest, ReadsWorkspaces) {
  using W = AntigravityCatalogReader::Workspace;
  // The digest covers the decoded path exactly, trailing slash included, while the name drops that
  // slash. A name of 128 characters is kept; one of 129 is left out rather than cut, and the
  // digest stays. The root folder likewise has a digest but no name.
  const struct {
    std::optional<std::string> in;
    W want;
  } kCases[] = {
      {R"(["file:///home/u/my%20proj", "/second"])", {"my proj", "sha256:" + Sha256::hex("/home/u/my proj")}},
      {R"(["/home/u/p/"])", {"p", "sha256:" + Sha256::hex("/home/u/p/")}},
      {R"(["/"])", {std::nullopt, "sha256:" + Sha256::hex("/")}},
      {"not json", {}},
      {"[]", {}},
      {"[1, 2]", {}},
      {std::nullopt, {}},
      {"[\"/a/" + std::string(128, 'n') + "\"]", {std::string(128, 'n'), "sha256:" + Sha256::hex("/a/" + std::string(128, 'n'))}},
      {"[\"/a/" + std::string(129, 'n') + "\"]", {std::nullopt, "sha256:" + Sha256::hex("/a/" + std::string(129, 'n'))}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in.value_or("<none>"));
    EXPECT_EQ(AntigravityCatalogReader::parseWorkspaceURIs(c.in), c.want);
  }
}

TEST_F(AntigravityCatalogReaderTest, ReadsRowsWithParentsTitlesAndCreationTimes) {
  insert("root", {{"last_user_input_time", "'2026-12-14T09:00:00Z'"}, {"workspace_uris", "'bad'"},
                  {"title", "'<context_window>x</context_window>'"}});
  // Input at 11:00 is later than the last change at 10:00, so createdAt falls back to 10:00 and
  // never lies after updatedAt.
  insert("later-input", {{"last_user_input_time", "'2026-12-14T11:00:00Z'"}});
  // A conversation naming itself as parent loses that parent at nesting depth 0 but keeps it at
  // depth 2.
  insert("self-parent-0", {{"parent_conversation_id", "'self-parent-0'"}, {"nesting_depth", "0"}});
  insert("self-parent-2", {{"parent_conversation_id", "'self-parent-2'"}, {"nesting_depth", "2"}});
  // The parent ID is trimmed to match "root", and a blank title gives way to the agent name.
  insert("child", {{"parent_conversation_id", "' root '"}, {"agent_name", "'reviewer'"}, {"title", "'  '"}});
  insert("untitled", {{"title", "NULL"}});
  // Neither this row nor the next is repaired: a time that can't be parsed or an ID of 161
  // characters drops the whole row.
  insert("numeric-time", {{"last_modified_time", "1765000000"}});
  insert(std::string(161, 'x'));
  const auto rows = readByID();
  EXPECT_EQ(rows.count("numeric-time"), 0u);
  EXPECT_EQ(rows.count(std::string(161, 'x')), 0u);
  const auto at = [](const char* text) { return *Iso8601::parse(text); };
  EXPECT_EQ(rows.at("root").createdAt, at("2026-12-14T09:00:00Z"));
  EXPECT_EQ(rows.at("root").updatedAt, at("2026-12-14T10:00:00Z"));
  EXPECT_EQ(rows.at("root").projectName, std::nullopt);
  EXPECT_EQ(rows.at("root").title, "<context_window>x</context_window>");
  EXPECT_EQ(rows.at("later-input").createdAt, at("2026-12-14T10:00:00Z"));
  EXPECT_EQ(rows.at("self-parent-0").parentSessionID, std::nullopt);
  EXPECT_EQ(rows.at("self-parent-2").parentSessionID, "self-parent-2");
  EXPECT_EQ(rows.at("child").parentSessionID, "root");
  EXPECT_EQ(rows.at("child").agentType, "reviewer");
  EXPECT_EQ(rows.at("child").title, "reviewer");
  EXPECT_EQ(rows.at("untitled").title, "Antigravity 会话");
}

TEST_F(AntigravityCatalogReaderTest, AMissingTableOrColumnIsAnUnexpectedShape) {
  // Opened directly at path() instead of through db(), since insert() needs columns this table
  // lacks.
  ToolDatabase other(path(), "CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT);");
  other.exec("INSERT INTO conversation_summaries VALUES ('a', 't')");
  // The stamp doesn't depend on the table's shape, so it exists even though the read below fails.
  EXPECT_TRUE(AntigravityCatalogReader::currentStamp(path()).has_value());
  const auto rows = AntigravityCatalogReader::readSummaries(path());
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().code, CatalogDatabaseError::Code::UnexpectedShape);
  EXPECT_EQ(rows.error().description(), "会话数据库的结构无法识别");
}

// A workspace list is refused before anything is built for it when it is
// longer than its byte budget or holds more values than its value budget,
// even when its first entry is a good folder.
TEST_F(AntigravityCatalogReaderTest, AnOversizedWorkspaceListIsRefusedUnbuilt) {
  // The first folder comes on top of the count, so the list holds entries + 1 items.
  const auto listOf = [](std::size_t entries, const std::string& entry) {
    std::string out = "[\"file:///home/u/proj\"";
    for (std::size_t i = 0; i < entries; ++i) out += "," + entry;
    return out + "]";
  };
  const std::string overBytes = listOf(4'000'000, "{}");  // 12 MB of [{},{},...]
  const std::string overValues = listOf(AntigravityCatalogReader::kMaxWorkspaceValues, "\"\"");
  // Two fewer extras plus the first folder make kMaxWorkspaceValues - 1 strings, which leaves room
  // for the array itself to count as a value.
  const std::string withinBoth = listOf(AntigravityCatalogReader::kMaxWorkspaceValues - 2, "\"\"");
  ASSERT_GT(overBytes.size(), AntigravityCatalogReader::kMaxWorkspaceBytes);
  // Within the byte budget, so the refusal of overValues can come only from its number of values.
  ASSERT_LE(overValues.size(), AntigravityCatalogReader::kMaxWorkspaceBytes);
  const AntigravityCatalogReader::Workspace proj{"proj", "sha256:" + Sha256::hex("/home/u/proj")};
  EXPECT_EQ(AntigravityCatalogReader::parseWorkspaceURIs(withinBoth), proj);
  EXPECT_EQ(AntigravityCatalogReader::parseWorkspaceURIs(overValues), AntigravityCatalogReader::Workspace{});

  // Four bytes per entry make about 16 MB, more than the 12 MB list already shown to exceed the
  // byte budget.
  insert("big", {{"workspace_uris", quoted(listOf(4'000'000, "\"x\""))}});
  insert("fine", {{"workspace_uris", quoted(withinBoth)}});
  auto rows = readByID();
  ASSERT_EQ(rows.count("big"), 1u);  // the row stays, without its folder
  EXPECT_EQ(rows["big"].projectName, std::nullopt);
  EXPECT_EQ(rows["big"].cwdDigest, std::nullopt);
  EXPECT_EQ(rows["fine"].projectName, "proj");
  EXPECT_EQ(AntigravityCatalogReader::parseWorkspaceURIs(overBytes), AntigravityCatalogReader::Workspace{});
}

TEST_F(AntigravityCatalogReaderTest, ATableWithoutRowidReadsAsAnOrdinaryOne) {
  std::vector<std::map<std::string, ledger::AntigravitySessionSummary>> reads;
  for (const auto& kind : kTableKinds) {
    startOver(kind.schema);
    insert("root", {{"last_user_input_time", "'2026-12-14T09:00:00Z'"}, {"workspace_uris", "'[\"/home/u/p\"]'"},
                    {"title", "'<context_window>x</context_window>'"}});
    insert("child", {{"parent_conversation_id", "' root '"}, {"agent_name", "'reviewer'"}, {"title", "'  '"},
                     {"status", "'CASCADE_RUN_STATUS_RUNNING'"}});
    // A space instead of the T and a +08:00 offset: this time is 03:00:00.5Z.
    insert("untitled", {{"title", "NULL"}, {"killed", "1"}, {"last_modified_time", "'2026-12-14 11:00:00.5+08:00'"}});
    insert("self-parent", {{"parent_conversation_id", "'self-parent'"}, {"nesting_depth", "2"}});
    insert("busy", {{"not_fully_idle", "1"}, {"workspace_uris", "'[\"file:///home/u/my%20proj\"]'"}});
    reads.push_back(readByID());
  }
  // Without this check, two failed reads would compare equal as empty maps.
  ASSERT_EQ(reads[0].size(), 5u);
  EXPECT_EQ(reads[1], reads[0]);
}

// Rows of 12 to 32 MB values, one of them in the column the rows are
// ordered by: while they are chosen and read, SQLite holds their budgets in
// a table with a rowid, and one value at a time in one without, never a
// row's values at once; each row comes out as its budgets make it.
TEST_F(AntigravityCatalogReaderTest, GiantValuesAreNeverHeldWhole) {
  using tool_database_fixture::repeatedSql;
  constexpr std::int64_t kMiB = 1 << 20;
  constexpr std::int64_t kLargestValue = 32 * kMiB;
  // 8 MiB is below the smallest giant value, 12 MiB. The second limit, 40 MiB, has room for one 32
  // MiB value but not for a whole row: "nuls" holds 32 + 12 = 44 MiB and "late" 3 * 16 = 48 MiB.
  const std::int64_t maxPeaks[] = {8 * kMiB, kLargestValue + 8 * kMiB};
  for (std::size_t k = 0; k < std::size(kTableKinds); ++k) {
    SCOPED_TRACE(kTableKinds[k].name);
    startOver(kTableKinds[k].schema);
    insert("nuls", {{"title", "CAST(zeroblob(" + std::to_string(kLargestValue) + ") AS TEXT)"},
                    {"workspace_uris", "'[\"/home/u/p\",' || " + repeatedSql("\"x\",", 3 * kMiB) + " || '\"y\"]'"}});
    // The time is followed by 16 MiB of blanks and must still parse from its start, while the
    // equally long agent name is dropped, not shortened.
    insert("late", {{"last_modified_time", "'2026-12-14T11:00:00Z' || " + repeatedSql(" ", 16 * kMiB)},
                    {"status", "randomblob(" + std::to_string(16 * kMiB) + ")"},
                    {"agent_name", repeatedSql("a", 16 * kMiB)}});
    insert("ordinary", {{"workspace_uris", "'[\"/home/u/p\"]'"}});
    std::map<std::string, ledger::AntigravitySessionSummary> rows;
    // The inserts stay outside the measured call, as building these values takes memory of its
    // own.
    const auto peak = tool_database_fixture::sqlitePeakBytesDuring([&] { rows = readByID(kUnhurried); });
    EXPECT_LT(peak, maxPeaks[k]) << peak;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows["nuls"].title, "Antigravity 会话");
    EXPECT_EQ(rows["nuls"].projectName, std::nullopt);
    EXPECT_EQ(rows["late"].agentType, std::nullopt);
    EXPECT_EQ(rows["late"].updatedAt, *Iso8601::parse("2026-12-14T11:00:00Z"));
    EXPECT_EQ(rows["ordinary"].title, "对话");
    EXPECT_EQ(rows["ordinary"].projectName, "p");
  }
}

}  // namespace
}  // namespace velmoran::catalogs
