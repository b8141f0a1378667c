/*
 * Checks how the store copies its session list into a snapshot file, and how it lists sessions
 * from that copy when the database cannot be used. An applied event marks the snapshot and starts
 * a delay on a scheduler that the tests advance by hand; flushSnapshot writes at once. One test
 * puts the store on its own executor to follow the delayed write across threads. The later tests
 * spoil the database or give it a newer schema, then expect listing to work while writes are
 * refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "ledger/ledger_fixtures.h"
#include "ledger/raw_database.h"
#include "ledger/session_snapshot_file.h"
#include "ledger/sqlite_store.h"
#include "platform/serial_executor.h"

namespace velmoran::ledger {
namespace {

using ledger_fixtures::at;
using ledger_fixtures::hookEvent;
using raw_database::modeOf;
using raw_database::RawDatabase;
using Type = AgentEventType;

class SQLiteStoreSnapshotTest : public ledger_fixtures::StoreFixture {
 protected:
  // Reads the file itself instead of asking the store. If nothing can be read the list is empty,
  // so a missing snapshot shows up as a failed comparison.
  std::vector<AgentSession> snapshotOnDisk() {
    return SessionSnapshotFile::read(snapshotPath()).value_or(std::vector<AgentSession>{});
  }
};

// The delay runs from the first change and later ones do not restart it. The last event comes at
// 0.9 s, so a restarted delay would end at 5.9 s, while the write is expected at 5.0 s.
TEST_F(SQLiteStoreSnapshotTest, BurstOfEventsIsWrittenOnceAfterTheDelay) {
  for (int i = 0; i < 10; ++i) {
    applyOk(hookEvent("s" + std::to_string(i), Type::SessionStarted, at(0)));
    scheduler_.advance(0.1);
  }
  EXPECT_EQ(store_->snapshotWriteCount(), 0);
  EXPECT_FALSE(std::filesystem::exists(snapshotPath()));
  scheduler_.advance(3.9);  // 4.9 s after the first change
  EXPECT_EQ(store_->snapshotWriteCount(), 0);
  scheduler_.advance(0.1);
  EXPECT_EQ(store_->snapshotWriteCount(), 1);
  // The write takes the list as it stands when the delay ends, so it holds the nine sessions that
  // came after the one that started the timer.
  EXPECT_EQ(snapshotOnDisk().size(), 10u);
  EXPECT_EQ(modeOf(snapshotPath()), 0600u);
  // Without a new change no further write follows, however much time passes.
  scheduler_.advance(60);
  EXPECT_EQ(store_->snapshotWriteCount(), 1);
  // Nothing but the snapshot itself is left in the folder.
  for (const auto& entry : std::filesystem::directory_iterator(home_.paths().stateDirectory())) {
    // Searching backwards from position 0 tests for a prefix: the result is 0 if the name begins
    // with ".sessions" and npos otherwise.
    EXPECT_EQ(entry.path().filename().string().rfind(".sessions", 0), std::string::npos) << entry.path();
  }
}

TEST_F(SQLiteStoreSnapshotTest, FlushWritesAChangeAtOnceAndRetiresThePendingWrite) {
  ASSERT_TRUE(store_->flushSnapshot().ok());
  EXPECT_EQ(store_->snapshotWriteCount(), 0);  // nothing marked, nothing written

  applyOk(hookEvent("s1", Type::SessionStarted, at(0)));
  ASSERT_TRUE(store_->flushSnapshot().ok());
  EXPECT_EQ(store_->snapshotWriteCount(), 1);
  // The flush has to take the timer with it. A timer left behind would fire during the ten seconds
  // below.
  EXPECT_EQ(scheduler_.pendingCount(), 0u);
  scheduler_.advance(10);
  EXPECT_EQ(store_->snapshotWriteCount(), 1);
}

// Being hidden is not enough to be left out. "background" is hidden too but began with
// SessionStarted and stays in the snapshot; "history" was merely detected and is dropped.
TEST_F(SQLiteStoreSnapshotTest, HiddenDetectedSessionIsListedButNotSnapshotted) {
  applyOk(hookEvent("visible", Type::SessionStarted, at(0)));
  applyOk(hookEvent("history", Type::SessionDetected, at(0)));
  applyOk(hookEvent("background", Type::SessionStarted, at(0)));
  {
    RawDatabase raw(ledgerPath());
    raw.exec("UPDATE sessions SET hidden = 1 WHERE id IN ('history','background')");
  }
  applyOk(hookEvent("visible", Type::ToolStarted, at(1)));  // marks the snapshot
  EXPECT_EQ(sessionsOk().size(), 3u);
  ASSERT_TRUE(store_->flushSnapshot().ok());
  std::vector<std::string> ids;
  for (const auto& s : snapshotOnDisk()) ids.push_back(s.sessionID);
  // Sorted because this test is about which sessions are written, not their order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"background", "visible"}));
}

// The pin outranks time: the pinned session is the oldest and still comes first, and the others
// follow by latest activity, 20 before 10.
TEST_F(SQLiteStoreSnapshotTest, ListIsPinnedFirstThenLatestActivity) {
  applyOk(hookEvent("old-pinned", Type::SessionStarted, at(0)));
  applyOk(hookEvent("newest", Type::SessionStarted, at(20)));
  applyOk(hookEvent("middle", Type::SessionStarted, at(10)));
  {
    RawDatabase raw(ledgerPath());
    raw.exec("UPDATE sessions SET pinned = 1 WHERE id = 'old-pinned'");
    // This row is the most recent of all and would lead the unpinned ones if it were listed. The
    // expected list leaves it out, because its provider is not one the store lists.
    raw.exec("INSERT INTO providers VALUES ('other','Other',1,'connected','{}',NULL,1);"
             "INSERT INTO sessions (id, provider_id, title, state, source, first_seen_at, last_seen_at, revision) "
             "VALUES ('foreign','other','t','working','x',0," + std::to_string(at(99).millis) + ",1)");
  }
  std::vector<std::string> ids;
  for (const auto& s : sessionsOk()) ids.push_back(s.sessionID);
  EXPECT_EQ(ids, (std::vector<std::string>{"old-pinned", "newest", "middle"}));
}

// Ties in activity, pinned rows and two providers: the cut list is the head
// of the whole one, the same sessions in the same order.
TEST_F(SQLiteStoreSnapshotTest, RecentSessionsAreTheHeadOfTheWholeList) {
  {
    RawDatabase raw(ledgerPath());
    // 7919 and 3000 share no factor, so the 3000 ids are distinct but out of order; i = 1 gives
    // s01919. Integer division by 7 gives up to seven neighbours the same last activity, for
    // example i = 7 to 13 all get 1001, and every 97th row is pinned.
    raw.exec("INSERT INTO providers VALUES ('codex','Codex',1,'connected','{}',NULL,1),"
             "('deepseek','DeepSeek',1,'connected','{}',NULL,1);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
             "INSERT INTO sessions (id, provider_id, title, state, source, first_seen_at, last_seen_at, revision, "
             "pinned) SELECT printf('s%05d', (i * 7919) % 3000), CASE i % 2 WHEN 0 THEN 'codex' ELSE 'deepseek' END, "
             "'t', 'working', 'hook', 0, 1000 + i / 7, 1, i % 97 = 0 FROM n");
  }
  auto ids = [](const std::vector<AgentSession>& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions) out.push_back(s.id());
    return out;
  };
  const auto whole = ids(sessionsOk());
  ASSERT_EQ(whole.size(), 3000u);
  // The limits cover nothing, one, two cuts inside the list, the exact length and more than there
  // is. For 5000 the min keeps the end iterator inside the list.
  for (const std::size_t limit : {0u, 1u, 1001u, 2999u, 3000u, 5000u}) {
    SCOPED_TRACE(limit);
    auto recent = store_->recentSessions(limit);
    ASSERT_TRUE(recent.ok()) << recent.error().description();
    EXPECT_EQ(ids(*recent), std::vector<std::string>(whole.begin(), whole.begin() + std::min(limit, whole.size())));
  }
}

// As in the application: the timer fires on the main thread and the write
// hops onto the ledger executor, where the store lives.
TEST(SQLiteStoreSnapshotHopTest, DelayedWriteRunsOnTheLedgerExecutor) {
  velmoran::testing::TempHome home;
  velmoran::testing::ManualScheduler timer{Instant::fromMillis(ledger_fixtures::kT0)};
  SerialExecutor ledger("ledger-test");
  // Set on the ledger thread and read on the test thread, hence atomic.
  std::atomic<bool> wroteOnLedger{false};
  SQLiteStoreOptions options;
  options.databasePath = home.paths().ledgerPath();
  options.clock = &timer.fakeClock();
  options.timer = &timer;
  // Stands for the application's hop between threads. The task is moved into the posted closure
  // because it runs after this call has returned.
  options.runOnLedger = [&](std::function<void()> task) {
    EXPECT_TRUE(ledger.post([&, task = std::move(task)] {
      wroteOnLedger = ledger.isCurrent();
      task();
    }));
  };
  // The store is opened, used and destroyed through submit, so its calls run on the ledger thread.
  // Waiting with get keeps the locals captured by reference alive meanwhile.
  auto opened = ledger.submit([&] { return SQLiteStore::open(options); }).get();
  ASSERT_TRUE(opened.ok());
  std::unique_ptr<SQLiteStore> store = std::move(opened).value();
  ASSERT_TRUE(ledger.submit([&] { return store->apply(hookEvent("s1", Type::SessionStarted, at(0))).ok(); }).get());
  timer.advance(5);
  // The timer has already posted the write when this is queued. The executor runs its tasks in
  // order, so the count is read after the write.
  auto written = ledger.submit([&] { return store->snapshotWriteCount(); });
  // A bounded wait turns a stuck executor into a failure instead of a test that hangs.
  ASSERT_EQ(written.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(written.get(), 1);
  EXPECT_TRUE(wroteOnLedger);
  // Destroys the store on its own thread, while the executor and the timer it points to still
  // exist.
  ledger.submit([&] { store.reset(); }).get();
}

// Destroying the store does not flush: the marked change is dropped with it and no file appears.
TEST_F(SQLiteStoreSnapshotTest, StoreGoneBeforeItsDelayedWriteWritesNothing) {
  applyOk(hookEvent("s1", Type::SessionStarted, at(0)));
  store_.reset();
  scheduler_.advance(10);  // the cancelled (or orphaned) write must not touch a dead store
  EXPECT_FALSE(std::filesystem::exists(snapshotPath()));
}

TEST_F(SQLiteStoreSnapshotTest, FailedWriteIsReportedAndRetriedByTheNextFlush) {
  applyOk(hookEvent("s1", Type::SessionStarted, at(0)));
  std::filesystem::create_directory(snapshotPath());  // rename over a folder fails
  scheduler_.advance(5);
  EXPECT_EQ(store_->snapshotWriteCount(), 0);
  const auto notice = store_->statusNotice();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->rfind("本地会话快照刷新失败：", 0), 0u) << *notice;

  std::filesystem::remove(snapshotPath());
  // No event was applied since the failure, so a write here shows that the failed attempt did not
  // clear the mark. Success also withdraws the notice.
  ASSERT_TRUE(store_->flushSnapshot().ok());  // the change stayed marked
  EXPECT_EQ(store_->snapshotWriteCount(), 1);
  EXPECT_FALSE(store_->statusNotice().has_value());
}

TEST_F(SQLiteStoreSnapshotTest, CorruptionFoundWhileListingServesTheSnapshotAndStopsWrites) {
  applyOk(hookEvent("s1", Type::SessionStarted, at(0)));
  ASSERT_EQ(sessionsOk().size(), 1u);  // the list is now held as the snapshot
  {
    RawDatabase raw(ledgerPath());
    // Moves the log into the main file and empties it. Otherwise the store could read a good copy
    // of the page from the log and miss the damage.
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const long page = std::stol(raw.value("SELECT rootpage FROM sqlite_master WHERE name = 'sessions'"));
    const long pageSize = std::stol(raw.value("PRAGMA page_size"));
    {
      std::fstream file(ledgerPath(), std::ios::in | std::ios::out | std::ios::binary);
      // SQLite numbers pages from 1, so page 3 of a file with 4096-byte pages starts at byte 8192.
      file.seekp((page - 1) * pageSize);
      // 0xff is not a valid b-tree page type, so reading this page is reported as corruption.
      const std::string garbage(static_cast<std::size_t>(pageSize), '\xff');
      file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    // Another writer's commit makes the store drop its cached pages.
    raw.exec("INSERT INTO settings VALUES ('other_writer_v1', '{}', 0)");
  }
  auto listed = store_->sessions();
  ASSERT_TRUE(listed.ok()) << listed.error().description();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().sessionID, "s1");
  // Meeting the damage in a read is enough to stop writes; the apply below is refused before it
  // can add to a broken file.
  EXPECT_TRUE(store_->isReadOnly());
  auto applied = store_->apply(hookEvent("s1", Type::UserPrompt, at(5)));
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().description(), "The local database is available read-only.");
}

// A database this build cannot use, with a snapshot beside it.
class SnapshotOnlyStoreTest : public ::testing::Test {
 protected:
  // The directory is made by hand because no store has run yet. Version 3 is above the 2 that the
  // store writes, so the database is refused whatever it contains.
  void SetUp() override {
    std::filesystem::create_directories(home_.paths().stateDirectory());
    RawDatabase raw(home_.paths().ledgerPath());
    raw.exec("CREATE TABLE sessions (id TEXT); PRAGMA user_version=3;");
  }
  // Hands back the result unchecked, since one test needs the failure and the others the store.
  Result<std::unique_ptr<SQLiteStore>, StoreError> open() {
    SQLiteStoreOptions options;
    options.databasePath = home_.paths().ledgerPath();
    options.clock = &clock_;
    return SQLiteStore::open(options);
  }
  velmoran::testing::TempHome home_;
  velmoran::testing::FakeClock clock_;
};

TEST_F(SnapshotOnlyStoreTest, NewerSchemaWithoutSnapshotFails) {
  auto store = open();
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().description(), "Unsupported local database schema: 3");
}

TEST_F(SnapshotOnlyStoreTest, NewerSchemaWithSnapshotServesTheSnapshot) {
  AgentSession s;
  s.provider = "codex";
  s.sessionID = "from-snapshot";
  s.title = "t";
  s.state = AgentSessionState::Working;
  home_.writeFile(".local/share/Velmoran/state/sessions.snapshot.json", SessionSnapshotFile::encode({s}));
  auto opened = open();
  ASSERT_TRUE(opened.ok()) << opened.error().description();
  auto& store = *opened;
  EXPECT_EQ(store->mode(), SQLiteStore::Mode::SnapshotOnly);
  EXPECT_TRUE(store->isReadOnly());
  auto list = store->sessions();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  // Compares whole sessions, so a field that equality covers and the encoding loses would fail
  // here.
  EXPECT_EQ(list->front(), s);

  auto applied = store->apply(hookEvent("s2", Type::SessionStarted, at(0)));
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().code, StoreError::Code::ReadOnly);
  // Flushing succeeds with nothing to do, and the count of 0 shows that the file being served is
  // not written over.
  EXPECT_TRUE(store->flushSnapshot().ok());
  EXPECT_EQ(store->snapshotWriteCount(), 0);
  EXPECT_EQ(store->integrityCheck().value(), "snapshot");
  // Lookups that would need the database answer "not there" instead of failing, so callers need no
  // special path for this mode.
  EXPECT_FALSE(store->settingData("companion_preferences_v1").value().has_value());
  EXPECT_FALSE(store->containsEvent(hookEvent("s2", Type::SessionStarted, at(0))).value());
  EXPECT_EQ(store->statusNotice().value_or(""), "本地数据库只读；新事件仅保留在内存，恢复写入后才会持久化");
}

// A snapshot with no sessions differs from no snapshot: the first opens with an empty list, the
// second fails with the schema error.
TEST_F(SnapshotOnlyStoreTest, EmptySnapshotStillCountsAsHeld) {
  home_.writeFile(".local/share/Velmoran/state/sessions.snapshot.json", "[]");
  auto opened = open();
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ((*opened)->mode(), SQLiteStore::Mode::SnapshotOnly);
  EXPECT_TRUE((*opened)->sessions().value().empty());
}

}  // namespace
}  // namespace velmoran::ledger
