#include "catalogs/catalog_database.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "catalogs/workbuddy_catalog_reader.h"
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

constexpr std::string_view kOneColumn[] = {"id"};
constexpr CatalogTable kSessions{"sessions", kOneColumn};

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
  const auto read = CatalogDatabase::readRows(workBuddyPath(), kSessions, kEndlessQuery, 200,
                                              {std::chrono::milliseconds(20), nullptr},
                                              [&](sqlite3_stmt*) { ++rows; });
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().code, Code::TimedOut);
  EXPECT_EQ(read.error().description(), "读取会话数据库超时");
  EXPECT_EQ(rows, 1);
}

TEST_F(CatalogDatabaseTest, StoppingTheOwnerInterruptsAReadInProgress) {
  ToolDatabase db(workBuddyPath(), "CREATE TABLE sessions (id TEXT)");
  std::atomic<bool> stop{false};
  std::promise<void> firstRow;
  auto read = std::async(std::launch::async, [&] {
    // A deadline far away: only the stop can end this read in time.
    return CatalogDatabase::readRows(workBuddyPath(), kSessions, kEndlessQuery, 200,
                                     {std::chrono::hours(1), &stop}, [&](sqlite3_stmt*) { firstRow.set_value(); });
  });
  // The read is inside sqlite3_step when the stop comes.
  ASSERT_EQ(firstRow.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  stop.store(true);
  ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto result = read.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, Code::Stopped);
}

}  // namespace
}  // namespace velmoran::catalogs
