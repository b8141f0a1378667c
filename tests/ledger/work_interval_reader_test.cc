#include "ledger/work_interval_reader.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ledger/ledger_store_fixture.h"

namespace velmoran::ledger {
namespace {

using ledger_store_fixture::at;
using ledger_store_fixture::LedgerStoreTest;
using namespace std::chrono_literals;

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 1'740'787'200'000;  // 2025-03-01T00:00Z

class WorkIntervalReaderTest : public LedgerStoreTest {
 protected:
  void SetUp() override {
    LedgerStoreTest::SetUp();
    raw().exec("INSERT INTO providers VALUES ('codex','Codex',1,'connected','{}',NULL,1);"
               "INSERT INTO sessions (id, provider_id, title, state, source, first_seen_at, last_seen_at, revision) "
               "VALUES ('s1','codex','Refactor','working','hook',0,0,1)");
  }
  // `count` intervals of ten minutes, one every `spacing`, the last one
  // starting at `lastStart`.
  void intervals(std::int64_t lastStart, int count, std::int64_t spacing) {
    raw().exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
               std::to_string(count) + ") INSERT INTO work_intervals (provider_id, session_id, start_at, end_at, "
               "reason) SELECT 'codex', 's1', " + std::to_string(lastStart) + " - i * " + std::to_string(spacing) +
               ", " + std::to_string(lastStart + 10 * kMinute) + " - i * " + std::to_string(spacing) +
               ", 'working' FROM n");
  }
  void interval(std::int64_t start, std::optional<std::int64_t> end) {
    raw().exec("INSERT INTO work_intervals (provider_id, session_id, start_at, end_at, reason) VALUES "
               "('codex','s1'," + std::to_string(start) + "," + (end ? std::to_string(*end) : "NULL") + ",'working')");
  }
  std::unique_ptr<WorkIntervalReader> openReader() {
    auto reader = WorkIntervalReader::open(ledgerPath());
    EXPECT_TRUE(reader.ok()) << (reader.ok() ? "" : reader.error().description());
    return reader.ok() ? std::move(reader).value() : nullptr;
  }
  static std::vector<std::int64_t> ids(const std::vector<WorkIntervalRecord>& records) {
    std::vector<std::int64_t> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
  }
};

// Counts the virtual-machine steps of a day read on a connection of the
// test's own: the rows a read visits, whatever plan SQLite picked.
struct CountedRead {
  std::vector<std::int64_t> ids;
  std::int64_t steps = 0;
};
CountedRead countedDayRead(const std::string& path, std::int64_t dayStart) {
  raw_database::RawDatabase db(path, SQLITE_OPEN_READONLY);
  CountedRead counted;
  sqlite3_progress_handler(
      db.get(), 1,
      [](void* steps) {
        ++*static_cast<std::int64_t*>(steps);
        return 0;
      },
      &counted.steps);
  SQLiteStatementCache statements(db.get());
  auto records = WorkIntervalReader::query(statements, at(dayStart), at(dayStart + 24 * kHour));
  EXPECT_TRUE(records.ok()) << (records.ok() ? "" : records.error().description());
  if (records.ok()) {
    for (const auto& r : *records) counted.ids.push_back(r.id);
  }
  return counted;
}

// The intervals running into a day are found without walking back through
// every earlier one: a year of history before the day adds no step.
TEST_F(WorkIntervalReaderTest, ADayReadCostsTheSameWhateverTheHistoryBeforeIt) {
  const std::int64_t day = kDay + 400 * 24 * kHour;
  intervals(day + 23 * kHour, 60, 30 * kMinute);    // the day and the hours before it
  interval(day - 3 * 24 * kHour, std::nullopt);     // open since three days
  interval(day - 2 * 24 * kHour, day + 2 * kHour);  // a long one running into the day
  interval(day - 20 * kMinute, day + 5 * kMinute);  // a short one running into the day
  const CountedRead small = countedDayRead(ledgerPath(), day);
  ASSERT_EQ(small.ids.size(), 50u);  // 47 begun in the day, the open, the long and the short one

  intervals(day - 5 * 24 * kHour, 20'000, 25 * kMinute);  // about a year before
  const CountedRead large = countedDayRead(ledgerPath(), day);
  EXPECT_EQ(large.ids, small.ids);
  EXPECT_EQ(large.steps, small.steps);
}

TEST_F(WorkIntervalReaderTest, AReadGivesWhatTheStoreGives) {
  intervals(kDay + 20 * kHour, 100, 17 * kMinute);
  interval(kDay - 30 * kHour, std::nullopt);
  interval(kDay - 8 * kHour, kDay + kHour);
  auto reader = openReader();
  ASSERT_NE(reader, nullptr);
  const std::atomic<bool> wanted{false};
  for (const auto& [from, to] : {std::pair{kDay, kDay + 24 * kHour}, std::pair{kDay + 3 * kHour, kDay + 4 * kHour},
                                 std::pair{kDay - 48 * kHour, kDay + 48 * kHour}, std::pair{kDay, kDay}}) {
    SCOPED_TRACE(from - kDay);
    auto read = reader->read(at(from), at(to), wanted);
    auto stored = store_->workIntervals(at(from), at(to));
    ASSERT_TRUE(read.ok() && stored.ok());
    EXPECT_EQ(ids(*read), ids(*stored));
  }
}

// The flag raised while the read runs stops it; the connection reads again.
TEST_F(WorkIntervalReaderTest, ARaisedFlagStopsTheReadAndTheNextReadRuns) {
  intervals(kDay + 23 * kHour, 2'000, 5 * kMinute);
  auto reader = openReader();
  ASSERT_NE(reader, nullptr);
  std::atomic<bool> cancelled{false};
  int checks = 0;
  reader->setProgressHook([&] {
    ++checks;
    cancelled = true;
  });
  auto stopped = reader->read(at(kDay - 7 * 24 * kHour), at(kDay + 24 * kHour), cancelled);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().primarySqliteCode(), SQLITE_INTERRUPT);
  EXPECT_EQ(checks, 1);

  reader->setProgressHook({});
  const std::atomic<bool> wanted{false};
  auto again = reader->read(at(kDay - 7 * 24 * kHour), at(kDay + 24 * kHour), wanted);
  ASSERT_TRUE(again.ok()) << again.error().description();
  EXPECT_EQ(again->size(), 2'000u);
  // A flag raised before the read begins stops it before any query.
  auto refused = reader->read(at(kDay), at(kDay + kHour), cancelled);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().primarySqliteCode(), SQLITE_INTERRUPT);
}

// The ledger commits while a read is held in the middle of its rows; the
// read answers from the snapshot it began with.
TEST_F(WorkIntervalReaderTest, TheStoreWritesWhileAReadIsHeld) {
  intervals(kDay + 23 * kHour, 2'000, 5 * kMinute);
  auto reader = openReader();
  ASSERT_NE(reader, nullptr);
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  reader->setProgressHook([&] {
    if (!first) return;
    first = false;
    holding.set_value();
    released.wait();
  });
  const std::atomic<bool> wanted{false};
  auto reading = std::async(std::launch::async, [&] {
    return reader->read(at(kDay - 7 * 24 * kHour), at(kDay + 24 * kHour), wanted);
  });
  ASSERT_EQ(holding.get_future().wait_for(30s), std::future_status::ready);

  applyOrFail(ledger_store_fixture::hookEvent("codex", "s2", AgentEventType::UserPrompt, at(kDay + 8 * kHour)));
  EXPECT_EQ(raw().count("work_intervals"), 2'001);

  release.set_value();
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
  auto read = reading.get();
  ASSERT_TRUE(read.ok()) << read.error().description();
  EXPECT_EQ(read->size(), 2'000u);
}

}  // namespace
}  // namespace velmoran::ledger
