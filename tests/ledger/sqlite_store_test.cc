/*
 * Checks what opening a ledger does to the file it finds, then the calls for settings,
 * notification claims and health. Most tests arrange a file through a raw connection or a store
 * that is closed again, open it with SQLiteStore::open, and look at the result through a second
 * raw connection. A writable ledger is created, migrated or repaired, and a damaged one is set
 * aside while its readable rows move to a fresh file. Read-only files, newer schemas and symbolic
 * links have to keep their bytes. The clock is fake, which makes stored times and the names of
 * kept files predictable.
 */
#include "ledger/sqlite_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "ledger/ledger_fixtures.h"
#include "ledger/raw_database.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace velmoran::ledger {
namespace {

using raw_database::fileBytes;
using raw_database::modeOf;
using raw_database::RawDatabase;

// Milliseconds since the epoch. The name expected for the kept damaged file spells this same
// instant cut to whole seconds, so the two have to change together.
constexpr std::int64_t kNow = 1'740'816'930'250;

// Every table and index of schema version 2 except ignored_sessions: the
// layout a version-1 ledger has.
constexpr const char* kVersion1Schema = R"sql(
CREATE TABLE providers (id TEXT PRIMARY KEY, display_name TEXT NOT NULL, enabled INTEGER NOT NULL, connection_state TEXT NOT NULL, capabilities_json TEXT NOT NULL, last_health_at INTEGER, config_revision INTEGER NOT NULL);
CREATE TABLE sessions (id TEXT NOT NULL, provider_id TEXT NOT NULL, parent_session_id TEXT, project_name TEXT, title TEXT NOT NULL, state TEXT NOT NULL, source TEXT NOT NULL, first_seen_at INTEGER NOT NULL, last_seen_at INTEGER NOT NULL, revision INTEGER NOT NULL, hidden INTEGER NOT NULL DEFAULT 0, pinned INTEGER NOT NULL DEFAULT 0, model_name TEXT, last_tool_name TEXT, error_code TEXT, agent_type TEXT, PRIMARY KEY (provider_id, id), FOREIGN KEY (provider_id) REFERENCES providers(id));
CREATE TABLE tasks (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, provider_id TEXT NOT NULL, state TEXT NOT NULL, tool_name TEXT, model_name TEXT, started_at INTEGER, ended_at INTEGER, last_activity_at INTEGER NOT NULL, revision INTEGER NOT NULL);
CREATE TABLE task_events (event_id TEXT NOT NULL, provider_id TEXT NOT NULL, session_id TEXT NOT NULL, event_type TEXT NOT NULL, occurred_at INTEGER NOT NULL, received_at INTEGER NOT NULL, payload_digest TEXT NOT NULL, payload_json TEXT NOT NULL, PRIMARY KEY (provider_id, event_id, payload_digest));
CREATE INDEX task_events_session_time ON task_events(provider_id, session_id, occurred_at);
CREATE TABLE interaction_requests (request_id TEXT PRIMARY KEY, provider_id TEXT NOT NULL, session_id TEXT NOT NULL, kind TEXT NOT NULL, payload_json TEXT NOT NULL, state TEXT NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER);
CREATE TABLE interaction_attempts (attempt_id TEXT PRIMARY KEY, request_id TEXT NOT NULL, nonce TEXT NOT NULL UNIQUE, submitted_at INTEGER NOT NULL, status TEXT NOT NULL, provider_confirmation TEXT NOT NULL, error_code TEXT);
CREATE TABLE work_intervals (id INTEGER PRIMARY KEY AUTOINCREMENT, provider_id TEXT NOT NULL, session_id TEXT NOT NULL, start_at INTEGER NOT NULL, end_at INTEGER, reason TEXT NOT NULL, source_event_id TEXT, FOREIGN KEY (provider_id, session_id) REFERENCES sessions(provider_id, id));
CREATE INDEX work_intervals_time ON work_intervals(start_at, end_at);
CREATE TABLE usage_snapshots (id TEXT PRIMARY KEY, provider_id TEXT NOT NULL, source TEXT NOT NULL, window_name TEXT NOT NULL, remaining_value REAL, used_value REAL, reset_at INTEGER, observed_at INTEGER NOT NULL, status TEXT NOT NULL);
CREATE TABLE settings (key TEXT PRIMARY KEY, value_json TEXT NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE notification_receipts (notification_key TEXT PRIMARY KEY, kind TEXT NOT NULL, created_at INTEGER NOT NULL);
)sql";

// Nothing is opened during setup, because most tests must first put a particular file in place.
// gtest builds a new fixture for each test, so they share neither home nor clock.
class SQLiteStoreOpeningTest : public ::testing::Test {
 protected:
  // Returns the result unchecked for tests that expect a refusal. The options carry a pointer to
  // the fixture's clock, which outlives the stores opened in a test body.
  Result<std::unique_ptr<SQLiteStore>, StoreError> openStore() {
    SQLiteStoreOptions options;
    options.databasePath = ledgerPath();
    options.clock = &clock_;
    return SQLiteStore::open(options);
  }
  // Reports a failed open and then returns null, since gtest's ASSERT macros cannot be used in a
  // function that returns a value. Callers that need the store assert that it is not null.
  std::unique_ptr<SQLiteStore> openOrFail() {
    auto store = openStore();
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().description());
    return store.ok() ? std::move(store).value() : nullptr;
  }
  std::string ledgerPath() const { return home_.paths().ledgerPath(); }
  std::string stateDir() const { return home_.paths().stateDirectory(); }

  // A version-2 ledger made by the store itself, then closed.
  void createLedger() { ASSERT_NE(openOrFail(), nullptr); }

  velmoran::testing::TempHome home_;
  velmoran::testing::FakeClock clock_{Instant::fromMillis(kNow)};
};

// Pins down the starting point for a new user: owner-only permissions, the WAL journal, and the
// exact tables and indexes of version 2.
TEST_F(SQLiteStoreOpeningTest, FreshHomeGetsPrivateFilesAndTheVersionTwoSchema) {
  auto store = openOrFail();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->mode(), SQLiteStore::Mode::ReadWrite);
  EXPECT_FALSE(store->isReadOnly());
  EXPECT_EQ(modeOf(stateDir()), 0700u);
  EXPECT_EQ(modeOf(ledgerPath()), 0600u);
  EXPECT_EQ(store->snapshotPath(), stateDir() + "/sessions.snapshot.json");

  // A write while open makes SQLite create its WAL companions: private too.
  ASSERT_TRUE(store->setSettingData("{}", "probe_v1").ok());
  EXPECT_EQ(modeOf(ledgerPath() + "-wal"), 0600u);
  EXPECT_EQ(modeOf(ledgerPath() + "-shm"), 0600u);

  RawDatabase raw(ledgerPath());
  EXPECT_EQ(raw.value("PRAGMA user_version"), "2");
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
  // The filter drops SQLite's own tables, such as the sequence table that AUTOINCREMENT brings.
  // Ordering by rowid gives the order of creation, so this list also fixes the order in which the
  // schema is built.
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid"),
            (std::vector<std::string>{"providers", "sessions", "ignored_sessions", "tasks", "task_events",
                                      "interaction_requests", "interaction_attempts", "work_intervals",
                                      "usage_snapshots", "settings", "notification_receipts"}));
  // Indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE have no SQL text, so this
  // condition leaves those the schema names.
  EXPECT_EQ(raw.rows("SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY rowid"),
            (std::vector<std::string>{"task_events_session_time|task_events", "work_intervals_time|work_intervals",
                                      "work_intervals_open_session|work_intervals",
                                      "interaction_requests_session|interaction_requests",
                                      "work_intervals_start|work_intervals", "work_intervals_open_start|work_intervals",
                                      "work_intervals_long_end|work_intervals"}));
  // The column names are SQL keywords and need quotes. The two rows are one key of two columns,
  // provider_id and session_id, and CASCADE removes the ignored entry together with its session.
  EXPECT_EQ(raw.rows("SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('ignored_sessions')"),
            (std::vector<std::string>{"sessions|provider_id|provider_id|CASCADE", "sessions|session_id|id|CASCADE"}));
}

// Applying looks these up on every event; a full scan would make each event
// cost more the longer the ledger has been kept. The timeline reads a year
// of intervals newest first; sorting them all cost more than reading them.
// The open and the long intervals running into a period are found in their
// partial indexes, not by walking back through every earlier interval.
TEST_F(SQLiteStoreOpeningTest, LookupsAndPeriodReadsUseAnIndexAlsoInAnOlderVersionTwoFile) {
  createLedger();
  {
    // Dropping the indexes but leaving user_version at 2 gives a file that needs no migration and
    // still lacks them. Opening has to add them whatever the version says.
    RawDatabase raw(ledgerPath());
    raw.exec("DROP INDEX work_intervals_open_session; DROP INDEX interaction_requests_session; "
             "DROP INDEX work_intervals_start; DROP INDEX work_intervals_open_start; "
             "DROP INDEX work_intervals_long_end;");
  }
  // Opened and closed at once: what counts is the file it leaves behind for the raw connection.
  ASSERT_NE(openOrFail(), nullptr);
  RawDatabase raw(ledgerPath());
  // The literals matter where a partial index is meant. SQLite uses one only if the query's
  // condition implies the index's own, so the 21600000 and the NULL test have to agree with the
  // schema. The plus sign before start_at keeps the planner from choosing an index on that column.
  const struct {
    const char* query;
    const char* wantIndex;
  } cases[] = {
      {"SELECT id FROM work_intervals WHERE provider_id = 'codex' AND session_id = 's' AND end_at IS NULL",
       "work_intervals_open_session"},
      {"UPDATE work_intervals SET end_at = 1 WHERE provider_id = 'codex' AND session_id = 's' AND end_at IS NULL",
       "work_intervals_open_session"},
      {"UPDATE interaction_requests SET state = 'expired' WHERE provider_id = 'codex' AND session_id = 's' "
       "AND state IN ('available','submitted')",
       "interaction_requests_session"},
      // A period's intervals begun in it: a range of the start index, in its order.
      {"SELECT id, session_id, provider_id, start_at, end_at FROM work_intervals WHERE provider_id IN ('codex') "
       "AND start_at >= 1 AND start_at < 2 ORDER BY start_at DESC, id DESC",
       "work_intervals_start"},
      {"SELECT id FROM work_intervals WHERE end_at IS NULL AND start_at < 1", "work_intervals_open_start"},
      {"SELECT id FROM work_intervals WHERE end_at - start_at > 21600000 AND end_at >= 1 AND +start_at < 1",
       "work_intervals_long_end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::string plan;
    // EXPLAIN QUERY PLAN describes the statement without running it, so the UPDATE cases change
    // nothing. Its rows are joined because the index may be named in any of them.
    for (const auto& row : raw.rows(std::string("EXPLAIN QUERY PLAN ") + c.query)) plan += row + "\n";
    EXPECT_NE(plan.find(c.wantIndex), std::string::npos) << plan;
    // SQLite reports a temporary b-tree when it has to sort. Its absence shows that the rows
    // already come out of the index in the requested order.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

TEST_F(SQLiteStoreOpeningTest, ExistingDirectoryIsNarrowedToOwnerOnly) {
  // The mode of a directory made here depends on the umask, so it is set explicitly to 0755 before
  // the store is asked to narrow it.
  std::filesystem::create_directories(stateDir());
  ::chmod(stateDir().c_str(), 0755);
  ASSERT_NE(openOrFail(), nullptr);
  EXPECT_EQ(modeOf(stateDir()), 0700u);
}

// The rows have to survive the step from version 1 to 2, both as seen by a raw connection and
// through the store.
TEST_F(SQLiteStoreOpeningTest, VersionOneLedgerMigratesAndKeepsItsRows) {
  std::filesystem::create_directories(stateDir());
  {
    RawDatabase raw(ledgerPath());
    raw.exec(kVersion1Schema);
    // The session's values are distinct, first seen 1, last seen 2 and revision 3, and the setting
    // contains quotes, so a mix-up of columns or a re-encoded value would show.
    raw.exec("INSERT INTO providers VALUES ('codex','Codex',1,'connected','{}',NULL,1);"
             "INSERT INTO sessions (id, provider_id, title, state, source, first_seen_at, last_seen_at, revision) "
             "VALUES ('s1','codex','Kept','working','hook',1,2,3);"
             "INSERT INTO settings VALUES ('companion_preferences_v1','{\"a\":1}',5);"
             "PRAGMA user_version=1;");
  }
  auto store = openOrFail();
  ASSERT_NE(store, nullptr);
  RawDatabase raw(ledgerPath());
  EXPECT_EQ(raw.value("PRAGMA user_version"), "2");
  // This table is what the version 1 layout above lacks, so its presence shows that the migration
  // ran and not just that the version number was raised.
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM sqlite_master WHERE name='ignored_sessions'"), "1");
  // Still working at revision 3: opening does not count as a change to the session.
  EXPECT_EQ(raw.value("SELECT id, title, state, revision FROM sessions"), "s1|Kept|working|3");
  EXPECT_EQ(raw.value("SELECT value_json FROM settings"), "{\"a\":1}");
  auto setting = store->settingData("companion_preferences_v1");
  ASSERT_TRUE(setting.ok());
  EXPECT_EQ(setting->value_or(""), "{\"a\":1}");
}

// An open interval ends at its session's last activity, lowered to now and then raised to its own
// start. For "before" that is 1000 raised to 2000, for "after" 5000, and for "future" one minute
// ahead lowered to now.
TEST_F(SQLiteStoreOpeningTest, OpeningClosesOpenWorkIntervalsWithinTheirBounds) {
  createLedger();
  {
    RawDatabase raw(ledgerPath());
    // Foreign keys go off after the sessions are in, because two of the intervals name a session
    // that does not exist. The setting belongs to this connection and does not reach the store.
    raw.exec("INSERT INTO providers VALUES ('codex','Codex',1,'connected','{}',NULL,1);"
             "INSERT INTO sessions (id, provider_id, title, state, source, first_seen_at, last_seen_at, revision) VALUES "
             "('before','codex','t','working','hook',0,1000,1),"
             "('after','codex','t','working','hook',0,5000,1),"
             "('future','codex','t','working','hook',0," + std::to_string(kNow + 60'000) + ",1);"
             "PRAGMA foreign_keys=OFF;"
             "INSERT INTO work_intervals (provider_id, session_id, start_at, end_at, reason) VALUES "
             "('codex','before',2000,NULL,'working'),"   // last seen before the start: ends at its start
             "('codex','after',2000,NULL,'working'),"    // ends at the last activity
             "('codex','missing',3000,NULL,'working'),"  // no session row: ends at its start
             "('codex','future',2000,NULL,'working'),"   // last seen in the future: ends now
             "('codex','after',100,200,'working'),"      // already closed: untouched
             "('other','before',2000,NULL,'working');"); // unsupported provider: untouched
  }
  ASSERT_NE(openOrFail(), nullptr);
  RawDatabase raw(ledgerPath());
  EXPECT_EQ(raw.rows("SELECT session_id, start_at, end_at FROM work_intervals ORDER BY id"),
            (std::vector<std::string>{"before|2000|2000", "after|2000|5000", "missing|3000|3000",
                                      "future|2000|" + std::to_string(kNow), "after|100|200", "before|2000|NULL"}));
}

// A restart cuts off whoever was waiting. Open questions and plans expire and a submitted approval
// becomes unconfirmed, because its outcome is unknown, while an approval not yet answered stays
// available.
TEST_F(SQLiteStoreOpeningTest, OpeningRetiresInteractionsLeftInFlight) {
  createLedger();
  {
    RawDatabase raw(ledgerPath());
    // Attempts a2 and a3 name requests that are not in the table. No foreign key forbids this, and
    // they show that attempts are repaired by their own status, not through their request.
    raw.exec("INSERT INTO interaction_requests VALUES "
             "('approval-open','codex','s','approval','{}','available',1,NULL),"
             "('approval-sent','codex','s','approval','{}','submitted',1,NULL),"
             "('question-open','codex','s','question','{}','available',1,NULL),"
             "('plan-open','codex','s','plan','{}','available',1,NULL),"
             "('done','codex','s','approval','{}','confirmed',1,NULL);"
             "INSERT INTO interaction_attempts VALUES "
             "('a1','approval-sent','n1',1,'submitted_deny_once','pending',NULL),"
             "('a2','x','n2',1,'submitted_allow_once','pending',NULL),"
             "('a3','y','n3',1,'submitted_answer','pending',NULL),"
             "('a4','done','n4',1,'confirmed_allow_once','confirmed',NULL);");
  }
  ASSERT_NE(openOrFail(), nullptr);
  RawDatabase raw(ledgerPath());
  EXPECT_EQ(raw.rows("SELECT request_id, state FROM interaction_requests ORDER BY rowid"),
            (std::vector<std::string>{"approval-open|available", "approval-sent|unconfirmed", "question-open|expired",
                                      "plan-open|expired", "done|confirmed"}));
  // The part of the status after "submitted_" is kept, so submitted_deny_once becomes
  // unconfirmed_deny_once and the choice the user made stays readable. The confirmed attempt keeps
  // its status and has no error code.
  EXPECT_EQ(raw.rows("SELECT attempt_id, status, provider_confirmation, error_code FROM interaction_attempts ORDER BY rowid"),
            (std::vector<std::string>{
                "a1|unconfirmed_deny_once|unconfirmed|app_restarted_before_confirmation",
                "a2|unconfirmed_allow_once|unconfirmed|app_restarted_before_confirmation",
                "a3|unconfirmed_answer|unconfirmed|app_restarted_before_confirmation",
                "a4|confirmed_allow_once|confirmed|NULL"}));
}

TEST_F(SQLiteStoreOpeningTest, ReadOnlyLedgerIsServedWithoutRepairOrWrite) {
  createLedger();
  {
    RawDatabase raw(ledgerPath());
    // An open question is what a writable open would expire, as the previous test shows. Still
    // "available" at the end, it proves that the repair was skipped.
    raw.exec("INSERT INTO interaction_requests VALUES ('q','codex','s','question','{}','available',1,NULL)");
  }
  ::chmod(ledgerPath().c_str(), 0444);
  // Taken after the raw connection has closed, so its own last writes are already in the file.
  const std::string before = fileBytes(ledgerPath());

  auto store = openOrFail();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->mode(), SQLiteStore::Mode::ReadOnly);
  EXPECT_TRUE(store->isReadOnly());
  auto write = store->setSettingData("{}", "k");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().description(), "The local database is available read-only.");
  // A claim has to write a receipt, so it reports the read-only error instead of answering true or
  // false.
  auto claim = store->claimNotification("k", "state");
  ASSERT_FALSE(claim.ok());
  EXPECT_EQ(claim.error().code, StoreError::Code::ReadOnly);
  // Reads still go to the real database in this mode: the answer is "ok", where a store running
  // from a snapshot alone says "snapshot".
  auto check = store->integrityCheck();
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(*check, "ok");
  EXPECT_EQ(store->statusNotice().value_or(""), "本地数据库只读，无法持久化新事件");
  // Closed before the bytes are compared, so that anything written on closing would be caught too.
  store.reset();

  EXPECT_EQ(fileBytes(ledgerPath()), before);
  EXPECT_EQ(modeOf(ledgerPath()), 0444u);
  RawDatabase raw(ledgerPath(), SQLITE_OPEN_READONLY);
  EXPECT_EQ(raw.value("SELECT state FROM interaction_requests"), "available");  // no repair ran
}

// arrange receives a path whose directory exists and where nothing lies yet, and puts the unusable
// thing there.
struct DamagedLedgerCase {
  const char* name;
  std::function<void(const std::string& path)> arrange;
  StoreError::Code wantCode;
  const char* wantDescription;  // prefix
};

// In these cases the store must not recover by itself: open fails and the file stays as it was.
// Damage in a writable file is handled differently, by the test after this one.
TEST_F(SQLiteStoreOpeningTest, DamagedLedgerFailsWithItsMessageAndKeepsItsBytes) {
  const std::vector<DamagedLedgerCase> cases = {
      {"newer schema",
       [](const std::string& path) {
         // A newer schema is not damage. The file is writable, but it must be neither migrated
         // down nor set aside, since a newer build can still use it.
         RawDatabase raw(path);
         raw.exec("CREATE TABLE sessions (id TEXT); INSERT INTO sessions VALUES ('kept'); PRAGMA user_version=3;");
       },
       StoreError::Code::UnsupportedSchema, "Unsupported local database schema: 3"},
      {"read-only garbage",
       [](const std::string& path) {
         // Filler bytes without the SQLite header. The same filler in a writable file leads to a
         // fresh ledger in a later test; here the file is made read-only and opening fails.
         std::ofstream(path, std::ios::binary) << std::string(4096, '\x5a');
         ::chmod(path.c_str(), 0444);
       },
       StoreError::Code::Open, "SQLite open failed: database is not writable and cannot be recovered read-only"},
      {"read-only newer schema",
       [](const std::string& path) {
         { RawDatabase raw(path); raw.exec("CREATE TABLE sessions (id TEXT); PRAGMA user_version=7;"); }
         ::chmod(path.c_str(), 0444);
       },
       StoreError::Code::Open, "SQLite open failed: database is not writable and cannot be recovered read-only"},
      {"directory in its place",
       [](const std::string& path) { std::filesystem::create_directories(path + "/inner"); },
       StoreError::Code::Open, "SQLite open failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A home for each case, so that one arranged path cannot get in the way of the next.
    velmoran::testing::TempHome home;
    const std::string path = home.paths().ledgerPath();
    std::filesystem::create_directories(home.paths().stateDirectory());
    c.arrange(path);
    // One case puts a directory at the path. It has no bytes to compare, so that check is skipped.
    const bool isFile = std::filesystem::is_regular_file(path);
    const std::string before = isFile ? fileBytes(path) : "";

    SQLiteStoreOptions options;
    options.databasePath = path;
    options.clock = &clock_;
    auto store = SQLiteStore::open(options);
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().code, c.wantCode);
    // Only the beginning is compared, because in the directory case SQLite's own wording follows
    // the prefix.
    EXPECT_EQ(store.error().description().rfind(c.wantDescription, 0), 0u) << store.error().description();
    if (isFile) {
      EXPECT_EQ(fileBytes(path), before);
    }
  }
}

// A damaged ledger is never taken for writing: it stays beside, byte for
// byte with its -wal, and a fresh ledger in its place takes events at once,
// with every session and event SQLite can still read of the damaged one.
TEST_F(SQLiteStoreOpeningTest, DamagedLedgerIsKeptBesideAndAFreshOneCarriesWhatCanBeRead) {
  // 40 sessions with 5 events each make 200 events, the total from which the destroyed ones are
  // taken below.
  constexpr int kSessions = 40;
  constexpr int kEventsEach = 5;
  const struct {
    const char* name;
    // Damages the closed ledger; the events it destroys (-1: some, not known).
    std::function<std::int64_t(const std::string& path)> damage;
    std::int64_t wantSessions;  // -1: some, fewer than all
  } cases[] = {
      {"not a database",
       [](const std::string& path) {
         // Nothing of the old file remains, so all 200 events count as destroyed and no session
         // can be carried over.
         std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(4096, '\x5a') << "not a database";
         return std::int64_t{kSessions * kEventsEach};
       },
       0},
      {"one zeroed page of the events",
       [](const std::string& path) {
         std::int64_t page = 0;
         std::int64_t cells = 0;
         {
           // dbstat has one row per page, and in a leaf of this table each cell is one event. The
           // cell count therefore says how many events are lost with the page. Offset 1 picks the
           // second leaf.
           RawDatabase raw(path, SQLITE_OPEN_READONLY);
           const auto leaf = raw.rows(
               "SELECT pageno, ncell FROM dbstat WHERE name = 'task_events' AND pagetype = 'leaf' "
               "ORDER BY pageno LIMIT 1 OFFSET 1");
           // Distinct from -1, which means an unknown loss. The assertion after the damage turns
           // this value into a clear failure of the setup.
           if (leaf.empty()) return std::int64_t{-2};
           // Raw rows come as text joined by a bar: "12|9" would mean page 12 with 9 events.
           page = std::stoll(leaf.front().substr(0, leaf.front().find('|')));
           cells = std::stoll(leaf.front().substr(leaf.front().find('|') + 1));
         }
         std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
         // Pages count from 1 and are taken to be 4096 bytes. With another page size the zeros
         // would land elsewhere and the count of lost events would be wrong.
         file.seekp((page - 1) * 4096);
         file << std::string(4096, '\0');
         return cells;
       },
       kSessions},
      {"cut in half",
       [](const std::string& path) {
         // What the missing half held depends on the layout of the file, so this case just expects
         // fewer rows than before.
         std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
         return std::int64_t{-1};
       },
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, above all its kept file, which would otherwise be found
    // by the search below.
    std::filesystem::remove_all(stateDir());
    {
      // The block closes the store before the damage. When the last connection closes, SQLite
      // moves its log into the main file, so no intact copy is left beside it.
      auto store = openOrFail();
      ASSERT_NE(store, nullptr);
      for (int s = 0; s < kSessions; ++s) {
        for (int e = 0; e < kEventsEach; ++e) {
          const auto type = e == 0 ? AgentEventType::SessionStarted : AgentEventType::ToolStarted;
          // The long model name makes each row bigger, so that the events spread over several leaf
          // pages and a second one exists to damage. The times s * 10 + e differ for each event,
          // as e stays below 10.
          auto event = ledger_fixtures::hookEvent("s" + std::to_string(s), type, ledger_fixtures::at(s * 10 + e),
                                                  {{"tool_name", "Bash"}, {"model", std::string(200, 'm')}});
          ASSERT_TRUE(store->apply(event).ok());
        }
      }
    }
    const std::int64_t destroyed = c.damage(ledgerPath());
    ASSERT_NE(destroyed, -2) << "no second leaf page of events";
    const std::string damagedBytes = fileBytes(ledgerPath());

    auto store = openOrFail();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->mode(), SQLiteStore::Mode::ReadWrite);
    // The replacement happened during opening, so the store that comes out already works on a
    // sound file.
    EXPECT_FALSE(store->isDamaged());
    std::string kept;
    for (const auto& entry : std::filesystem::directory_iterator(stateDir())) {
      const std::string name = entry.path().filename().string();
      // The kept file's companions share its prefix. Skipping them leaves the name of the database
      // file itself.
      const bool companion = name.ends_with("-wal") || name.ends_with("-shm");
      if (name.rfind("companion.sqlite.damaged-", 0) == 0 && !companion) kept = name;
    }
    ASSERT_EQ(kept, "companion.sqlite.damaged-20250301T081530Z");
    EXPECT_EQ(fileBytes(stateDir() + "/" + kept), damagedBytes) << "kept unchanged";

    RawDatabase fresh(ledgerPath(), SQLITE_OPEN_READONLY);
    const std::int64_t sessions = fresh.count("sessions");
    const std::int64_t events = fresh.count("task_events");
    // Zeroing a page of events costs no session, since sessions have their own table: all 40 are
    // expected.
    if (c.wantSessions >= 0) {
      EXPECT_EQ(sessions, c.wantSessions);
    } else {
      EXPECT_LT(sessions, kSessions);
    }
    if (destroyed >= 0) {
      // Just the events of the damaged page may be missing. If it held 9, then 191 have to arrive,
      // so a salvage that stops at the first bad page fails here.
      EXPECT_EQ(events, kSessions * kEventsEach - destroyed);
    } else {
      EXPECT_LT(events, kSessions * kEventsEach);
    }
    EXPECT_EQ(fresh.value("PRAGMA integrity_check"), "ok");
    // The counts in the notice are compared with those read from the fresh file, so the user is
    // told what really was carried over.
    EXPECT_EQ(store->statusNotice().value_or(""),
              "本地数据库已损坏，需要处理：损坏的文件已原样保留为 " + kept + "；已新建账本，迁回 " +
                  std::to_string(sessions) + " 个会话、" + std::to_string(events) + " 个事件");

    const auto next = ledger_fixtures::hookEvent("after", AgentEventType::SessionStarted, ledger_fixtures::at(9999));
    auto applied = store->apply(next);
    ASSERT_TRUE(applied.ok()) << applied.error().description();
    EXPECT_EQ(applied->kind, EventApplyResult::Kind::Applied);
    // The raw connection opened earlier sees the new row, because each of its queries starts a new
    // read of the database.
    EXPECT_EQ(fresh.count("task_events"), events + 1);
  }
}

// A damaged page met while running: the burst undoes itself, the store
// says it is damaged, and once the file is set aside the same events go in.
TEST_F(SQLiteStoreOpeningTest, CorruptionMetWhileRunningUndoesTheBurstUntilTheFileIsReplaced) {
  auto store = openOrFail();
  ASSERT_NE(store, nullptr);
  // Enough long rows for the events to fill several pages, with one event for each session.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(store
                    ->apply(ledger_fixtures::hookEvent("s" + std::to_string(i), AgentEventType::SessionStarted,
                                                       ledger_fixtures::at(i), {{"model", std::string(200, 'm')}}))
                    .ok());
  }
  std::int64_t page = 0;
  {
    // Another connection moves every page into the file; the store then
    // reads them from there again.
    RawDatabase raw(ledgerPath());
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    page = std::stoll(raw.value("SELECT MAX(pageno) FROM dbstat WHERE name = 'task_events' AND pagetype = 'leaf'"));
  }
  {
    // The last leaf of the events, where the next event's row goes.
    std::fstream file(ledgerPath(), std::ios::binary | std::ios::in | std::ios::out);
    file.seekp((page - 1) * 4096);
    file << std::string(4096, '\0');
  }
  const auto next = ledger_fixtures::hookEvent("after", AgentEventType::SessionStarted, ledger_fixtures::at(999));
  // Applies one event inside a transaction and passes its error out, which makes the transaction
  // undo itself. It is a closure because the same event is sent twice, before and after the
  // repair.
  const auto burst = [&] {
    return store->inOneTransaction([&]() -> Result<void, StoreError> {
      auto applied = store->apply(next);
      if (!applied.ok()) return Err(applied.error());
      return {};
    });
  };
  const auto met = burst();
  ASSERT_FALSE(met.ok());
  EXPECT_TRUE(met.error().isCorruption()) << met.error().description();
  // Unlike damage found on opening, this is not repaired by itself: the store marks itself damaged
  // and waits for replaceDamagedFile.
  EXPECT_TRUE(store->isDamaged());
  EXPECT_NE(store->statusNotice().value_or("").find("需要处理"), std::string::npos);

  ASSERT_TRUE(store->replaceDamagedFile().ok());
  EXPECT_FALSE(store->isDamaged());
  // The event refused before goes in now. Finding it exactly once below shows that the failed
  // burst left no row that was carried over.
  ASSERT_TRUE(burst().ok());
  RawDatabase fresh(ledgerPath(), SQLITE_OPEN_READONLY);
  EXPECT_EQ(fresh.rows("SELECT session_id FROM task_events WHERE session_id = 'after'"),
            std::vector<std::string>{"after"});
  // The 60 sessions from before and the new one. The zeroed page belonged to the events, so no
  // session was lost with it.
  EXPECT_EQ(fresh.count("sessions"), 61) << "every session row is readable still";
  EXPECT_EQ(store->statusNotice().value_or("").rfind("本地数据库已损坏，需要处理：损坏的文件已原样保留为 ", 0), 0u);
}

TEST_F(SQLiteStoreOpeningTest, SymbolicLinkInPlaceOfTheLedgerIsNotFollowed) {
  const std::string elsewhere = home_.path() + "/elsewhere.sqlite";
  createLedger();
  // The target is a good ledger made by the store, so the link alone can be the reason for the
  // refusal.
  std::filesystem::rename(ledgerPath(), elsewhere);
  std::filesystem::create_symlink(elsewhere, ledgerPath());
  const std::string before = fileBytes(elsewhere);

  auto store = openStore();
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().code, StoreError::Code::Open);
  EXPECT_EQ(fileBytes(elsewhere), before);
}

TEST_F(SQLiteStoreOpeningTest, NegativeOrNanSnapshotDelayBecomesZero) {
  // NaN is tested beside -1 because any ordered comparison with it is false: a plain check for
  // less than zero would let it through as a delay.
  for (double delay : {-1.0, std::nan("")}) {
    SQLiteStoreOptions options;
    options.databasePath = ledgerPath();
    options.clock = &clock_;
    options.snapshotDelaySeconds = delay;
    // The store is destroyed at the end of each round, so the second one opens the same path
    // afresh.
    auto store = SQLiteStore::open(options);
    ASSERT_TRUE(store.ok());
    EXPECT_EQ((*store)->snapshotDelaySeconds(), 0.0);
  }
}

// --- Settings, receipts, health ------------------------------------------

TEST_F(SQLiteStoreOpeningTest, SettingKeepsOneRowWithTheLatestValue) {
  auto store = openOrFail();
  ASSERT_TRUE(store->setSettingData("{\"v\":1}", "codex_retry_queue_v1").ok());
  // Two seconds on the fake clock make the second write differ in time: updated_at has to become
  // kNow + 2000 in the same row.
  clock_.advance(2);
  ASSERT_TRUE(store->setSettingData("{\"v\":2}", "codex_retry_queue_v1").ok());
  RawDatabase raw(ledgerPath());
  EXPECT_EQ(raw.rows("SELECT key, value_json, updated_at FROM settings"),
            (std::vector<std::string>{"codex_retry_queue_v1|{\"v\":2}|" + std::to_string(kNow + 2000)}));
  EXPECT_EQ(store->settingData("codex_retry_queue_v1")->value_or(""), "{\"v\":2}");
  // A key that was never written is a successful read with no value, which callers can tell apart
  // from a failed one.
  EXPECT_FALSE(store->settingData("never_written_v1")->has_value());
}

TEST_F(SQLiteStoreOpeningTest, SettingBytesAreStoredWholeAsUtf8) {
  auto store = openOrFail();
  // The first case gives its length explicitly, since a string built from the bare literal would
  // stop at the NUL. EF BF BD is the UTF-8 form of the replacement character. The last case has
  // two bytes of a three-byte character and gets one replacement, not two.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {std::string("a\0b", 3), std::string("a\0b", 3)},      // a NUL is kept, not a cut
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // valid UTF-8 unchanged
      {"x\xFFy", "x\xEF\xBF\xBDy"},                          // invalid byte replaced
      {"\xE4\xB8", "\xEF\xBF\xBD"},                          // truncated sequence: one replacement
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store->setSettingData(c.in, "k").ok());
    auto back = store->settingData("k");
    ASSERT_TRUE(back.ok());
    // The fallback text makes a missing row look different from a stored empty string.
    EXPECT_EQ(back->value_or("<none>"), c.want);
  }
}

// The key alone decides: a second claim fails even under another kind. The receipt is in the
// ledger, so the answer stays false after reopening, while a key ending in 8 instead of 7 is new.
TEST_F(SQLiteStoreOpeningTest, NotificationKeyIsClaimedOnceEver) {
  auto store = openOrFail();
  EXPECT_TRUE(store->claimNotification("codex:s1:completed:7", "session_state").value());
  EXPECT_FALSE(store->claimNotification("codex:s1:completed:7", "session_state").value());
  EXPECT_FALSE(store->claimNotification("codex:s1:completed:7", "quota").value());
  store.reset();
  store = openOrFail();
  EXPECT_FALSE(store->claimNotification("codex:s1:completed:7", "session_state").value());
  EXPECT_TRUE(store->claimNotification("codex:s1:completed:8", "session_state").value());
}

// The opposite of the damaged and read-only cases: a sound, writable ledger must not show the user
// a notice.
TEST_F(SQLiteStoreOpeningTest, HealthyLedgerReportsOkAndNoNotice) {
  auto store = openOrFail();
  EXPECT_EQ(store->integrityCheck().value(), "ok");
  EXPECT_FALSE(store->statusNotice().has_value());
}

// The opening tests compare errors with these same strings, so a change of wording has to be made
// in both places. Texts with an argument keep it at the end, and an SQLite error also shows its
// numeric code.
TEST(StoreErrorTest, DescriptionsAreTheUserFacingTexts) {
  EXPECT_EQ(StoreError::open("x").description(), "SQLite open failed: x");
  EXPECT_EQ(StoreError::query("database is closed").description(), "SQLite operation failed: database is closed");
  EXPECT_EQ(StoreError::sqlite(2067, "UNIQUE constraint failed").description(),
            "SQLite error 2067: UNIQUE constraint failed");
  EXPECT_EQ(StoreError::unsupportedSchema(3).description(), "Unsupported local database schema: 3");
  EXPECT_EQ(StoreError::readOnly().description(), "The local database is available read-only.");
  EXPECT_EQ(StoreError::invalidUsageSnapshot().description(), "The local usage snapshot is invalid.");
  EXPECT_EQ(StoreError::invalidInteractionRecord().description(), "The local interaction record is invalid.");
}

}  // namespace
}  // namespace velmoran::ledger
