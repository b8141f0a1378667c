#include "catalogs/workbuddy_catalog_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/sha256.h"
#include "support/temp_home.h"
#include "tool_database_fixture.h"

namespace velmoran::catalogs {
namespace {

using tool_database_fixture::quoted;
using tool_database_fixture::ToolDatabase;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

constexpr std::int64_t kCreated = 1'765'000'000;  // 2025-12-06, seconds

class WorkBuddyCatalogReaderTest : public ::testing::Test {
 protected:
  std::string path() const { return WorkBuddyCatalogReader::defaultDatabasePath(home_.path()); }
  ToolDatabase& db() {
    if (!db_) db_ = std::make_unique<ToolDatabase>(path(), schema_);
    return *db_;
  }
  // A new database of this schema for the rows inserted next.
  void startOver(const std::string& schema) {
    db_.reset();
    std::remove(path().c_str());
    schema_ = schema;
  }
  // One row; `columns` override the defaults as SQL literals.
  void insert(const std::string& id, const std::map<std::string, std::string>& columns = {}) {
    std::map<std::string, std::string> row = {{"id", id},
                                              {"cwd", "'/home/u/proj'"},
                                              {"title", "'标题'"},
                                              {"status", "'idle'"},
                                              {"created_at", std::to_string(kCreated)},
                                              {"updated_at", std::to_string(kCreated + 60)},
                                              {"prompt", "'secret prompt'"}};
    for (const auto& [k, v] : columns) row[k] = v;
    std::string names, values;
    for (const auto& [k, v] : row) {
      names += (names.empty() ? "" : ",") + k;
      values += (values.empty() ? "" : ",") + v;
    }
    db().exec("INSERT INTO sessions (" + names + ") VALUES (" + values + ")");
  }
  std::vector<ledger::WorkBuddySessionSummary> read(int limit = 80, CatalogReadLimits limits = {}) {
    return WorkBuddyCatalogReader::readSummaries(path(), limit, limits).valueOr({});
  }

  testing::TempHome home_;
  std::string schema_ = tool_database_fixture::kWorkBuddySchema;
  std::unique_ptr<ToolDatabase> db_;
};

// The reader's contract is the table and its columns: how the file stores
// the rows is WorkBuddy's business.
// What a giant value costs in memory is measured, not in time: a loaded
// machine must not end the read first.
const CatalogReadLimits kUnhurried{std::chrono::minutes(10), nullptr};

const auto kTableKinds = tool_database_fixture::tableKinds(tool_database_fixture::kWorkBuddySchema);

TEST_F(WorkBuddyCatalogReaderTest, MissingDatabaseHasNoStampAndNoRows) {
  EXPECT_EQ(WorkBuddyCatalogReader::currentStamp(path()), std::nullopt);
  const auto rows = WorkBuddyCatalogReader::readSummaries(path());
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().code, CatalogDatabaseError::Code::Unreadable);
}

TEST_F(WorkBuddyCatalogReaderTest, ReadsARowIntoASummary) {
  insert("' s1 '", {{"custom_title", "'  '"}, {"title", "'a\tb\nc'"}, {"status", "' Running '"},
                    {"model", "' gpt '"}, {"cwd", "'/home/u/proj/'"},
                    {"last_activity_at", std::to_string((kCreated + 120) * 1000)}});
  const auto rows = read();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].sessionID, "s1");
  EXPECT_EQ(rows[0].title, "a b c");
  EXPECT_EQ(rows[0].rawStatus, "running");
  EXPECT_EQ(rows[0].modelName, "gpt");
  EXPECT_EQ(rows[0].projectName, "proj");
  // Over the untrimmed working directory as stored.
  EXPECT_EQ(rows[0].cwdDigest, "sha256:" + Sha256::hex("/home/u/proj/"));
  EXPECT_EQ(rows[0].createdAt, Instant::fromMillis(kCreated * 1000));
  EXPECT_EQ(rows[0].updatedAt, Instant::fromMillis((kCreated + 120) * 1000));  // last activity in ms wins
}

TEST_F(WorkBuddyCatalogReaderTest, SkipsBadRowsAndKeepsTheRest) {
  const std::string id161(161, 'x');
  insert("'bad-created'", {{"created_at", "946684800"}});
  insert("'ok-created'", {{"created_at", "946684801"}, {"updated_at", "946684802"}});
  insert("'no-updated'", {{"updated_at", "NULL"}, {"last_activity_at", "0"}});
  insert("'background'", {{"is_background_automation", "1"}});
  insert("'deleted'", {{"deleted_at", "5"}});
  insert("'kept-deleted-0'", {{"deleted_at", "0"}, {"transport", "'remote'"}});
  insert(quoted(id161));
  insert(quoted(std::string(160, 'y')));
  insert(quoted("a\u200Db"));
  insert("'long-status'", {{"status", quoted(std::string(65, 's'))}});
  insert("'null-status'", {{"status", "NULL"}});
  insert("'ms-seconds'", {{"created_at", "10000000000"}});
  insert("'model-121'", {{"model", quoted(std::string(121, 'm'))}});
  insert("'root-cwd'", {{"cwd", "'/'"}});
  insert("'null-cwd'", {{"cwd", "NULL"}});
  insert("'early-update'", {{"updated_at", std::to_string(kCreated - 100)}});
  std::map<std::string, ledger::WorkBuddySessionSummary> byID;
  for (const auto& row : read()) byID[row.sessionID] = row;
  for (const char* skipped : {"bad-created", "no-updated", "background", "deleted", "long-status", "ms-seconds"}) {
    EXPECT_EQ(byID.count(skipped), 0u) << skipped;
  }
  EXPECT_EQ(byID.count(id161), 0u);
  EXPECT_EQ(byID.count("a\u200Db"), 0u);
  for (const char* kept : {"ok-created", "kept-deleted-0", "null-status", "model-121", "root-cwd", "null-cwd"}) {
    EXPECT_EQ(byID.count(kept), 1u) << kept;
  }
  EXPECT_EQ(byID.count(std::string(160, 'y')), 1u);
  EXPECT_EQ(byID["null-status"].rawStatus, "idle");
  EXPECT_EQ(byID["model-121"].modelName, std::nullopt);
  EXPECT_EQ(byID["root-cwd"].projectName, std::nullopt);
  EXPECT_TRUE(byID["root-cwd"].cwdDigest.has_value());
  EXPECT_EQ(byID["null-cwd"].cwdDigest, std::nullopt);
  EXPECT_EQ(byID["early-update"].updatedAt, byID["early-update"].createdAt);
}

TEST_F(WorkBuddyCatalogReaderTest, ClampsTheLimitAndOrdersNewestFirst) {
  for (int i = 0; i < 205; ++i) {
    insert(quoted("s" + std::to_string(i)), {{"updated_at", std::to_string(kCreated + i)}});
  }
  EXPECT_EQ(read(0).size(), 1u);
  EXPECT_EQ(read(0)[0].sessionID, "s204");
  EXPECT_EQ(read(500).size(), 200u);
  EXPECT_EQ(read().size(), 80u);
}

TEST_F(WorkBuddyCatalogReaderTest, CleansTitles) {
  const std::string block = "<context_window a=1>\nctx\n</context_window>";
  const struct {
    std::optional<std::string> in;
    std::optional<std::string> want;
  } kCases[] = {
      {std::nullopt, std::nullopt},
      {" \n ", std::nullopt},
      {block, std::nullopt},
      {block + " x " + block, "x <context_window a=1> ctx </context_window>"},
      {"<user_message id=\"1\">hello</user_message>", "hello"},
      {"<user_message a <user_message b>x</user_message", "x</user_message"},
      {"a <user_message b", "a <user_message b"},
      {"<user_message>a</user_message><user_message>b", "ab"},
      {"a\u200Bb\x01" "c", "abc"},
      {repeat("中", 200), repeat("中", 120)},
      {repeat("😀", 120), repeat("😀", 90)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in.value_or("<none>"));
    EXPECT_EQ(WorkBuddyCatalogReader::sanitizeTitle(c.in), c.want);
  }
}

TEST_F(WorkBuddyCatalogReaderTest, StampFollowsTheDatabaseAndItsLog) {
  insert("'s1'");
  const auto first = WorkBuddyCatalogReader::currentStamp(path());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->walModifiedNanos.has_value());
  EXPECT_GT(first->walSize, 0u);
  EXPECT_EQ(WorkBuddyCatalogReader::currentStamp(path()), first);
  insert("'s2'");  // only the log grows
  const auto second = WorkBuddyCatalogReader::currentStamp(path());
  EXPECT_NE(second, first);
  EXPECT_EQ(second->mainSize, first->mainSize);
  // The reader never writes: the stamp is the same after a read.
  EXPECT_EQ(read().size(), 2u);
  EXPECT_EQ(WorkBuddyCatalogReader::currentStamp(path()), second);
}

TEST_F(WorkBuddyCatalogReaderTest, RefusesLinksDirectoriesAndForeignFiles) {
  insert("'s1'");
  const std::string link = home_.path() + "/link.db";
  ASSERT_EQ(::symlink(path().c_str(), link.c_str()), 0);
  EXPECT_EQ(WorkBuddyCatalogReader::currentStamp(link), std::nullopt);
  EXPECT_EQ(WorkBuddyCatalogReader::readSummaries(link).error().code, CatalogDatabaseError::Code::Unreadable);
  const std::string dir = home_.path() + "/dir.db";
  ::mkdir(dir.c_str(), 0700);
  EXPECT_EQ(WorkBuddyCatalogReader::currentStamp(dir), std::nullopt);
  home_.writeFile("garbage.db", std::string(4096, 'g'));
  EXPECT_EQ(WorkBuddyCatalogReader::readSummaries(home_.path() + "/garbage.db").error().code,
            CatalogDatabaseError::Code::Unreadable);
  ToolDatabase other(home_.path() + "/other.db", "CREATE TABLE sessions (id TEXT, title TEXT);");
  other.exec("INSERT INTO sessions VALUES ('x', 't')");
  EXPECT_EQ(WorkBuddyCatalogReader::readSummaries(other.path()).error().code,
            CatalogDatabaseError::Code::UnexpectedShape);
}

TEST_F(WorkBuddyCatalogReaderTest, ReadsWhileWorkBuddyIsNotRunningAndAfterTheFileWasReplaced) {
  insert("'s1'");
  db().close();  // WorkBuddy quit: the log is checkpointed and removed
  ASSERT_EQ(read().size(), 1u);
  // WorkBuddy replaces its database (a restore, a migration) between two reads.
  {
    ToolDatabase replacement(home_.path() + "/new.db", tool_database_fixture::kWorkBuddySchema);
    replacement.exec("INSERT INTO sessions (id, status, created_at, updated_at) VALUES ('s2', 'idle', " +
                     std::to_string(kCreated) + ", " + std::to_string(kCreated + 1) + ")");
  }
  const auto before = WorkBuddyCatalogReader::currentStamp(path());
  ASSERT_EQ(std::rename((home_.path() + "/new.db").c_str(), path().c_str()), 0);
  EXPECT_NE(WorkBuddyCatalogReader::currentStamp(path()), before);
  const auto rows = read();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].sessionID, "s2");
}

TEST_F(WorkBuddyCatalogReaderTest, ALockedDatabaseGivesNoRowsAfterTheBusyTimeout) {
  ToolDatabase rollback(path(), tool_database_fixture::kWorkBuddySchema, /*wal=*/false);
  rollback.exec("INSERT INTO sessions (id, status, created_at, updated_at) VALUES ('s1', 'idle', " +
                std::to_string(kCreated) + ", " + std::to_string(kCreated + 1) + ")");
  rollback.exec("BEGIN EXCLUSIVE; UPDATE sessions SET title = 'x';");
  EXPECT_TRUE(read().empty());
  rollback.exec("COMMIT");
  EXPECT_EQ(read().size(), 1u);
}

// A title of unclosed "<user_message" tags several megabytes long: only
// the title's budget of it is cleaned, once per row, and the read's
// deadline and stop flag reach the work on it.
TEST_F(WorkBuddyCatalogReaderTest, AMultiMegabyteTitleOfUnclosedTagsIsCleanedWithinTheReadsLimits) {
  const std::string tags = repeat("<user_message", 320'000);  // 4.2 MB
  insert("'s1'", {{"custom_title", quoted(tags)}, {"title", quoted(tags)}, {"cwd", quoted("/" + tags)}});
  const auto rows = read();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, tags.substr(0, CatalogDatabase::kMaxTitleCharacters));
  // Longer than any path: no directory rather than a cut one.
  EXPECT_EQ(rows[0].projectName, std::nullopt);
  EXPECT_EQ(rows[0].cwdDigest, std::nullopt);

  CatalogReadStop stopped;
  stopped.stop();
  const struct {
    const char* name;
    CatalogReadLimits limits;
    CatalogDatabaseError::Code want;
  } kCases[] = {
      {"a deadline already passed", {std::chrono::milliseconds(0), nullptr}, CatalogDatabaseError::Code::TimedOut},
      {"the owner stopped", {std::chrono::hours(1), &stopped}, CatalogDatabaseError::Code::Stopped},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto limited = WorkBuddyCatalogReader::readSummaries(path(), 80, c.limits);
    ASSERT_FALSE(limited.ok());
    EXPECT_EQ(limited.error().code, c.want);
  }
}

TEST_F(WorkBuddyCatalogReaderTest, AnOrdinaryTitleIsTheSameWhateverTheRowHoldsBesideIt) {
  const std::string block = "<context_window>" + std::string(20'000, 'c') + "</context_window>";
  insert("'s1'", {{"custom_title", quoted(block + "<user_message>修复 登录</user_message>")},
                  {"title", "NULL"}});
  insert("'s2'", {{"custom_title", "NULL"}, {"title", quoted(repeat("  ", 10'000) + repeat("中", 200))}});
  std::map<std::string, std::string> titles;
  for (const auto& row : read()) titles[row.sessionID] = row.title;
  EXPECT_EQ(titles["s1"], "修复 登录");
  EXPECT_EQ(titles["s2"], repeat("中", 120));
}

TEST_F(WorkBuddyCatalogReaderTest, ATableWithoutRowidReadsAsAnOrdinaryOne) {
  std::vector<std::vector<ledger::WorkBuddySessionSummary>> reads;
  for (const auto& kind : kTableKinds) {
    startOver(kind.schema);
    insert("' s1 '", {{"custom_title", "'  '"}, {"title", "'a\tb\nc'"}, {"status", "' Running '"},
                      {"model", "' gpt '"}, {"cwd", "'/home/u/proj/'"},
                      {"last_activity_at", std::to_string((kCreated + 120) * 1000)}});
    insert("'s2'", {{"custom_title", "'<user_message>修复 登录</user_message>'"}, {"model", "NULL"}});
    insert("'s3'", {{"cwd", "NULL"}, {"status", "NULL"}, {"updated_at", std::to_string(kCreated + 7)}});
    insert("'s4'", {{"title", quoted(repeat("中", 200))}, {"transport", "'remote'"}, {"deleted_at", "0"}});
    insert("'s5'", {{"cwd", "'/'"}, {"created_at", std::to_string(kCreated * 1000)}, {"updated_at", "NULL"},
                    {"last_activity_at", std::to_string(kCreated + 30)}});
    reads.push_back(read());
  }
  ASSERT_EQ(reads[0].size(), 5u);
  EXPECT_EQ(reads[1], reads[0]);
}

// Rows of 16 to 32 MB values in every kind of column, the giant ones
// newest: while they are chosen and read, SQLite holds their budgets in a
// table with a rowid, and one value at a time in one without, never a
// row's values at once; each row comes out as its budgets make it.
TEST_F(WorkBuddyCatalogReaderTest, GiantValuesAreNeverHeldWhole) {
  using tool_database_fixture::repeatedSql;
  constexpr std::int64_t kMiB = 1 << 20;
  constexpr std::int64_t kLargestValue = 32 * kMiB;
  const std::int64_t maxPeaks[] = {8 * kMiB, kLargestValue + 8 * kMiB};
  for (std::size_t k = 0; k < std::size(kTableKinds); ++k) {
    SCOPED_TRACE(kTableKinds[k].name);
    startOver(kTableKinds[k].schema);
    const std::string newest = std::to_string(kCreated + 600);
    insert("'tags'", {{"title", repeatedSql("<user_message", kLargestValue / 13)}, {"updated_at", newest}});
    insert("'blob'", {{"custom_title", "randomblob(" + std::to_string(kLargestValue) + ")"},
                      {"cwd", "'/' || " + repeatedSql("d", 16 * kMiB)}, {"updated_at", newest}});
    insert("'tail'", {{"title", "'短'"}, {"model", repeatedSql("m", 16 * kMiB)},
                      {"deleted_at", repeatedSql("0", 16 * kMiB)},
                      {"last_activity_at", repeatedSql("0", 16 * kMiB)}, {"updated_at", newest}});
    insert("'ordinary'", {{"title", "'修复 登录'"}, {"model", "'gpt'"}});
    std::map<std::string, ledger::WorkBuddySessionSummary> byID;
    const auto peak = tool_database_fixture::sqlitePeakBytesDuring([&] {
      for (auto& row : read(80, kUnhurried)) byID[row.sessionID] = std::move(row);
    });
    EXPECT_LT(peak, maxPeaks[k]) << peak;
    ASSERT_EQ(byID.size(), 4u);
    EXPECT_EQ(byID["tags"].title, repeat("<user_message", 32).substr(0, CatalogDatabase::kMaxTitleCharacters));
    EXPECT_EQ(byID["blob"].cwdDigest, std::nullopt);
    EXPECT_EQ(byID["tail"].title, "短");
    EXPECT_EQ(byID["tail"].modelName, std::nullopt);
    EXPECT_EQ(byID["ordinary"].title, "修复 登录");
    EXPECT_EQ(byID["ordinary"].modelName, "gpt");
    EXPECT_EQ(byID["ordinary"].cwdDigest, "sha256:" + Sha256::hex("/home/u/proj"));
  }
}

}  // namespace
}  // namespace velmoran::catalogs
