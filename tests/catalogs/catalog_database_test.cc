#include "catalogs/catalog_database.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "catalogs/workbuddy_catalog_reader.h"
#include "platform/unicode_text.h"
#include "support/temp_home.h"
#include "tool_database_fixture.h"

namespace velmoran::catalogs {
namespace {

using tool_database_fixture::ToolDatabase;
using Code = CatalogDatabaseError::Code;

// Counts for ever and yields a row only for 1, so a query over it hands one
// row over and then never ends by itself.
constexpr const char* kEndlessQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c WHERE x = 1 OR x < 0 LIMIT ?";

constexpr CatalogColumn kOneColumn[] = {{"id", CatalogDatabase::kMaxFieldBytes}};
constexpr CatalogTable kSessions{"sessions", kOneColumn};

// A query that is the same whatever table the read finds.
CatalogDatabase::QueryBuilder fixed(std::string sql) {
  return [sql = std::move(sql)](CatalogCuts&) { return sql; };
}

class CatalogDatabaseTest : public ::testing::Test {
 protected:
  std::string workBuddyPath() const { return WorkBuddyCatalogReader::defaultDatabasePath(home_.path()); }

  testing::TempHome home_;
};

TEST_F(CatalogDatabaseTest, ATableThatIsNotAPlainTableOfTheExpectedShapeIsRefusedUnread) {
  struct Case {
    const char* name;
    std::string schema;
    const char* wantDetail;
  };
  const Case cases[] = {
      {"view over an endless query", tool_database_fixture::kEndlessWorkBuddyView, "a view"},
      {"virtual table",
       "CREATE VIRTUAL TABLE sessions USING fts5(id, cwd, title, custom_title, status, created_at, updated_at,"
       " last_activity_at, deleted_at, is_background_automation, model, transport)",
       "a virtual table"},
      {"generated column",
       "CREATE TABLE sessions (id TEXT, cwd TEXT, title TEXT GENERATED ALWAYS AS (printf('%.*c', 1000, 'x')),"
       " custom_title TEXT, status TEXT, created_at INTEGER, updated_at INTEGER, last_activity_at INTEGER,"
       " deleted_at INTEGER, is_background_automation INTEGER, model TEXT, transport TEXT);"
       " INSERT INTO sessions (id, created_at) VALUES ('s', 1765000000)",
       "no plain column title"},
      {"missing column", "CREATE TABLE sessions (id TEXT, title TEXT)", "no plain column cwd"},
      {"missing table", "CREATE TABLE other (id TEXT)", "sessions is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(workBuddyPath().c_str());
    ToolDatabase db(workBuddyPath(), c.schema, /*wal=*/false);
    // Before the shape was checked, the view's read never returned.
    auto rows = std::async(std::launch::async, [&] { return WorkBuddyCatalogReader::readSummaries(workBuddyPath()); });
    ASSERT_EQ(rows.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto result = rows.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, Code::UnexpectedShape);
    EXPECT_NE(result.error().detail.find(c.wantDetail), std::string::npos) << result.error().detail;
  }
}

TEST_F(CatalogDatabaseTest, AReadPastItsDeadlineIsInterruptedWithAnError) {
  ToolDatabase db(workBuddyPath(), "CREATE TABLE sessions (id TEXT)");
  int rows = 0;
  const auto read = CatalogDatabase::readRows(workBuddyPath(), kSessions, fixed(kEndlessQuery), 200,
                                              {std::chrono::milliseconds(20), nullptr},
                                              [&](sqlite3_stmt*, CatalogDatabase::RowDeadline) { ++rows; });
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().code, Code::TimedOut);
  EXPECT_EQ(read.error().description(), "读取会话数据库超时");
  EXPECT_EQ(rows, 1);
}

TEST_F(CatalogDatabaseTest, StoppingTheOwnerInterruptsAReadInProgress) {
  ToolDatabase db(workBuddyPath(), "CREATE TABLE sessions (id TEXT)");
  CatalogReadStop stop;
  std::promise<void> firstRow;
  auto read = std::async(std::launch::async, [&] {
    // A deadline far away: only the stop can end this read in time.
    return CatalogDatabase::readRows(workBuddyPath(), kSessions, fixed(kEndlessQuery), 200,
                                     {std::chrono::hours(1), &stop},
                                     [&](sqlite3_stmt*, CatalogDatabase::RowDeadline) { firstRow.set_value(); });
  });
  // The read is inside sqlite3_step when the stop comes.
  ASSERT_EQ(firstRow.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  stop.stop();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto result = read.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, Code::Stopped);
}

// waitForInterrupt(), on every connection the process opens while the
// object lives: it says it runs, then waits inside the step that calls it,
// where SQLite's progress handler never runs, until its connection is
// interrupted (a statement it prepares is refused so) or the test gives up.
class InterruptWaiter {
 public:
  InterruptWaiter() {
    instance_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&InterruptWaiter::install));
  }
  ~InterruptWaiter() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&InterruptWaiter::install));
    instance_ = nullptr;
  }
  InterruptWaiter(const InterruptWaiter&) = delete;
  InterruptWaiter& operator=(const InterruptWaiter&) = delete;

  std::promise<void> running;
  std::atomic<bool> giveUp{false};

 private:
  static int install(sqlite3* db, const char**, const void*) {
    return sqlite3_create_function(db, "waitForInterrupt", 0, SQLITE_UTF8, nullptr, &InterruptWaiter::wait, nullptr,
                                   nullptr);
  }
  static void wait(sqlite3_context* context, int, sqlite3_value**) {
    sqlite3* db = sqlite3_context_db_handle(context);
    instance_->running.set_value();
    // SQLite offers no wait on its interrupt flag; its parser looks at it.
    while (!instance_->giveUp.load()) {
      sqlite3_stmt* probe = nullptr;
      const int rc = sqlite3_prepare_v2(db, "SELECT 1", -1, &probe, nullptr);
      sqlite3_finalize(probe);
      if (rc == SQLITE_INTERRUPT) break;
      std::this_thread::yield();
    }
    sqlite3_result_null(context);
  }

  static inline InterruptWaiter* instance_ = nullptr;
};

// Within one long step nothing looks at the stop flag: the stop reaches
// the read by interrupting its connection.
TEST_F(CatalogDatabaseTest, StoppingTheOwnerInterruptsAStepThatNeverLooksAtTheFlag) {
  ToolDatabase db(workBuddyPath(), "CREATE TABLE sessions (id TEXT); INSERT INTO sessions VALUES ('a');");
  InterruptWaiter waiter;
  CatalogReadStop stop;
  auto read = std::async(std::launch::async, [&] {
    return CatalogDatabase::readRows(workBuddyPath(), kSessions,
                                     fixed("SELECT waitForInterrupt() FROM sessions LIMIT ?"), 200,
                                     {std::chrono::hours(1), &stop},
                                     [](sqlite3_stmt*, CatalogDatabase::RowDeadline) {});
  });
  const bool running = waiter.running.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (running) stop.stop();
  const bool ended = running && read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  waiter.giveUp = true;  // so that a failure does not hang the suite
  stop.stop();
  ASSERT_TRUE(running);
  EXPECT_TRUE(ended);
  const auto result = read.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, Code::Stopped);
}

// The work on a row runs between SQLite's steps, where its progress
// handler sees nothing: the deadline and the stop flag cover it too, so a
// row that takes long ends the read after it, not at the end of the table.
TEST_F(CatalogDatabaseTest, TheWorkOnARowIsWithinTheDeadlineAndTheStop) {
  ToolDatabase db(workBuddyPath(), "CREATE TABLE sessions (id TEXT); INSERT INTO sessions VALUES ('a'), ('b'), ('c');");
  constexpr const char* kQuery = "SELECT id FROM sessions LIMIT ?";
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;
    bool stopInRow;
    Code want;
  };
  const Case cases[] = {
      {"the row's work outlasts the deadline", std::chrono::milliseconds(0), false, Code::TimedOut},
      {"the owner stops during the row's work", std::chrono::hours(1), true, Code::Stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogReadStop stop;
    int rows = 0;
    const auto read = CatalogDatabase::readRows(workBuddyPath(), kSessions, fixed(kQuery), 200, {c.deadline, &stop},
                                                [&](sqlite3_stmt*, CatalogDatabase::RowDeadline) {
                                                  ++rows;
                                                  if (c.stopInRow) stop.stop();
                                                });
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code, c.want);
    EXPECT_LE(rows, 1);
  }
}

// Only the budget's bytes of a column are taken, never half a character.
TEST_F(CatalogDatabaseTest, AColumnIsCutToItsBudgetAtACharacterBoundary) {
  ToolDatabase db(workBuddyPath(), "CREATE TABLE sessions (id TEXT); INSERT INTO sessions VALUES ('a中b'), (NULL);");
  std::vector<std::optional<std::string>> texts;
  std::vector<std::size_t> bytes;
  const auto eachRow = [&](sqlite3_stmt* row, CatalogDatabase::RowDeadline) {
    texts.push_back(CatalogDatabase::columnText(row, 0, 3));
    bytes.push_back(CatalogDatabase::columnBytes(row, 0));
  };
  const auto read = CatalogDatabase::readRows(workBuddyPath(), kSessions,
                                              fixed("SELECT id FROM sessions ORDER BY rowid LIMIT ?"), 200, {},
                                              eachRow);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(texts, (std::vector<std::optional<std::string>>{"a", std::nullopt}));
  EXPECT_EQ(bytes, (std::vector<std::size_t>{5, 0}));
}

// A value is read only as far as its budget and one byte (in place where
// the table has a rowid, else loaded whole and cut), yet what a reader
// takes of it is what it would take of the whole value: the same text cut
// at any size up to the budget, all it gives a start of the whole text, and
// a size that is exact within the budget and over it beyond. Both of SQLite's text encodings, and every kind of
// table, are read so.
TEST_F(CatalogDatabaseTest, ACutValueReadsAsTheWholeValueDoes) {
  constexpr std::size_t kBudget = 8;
  constexpr CatalogColumn kCut[] = {{"id", kBudget}};
  const struct {
    const char* sql;
    std::string whole;  // as sqlite3_column_text gives it
  } kValues[] = {
      {"''", ""},
      {"'12345678'", "12345678"},
      {"'123456789'", "123456789"},
      {"'1234567中'", "1234567中"},  // the budget ends inside a character
      {"'中中中'", "中中中"},
      {"'😀😀😀'", "😀😀😀"},
      {"'123456789😀'", "123456789😀"},  // UTF-16: the budget's 20 bytes end inside the pair
      {"'ab' || char(0) || 'cdefghijk'", std::string("ab\0cdefghijk", 12)},
      {"x'00FFC3A9E4B8AD414243444546'", std::string("\x00\xFF\xC3\xA9\xE4\xB8\xAD" "ABCDEF", 13)},
      {"42", "42"},
      {"1.5", "1.5"},
      {"NULL", ""},
  };
  const struct {
    const char* name;
    const char* columnsAndOptions;
  } kTables[] = {
      {"a rowid", "(k INTEGER PRIMARY KEY, id)"},
      {"WITHOUT ROWID", "(k INTEGER PRIMARY KEY, id) WITHOUT ROWID"},
      {"a column named rowid", "(k INTEGER PRIMARY KEY, rowid, id)"},
      {"every name of the rowid taken", "(k INTEGER PRIMARY KEY, rowid, _rowid_, oid, id)"},
  };
  const CatalogTable table{"sessions", kCut};
  const auto query = [&](CatalogCuts& cut) {
    return "SELECT " + cut.columns(table) + " FROM sessions ORDER BY k LIMIT ?";
  };
  for (const auto& t : kTables) {
    for (const char* encoding : {"UTF-8", "UTF-16le", "UTF-16be"}) {
      std::remove(workBuddyPath().c_str());
      std::string schema =
          std::string("PRAGMA encoding = '") + encoding + "'; CREATE TABLE sessions " + t.columnsAndOptions + ";";
      for (std::size_t i = 0; i < std::size(kValues); ++i) {
        schema += " INSERT INTO sessions (k, id) VALUES (" + std::to_string(i) + ", " + kValues[i].sql + ");";
      }
      ToolDatabase db(workBuddyPath(), schema, /*wal=*/false);
      std::vector<std::pair<std::optional<std::string>, std::size_t>> got;
      std::vector<std::optional<std::string>> shorter;
      std::vector<std::string> kept;  // all the bytes SQLite gives as text
      std::vector<int> types;
      const auto read = CatalogDatabase::readRows(workBuddyPath(), table, query, 200, {},
                                                  [&](sqlite3_stmt* row, CatalogDatabase::RowDeadline) {
                                                    types.push_back(sqlite3_column_type(row, 0));
                                                    got.emplace_back(CatalogDatabase::columnText(row, 0, kBudget),
                                                                     CatalogDatabase::columnBytes(row, 0));
                                                    shorter.push_back(CatalogDatabase::columnText(row, 0, 3));
                                                    const auto* text = sqlite3_column_text(row, 0);
                                                    kept.emplace_back(reinterpret_cast<const char*>(text),
                                                                      text != nullptr ? sqlite3_column_bytes(row, 0) : 0);
                                                  });
      ASSERT_TRUE(read.ok()) << t.name << " " << encoding << ": " << read.error().detail;
      ASSERT_EQ(got.size(), std::size(kValues));
      for (std::size_t i = 0; i < got.size(); ++i) {
        const std::string& whole = kValues[i].whole;
        SCOPED_TRACE(std::string(t.name) + " " + encoding + " " + kValues[i].sql);
        const int wantType = kValues[i].sql[0] == 'x'   ? SQLITE_BLOB
                             : kValues[i].sql[0] == 'N' ? SQLITE_NULL
                             : kValues[i].sql[0] == '4' ? SQLITE_INTEGER
                             : kValues[i].sql[0] == '1' ? SQLITE_FLOAT
                                                        : SQLITE_TEXT;
        EXPECT_EQ(types[i], wantType);
        if (wantType == SQLITE_NULL) {
          EXPECT_EQ(got[i].first, std::nullopt);
          continue;
        }
        // A blob keeps its bytes whatever the encoding.
        if (std::string_view(encoding) != "UTF-8" && wantType == SQLITE_BLOB) continue;
        EXPECT_EQ(got[i].first, std::string(UnicodeText::prefixOfBytes(whole, kBudget)));
        EXPECT_EQ(shorter[i], std::string(UnicodeText::prefixOfBytes(whole, 3)));
        // Past the budget too, a cut keeps whole characters: never half of
        // a UTF-16 pair, which SQLite would turn into another character.
        EXPECT_TRUE(whole.starts_with(kept[i])) << kept[i];
        if (whole.size() <= kBudget) EXPECT_EQ(got[i].second, whole.size());
        else EXPECT_GT(got[i].second, kBudget);
      }
    }
  }
}

// The stop ends a read inside the SQLite step it is in, not only at its
// next look at the flag: a connection attached to it is interrupted.
TEST_F(CatalogDatabaseTest, StopInterruptsTheStepOfAnAttachedConnection) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  struct Running {
    std::promise<void> promise;
    std::atomic<bool> said{false};
  } running;
  // The handler only says the step runs; it never ends it.
  sqlite3_progress_handler(
      db, 1000,
      [](void* context) {
        auto* state = static_cast<Running*>(context);
        if (!state->said.exchange(true)) state->promise.set_value();
        return 0;
      },
      &running);
  CatalogReadStop stop;
  stop.attach(db);
  auto step = std::async(std::launch::async, [&] {
    sqlite3_stmt* endless = nullptr;
    sqlite3_prepare_v2(db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
                       -1, &endless, nullptr);
    const int rc = sqlite3_step(endless);
    sqlite3_finalize(endless);
    return rc;
  });
  ASSERT_EQ(running.promise.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  stop.stop();
  const bool ended = step.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) sqlite3_interrupt(db);  // so that a failure does not hang the suite
  EXPECT_TRUE(ended);
  EXPECT_EQ(step.get(), SQLITE_INTERRUPT);
  stop.detach(db);
  sqlite3_close(db);
}

}  // namespace
}  // namespace velmoran::catalogs
