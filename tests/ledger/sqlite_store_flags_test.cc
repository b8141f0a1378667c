// Hide, pin and ignore; work intervals for the card and the timeline; stored
// quota windows.
#include <cmath>
#include <limits>

#include "ledger/ledger_store_fixture.h"

namespace velmoran::ledger {
namespace {

using ledger_store_fixture::at;
using ledger_store_fixture::hookEvent;
using ledger_store_fixture::kFixtureNow;
using ledger_store_fixture::LedgerStoreTest;

// Test timestamps are Unix epoch milliseconds, so kDay + 9 * kHour reads as 09:00 UTC on the
// fixture day.
constexpr std::int64_t kHour = 3'600'000;
// 2025-03-01T00:00:00Z, the day the interval fixtures lie in.
constexpr std::int64_t kDay = 1'740'787'200'000;

// Starts each flag test with a single stored session, codex/s1, created by applying an event
// instead of inserting a row.
class SessionFlagsTest : public LedgerStoreTest {
 protected:
  void SetUp() override {
    LedgerStoreTest::SetUp();
    applyOrFail(hookEvent("codex", "s1", AgentEventType::SessionStarted, at(kFixtureNow - 1000)));
    // A fatal failure in SetUp keeps the test body from running, so no flag test goes on without
    // the one snapshot write that creating s1 causes.
    ASSERT_EQ(snapshotWrites(), 1);
  }
};

TEST_F(SessionFlagsTest, HideAndPinSetAndClearTheirFlagAndMarkTheSnapshot) {
  ASSERT_TRUE(store_->setHidden(true, "codex", "s1").ok());
  EXPECT_EQ(snapshotWrites(), 1);
  ASSERT_TRUE(store_->setPinned(true, "codex", "s1").ok());
  // The columns come back joined by '|', so "1|1" is hidden, then pinned. Pinning after hiding
  // leaves the hidden flag set: each setter touches its own column.
  EXPECT_EQ(raw().value("SELECT hidden, pinned FROM sessions WHERE id='s1'"), "1|1");
  EXPECT_TRUE(stored("codex", "s1")->isPinned);

  ASSERT_TRUE(store_->setHidden(false, "codex", "s1").ok());
  ASSERT_TRUE(store_->setPinned(false, "codex", "s1").ok());
  EXPECT_EQ(raw().value("SELECT hidden, pinned FROM sessions WHERE id='s1'"), "0|0");

  // A session the ledger does not hold: nothing to change, no error.
  EXPECT_TRUE(store_->setHidden(true, "codex", "missing").ok());
  // The count is still one, so setting a flag must update an existing row and never insert a
  // session for an unknown id.
  EXPECT_EQ(raw().count("sessions"), 1);
}

// Unlike hidden and pinned, which are columns of the session row, ignoring is a row of its own in
// ignored_sessions that carries the time it was made.
TEST_F(SessionFlagsTest, IgnoringKeepsTheFirstTimeAndUnignoringIsIdempotent) {
  ASSERT_TRUE(store_->setIgnored(true, "codex", "s1").ok());
  EXPECT_EQ(snapshotWrites(), 1);
  // Moving the clock makes a rewritten time visible: if the second call replaced the row,
  // ignored_at would no longer equal kFixtureNow.
  clock_.advance(60);
  ASSERT_TRUE(store_->setIgnored(true, "codex", "s1").ok());
  EXPECT_EQ(raw().rows("SELECT provider_id, session_id, ignored_at FROM ignored_sessions"),
            (std::vector<std::string>{"codex|s1|" + std::to_string(kFixtureNow)}));
  EXPECT_TRUE(stored("codex", "s1")->isIgnored);

  ASSERT_TRUE(store_->setIgnored(false, "codex", "s1").ok());
  // The first call has already removed the row; the second finds nothing to delete and must still
  // succeed.
  ASSERT_TRUE(store_->setIgnored(false, "codex", "s1").ok());
  EXPECT_EQ(raw().count("ignored_sessions"), 0);
  EXPECT_FALSE(stored("codex", "s1")->isIgnored);
}

// The ignore row refers to a session, so an unknown id breaks the foreign key and the call fails.
// That differs from setHidden, which succeeds silently for a missing session.
TEST_F(SessionFlagsTest, IgnoringAnUnknownSessionFailsWithTheForeignKeyError) {
  auto ignored = store_->setIgnored(true, "codex", "missing");
  ASSERT_FALSE(ignored.ok());
  EXPECT_EQ(ignored.error().code, StoreError::Code::Sqlite);
  // This is SQLite's extended result code: the base code SQLITE_CONSTRAINT is 19, and 19 + 3 * 256
  // = 787. Comparing with the base code would not match.
  EXPECT_EQ(ignored.error().sqliteCode, 787);  // SQLITE_CONSTRAINT_FOREIGNKEY
  EXPECT_EQ(raw().count("ignored_sessions"), 0);
}

TEST_F(SessionFlagsTest, ReadOnlyLedgerRefusesEveryFlag) {
  reopenReadOnly();
  // Taken after the reopen, so the comparison at the end covers the refused calls alone.
  const auto rows = ledgerRows();
  // Clearing is tried as well as setting. The flags of s1 are already clear, so the refusal must
  // not depend on whether the call would change anything.
  for (bool value : {true, false}) {
    // The braced list is built in full before the loop body runs, so all three calls are made
    // before the first outcome is checked.
    for (const auto& outcome : {store_->setHidden(value, "codex", "s1"), store_->setPinned(value, "codex", "s1"),
                                store_->setIgnored(value, "codex", "s1")}) {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().code, StoreError::Code::ReadOnly);
    }
  }
  EXPECT_EQ(ledgerRows(), rows);
}

// Seeds sessions and intervals with raw SQL, which lets a test store rows such as an unreadable
// state or an unsupported provider and choose exact start and end times.
class WorkIntervalQueryTest : public LedgerStoreTest {
 protected:
  void SetUp() override {
    LedgerStoreTest::SetUp();
    // Three sessions for three outcomes: s1 is ordinary, s2 has a state name that cannot be
    // parsed, and s3 belongs to a provider the queries leave out.
    raw().exec("INSERT INTO providers VALUES ('codex','Codex',1,'connected','{}',NULL,1),"
               "('other','Other',1,'connected','{}',NULL,1);"
               "INSERT INTO sessions (id, provider_id, title, state, source, first_seen_at, last_seen_at, revision) "
               "VALUES ('s1','codex','Refactor','working','hook',0,0,1),"
               "('s2','codex','Odd','no_such_state','hook',0,0,1),"
               "('s3','other','Foreign','working','hook',0,0,1);");
  }
  // An absent end is written as NULL, which is how an interval that is still open is stored.
  void interval(const std::string& session, std::int64_t start, std::optional<std::int64_t> end,
                const std::string& provider = "codex") {
    raw().exec("INSERT INTO work_intervals (provider_id, session_id, start_at, end_at, reason) VALUES ('" + provider +
               "','" + session + "'," + std::to_string(start) + "," + (end ? std::to_string(*end) : "NULL") +
               ",'working')");
  }
  // Flattens a record to session|provider|title|state|start|end|periodEnd so that a mismatch is
  // easy to read. Times are whole minutes after kDay: 11:30 becomes 690. The integer division
  // drops anything below a minute, so millisecond differences do not show here.
  static std::string describe(const WorkIntervalRecord& r) {
    return r.sessionID + "|" + r.provider + "|" + r.title + "|" + std::string(rawValue(r.state)) + "|" +
           std::to_string((r.startAt.millis - kDay) / 60'000) + "|" +
           (r.endAt ? std::to_string((r.endAt->millis - kDay) / 60'000) : "open") + "|" +
           std::to_string((r.periodEnd.millis - kDay) / 60'000);
  }
  std::vector<std::string> query(std::int64_t from, std::int64_t to) {
    auto records = store_->workIntervals(at(from), at(to));
    // EXPECT is needed because gtest's ASSERT macros work only in functions returning void. A
    // failed query therefore returns an empty list but has still failed the test, so a check for
    // emptiness cannot hide it.
    EXPECT_TRUE(records.ok());
    std::vector<std::string> out;
    if (records.ok()) {
      for (const auto& r : *records) out.push_back(describe(r));
    }
    return out;
  }
};

TEST_F(WorkIntervalQueryTest, IntervalsOfAPeriodComeBackClippedToIt) {
  // The period queried is 10:00 to 12:00. An interval belongs to it when it starts before 12:00
  // and is either open or ends at 10:00 or later. The two edges differ: touching the start counts,
  // touching the end does not.
  interval("s1", kDay + 9 * kHour, kDay + 11 * kHour);             // overlaps the start: 10:00-11:00
  interval("s1", kDay + 8 * kHour, std::nullopt);                  // open since before: 10:00-open
  interval("s1", kDay + 7 * kHour, kDay + 10 * kHour);             // ends at the start: 10:00-10:00
  interval("s1", kDay + 11 * kHour + 30 * 60'000, kDay + 13 * kHour);  // overlaps the end: 11:30-12:00
  interval("s2", kDay + 10 * kHour + 15 * 60'000, kDay + 10 * kHour + 45 * 60'000);  // inside; state unreadable
  interval("s1", kDay + 12 * kHour, kDay + 13 * kHour);            // starts at the end: left out
  interval("s1", kDay + 6 * kHour, kDay + 10 * kHour - 1);         // ended a millisecond before: left out
  interval("s3", kDay + 10 * kHour, kDay + 11 * kHour, "other");   // unsupported provider: left out

  // Results run from the latest start to the earliest: 690, 615, then three clipped to 600 whose
  // stored starts were 09:00, 08:00 and 07:00. An end past the period is cut to 720, an open end
  // stays open, and the last field is the period's own end. The unreadable state of s2 is reported
  // as detected.
  EXPECT_EQ(query(kDay + 10 * kHour, kDay + 12 * kHour),
            (std::vector<std::string>{"s1|codex|Refactor|working|690|720|720",
                                      "s2|codex|Odd|detected|615|645|720",
                                      "s1|codex|Refactor|working|600|660|720",
                                      "s1|codex|Refactor|working|600|open|720",
                                      "s1|codex|Refactor|working|600|600|720"}));
}

TEST_F(WorkIntervalQueryTest, AnEmptyOrReversedPeriodHasNoIntervals) {
  // Open since midnight, this interval would match a proper period from 01:00 on, so the empty
  // results come from the bounds and not from a lack of data. Both queries must also succeed, as
  // query() checks.
  interval("s1", kDay, std::nullopt);
  EXPECT_TRUE(query(kDay + kHour, kDay + kHour).empty());
  EXPECT_TRUE(query(kDay + 2 * kHour, kDay + kHour).empty());
}

TEST_F(WorkIntervalQueryTest, LatestIntervalIsTheLastOpenedOne) {
  AgentSession s1;
  s1.provider = "codex";
  s1.sessionID = "s1";
  // Having no interval is a successful result holding an empty optional, not an error.
  auto none = store_->latestWorkInterval(s1);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  interval("s1", kDay + 9 * kHour, kDay + 10 * kHour);
  interval("s1", kDay + 7 * kHour, std::nullopt);  // opened later, though it starts earlier
  auto latest = store_->latestWorkInterval(s1);
  ASSERT_TRUE(latest.ok());
  // The first star unwraps the result, the second the optional. The 09:00 interval has the later
  // start, so choosing by start_at would return the wrong one.
  EXPECT_EQ(**latest, (WorkIntervalTiming{at(kDay + 7 * kHour), std::nullopt}));
}

// Checks that event handling writes the same interval rows the queries read: the prompt opens one
// at 09:00 and the question closes it at 09:30.
TEST_F(WorkIntervalQueryTest, ApplyOpensAndClosesTheIntervalsTheQueriesRead) {
  const std::int64_t t = kDay + 9 * kHour;
  applyOrFail(hookEvent("workbuddy", "w1", AgentEventType::UserPrompt, at(t)));
  applyOrFail(hookEvent("workbuddy", "w1", AgentEventType::QuestionRequested, at(t + 30 * 60'000)));
  AgentSession w1;
  w1.provider = "workbuddy";
  w1.sessionID = "w1";
  auto latest = store_->latestWorkInterval(w1);
  ASSERT_TRUE(latest.ok() && latest->has_value());
  EXPECT_EQ(**latest, (WorkIntervalTiming{at(t), at(t + 30 * 60'000)}));
  // Minutes 540 to 570 are 09:00 to 09:30, and 1440 is the end of the day. The state is the one
  // the session is in now, waiting_question, although the interval covers the time it was working.
  EXPECT_EQ(query(kDay, kDay + 24 * kHour),
            (std::vector<std::string>{"w1|workbuddy|WorkBuddy 工作会话|waiting_question|540|570|1440"}));
}

TEST_F(LedgerStoreTest, UsageSnapshotKeepsOnlyTheLatestReadingPerWindow) {
  ASSERT_TRUE(store_->saveUsageSnapshot("codex", "app_server", "primary:300", 40, at(kFixtureNow + kHour),
                                        at(kFixtureNow - 60'000))
                  .ok());
  // Same provider, source and window as the save before, with a newer time, so this reading
  // replaces it. The missing reset time must replace the old one too instead of leaving it behind.
  ASSERT_TRUE(store_->saveUsageSnapshot("codex", "app_server", "primary:300", 37.5, std::nullopt, at(kFixtureNow))
                  .ok());
  ASSERT_TRUE(store_->saveUsageSnapshot("codex", "app_server", "secondary:10080", 80, std::nullopt, at(kFixtureNow),
                                        "limited")
                  .ok());
  ASSERT_TRUE(
      store_->saveUsageSnapshot("workbuddy", "cache", "primary", 10, std::nullopt, at(kFixtureNow)).ok());
  // Four saves leave three rows, because the second took the place of the first.
  EXPECT_EQ(raw().count("usage_snapshots"), 3);
  EXPECT_EQ(raw().value("SELECT length(id) FROM usage_snapshots LIMIT 1"), "36");

  auto latest = store_->latestUsageSnapshots("codex");
  ASSERT_TRUE(latest.ok());
  // Only the remaining value is passed in; the used share is its complement, 100 - 37.5 = 62.5.
  // The status is "available" when the caller gives none. The workbuddy row is absent because the
  // read is per provider.
  EXPECT_EQ(*latest, (std::vector<UsageSnapshotRecord>{
                         {"codex", "app_server", "primary:300", 37.5, 62.5, std::nullopt, at(kFixtureNow), "available"},
                         {"codex", "app_server", "secondary:10080", 80, 20, std::nullopt, at(kFixtureNow), "limited"}}));
  EXPECT_EQ(snapshotWrites(), 0);  // quota rows are not session rows
}

TEST_F(LedgerStoreTest, LatestUsageReadsEveryRowOfTheNewestObservationAndNullsAsDefaults) {
  // Rows b and c share the newest time of the primary window, 200, so both are returned and a,
  // seen at 100, is dropped. Row d is the only weekly one, and its NULL amounts must read as 0.
  raw().exec("INSERT INTO usage_snapshots VALUES "
             "('a','codex','s','primary',10,90,NULL,100,'available'),"
             "('b','codex','s','primary',20,80,NULL,200,'available'),"
             "('c','codex','s','primary',30,70,NULL,200,'available'),"
             "('d','codex','s','weekly',NULL,NULL,500,300,'x');");
  auto latest = store_->latestUsageSnapshots("codex");
  ASSERT_TRUE(latest.ok());
  ASSERT_EQ(latest->size(), 3u);
  // The order of two rows seen at the same time is left open, so the test checks their sum, 20 +
  // 30, instead of each position.
  EXPECT_EQ((*latest)[0].remainingValue + (*latest)[1].remainingValue, 50);
  EXPECT_EQ((*latest)[2], (UsageSnapshotRecord{"codex", "s", "weekly", 0, 0, at(500), at(300), "x"}));
}

TEST_F(LedgerStoreTest, InvalidUsageSnapshotsAreRefusedBeforeAnythingIsWritten) {
  // Comparisons with NaN are false, so a check written only as "below 0 or above 100" would let it
  // through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::string provider, source, window;
    double remaining;
    std::string status;
  };
  // Each case breaks one rule and keeps the other fields valid, so a refusal can only come from
  // the rule it names.
  const Case cases[] = {
      {"unsupported provider", "other", "s", "w", 50, "available"},
      {"empty source", "codex", "", "w", 50, "available"},
      {"source of 81 bytes", "codex", std::string(81, 's'), "w", 50, "available"},
      {"window with a line feed", "codex", "s", "pri\nmary", 50, "available"},
      {"remaining above 100", "codex", "s", "w", 100.5, "available"},
      {"remaining below 0", "codex", "s", "w", -0.5, "available"},
      {"remaining not a number", "codex", "s", "w", nan, "available"},
      {"status of 33 bytes", "codex", "s", "w", 50, std::string(33, 'a')},
      {"empty status", "codex", "s", "w", 50, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = store_->saveUsageSnapshot(c.provider, c.source, c.window, c.remaining, std::nullopt,
                                           at(kFixtureNow), c.status);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().description(), "The local usage snapshot is invalid.");
  }
  EXPECT_EQ(raw().count("usage_snapshots"), 0);
  // The limits themselves are accepted.
  EXPECT_TRUE(store_->saveUsageSnapshot("codex", std::string(80, 's'), "w", 100, std::nullopt, at(kFixtureNow),
                                        std::string(32, 'a'))
                  .ok());
  EXPECT_TRUE(store_->saveUsageSnapshot("codex", "s", "w2", 0, std::nullopt, at(kFixtureNow)).ok());

  auto unsupported = store_->latestUsageSnapshots("other");
  ASSERT_FALSE(unsupported.ok());
  // Reading for an unsupported provider is an error with the same code as an invalid save, not an
  // empty list.
  EXPECT_EQ(unsupported.error().code, StoreError::Code::InvalidUsageSnapshot);
}

TEST_F(LedgerStoreTest, ReadOnlyLedgerValidatesThenRefusesQuotaSavesButStillAnswersQueries) {
  ASSERT_TRUE(store_->saveUsageSnapshot("codex", "s", "primary", 50, std::nullopt, at(kFixtureNow)).ok());
  reopenReadOnly();
  // 101 is out of range and the ledger is read-only. Getting InvalidUsageSnapshot shows that the
  // arguments are checked before the mode.
  auto invalid = store_->saveUsageSnapshot("codex", "s", "primary", 101, std::nullopt, at(kFixtureNow));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().code, StoreError::Code::InvalidUsageSnapshot);
  auto refused = store_->saveUsageSnapshot("codex", "s", "primary", 20, std::nullopt, at(kFixtureNow));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, StoreError::Code::ReadOnly);
  auto latest = store_->latestUsageSnapshots("codex");
  ASSERT_TRUE(latest.ok());
  ASSERT_EQ(latest->size(), 1u);
  // Still the 50 saved before the reopen, so the refused save of 20 left no trace.
  EXPECT_EQ(latest->front().remainingValue, 50);
  EXPECT_TRUE(store_->workIntervals(at(0), at(kFixtureNow)).ok());
}

TEST_F(LedgerStoreTest, WithoutADatabaseIntervalQueriesFailAndQuotaReadsAreEmpty) {
  // A newer schema and a held snapshot: the store serves the snapshot alone.
  store_.reset();
  // The version is changed while no store is open, so the next openStore() meets a schema version
  // it does not handle.
  raw().exec("PRAGMA user_version=3");
  writeSnapshotFile("[]");
  store_ = openStore();
  ASSERT_NE(store_, nullptr);
  ASSERT_EQ(store_->mode(), SQLiteStore::Mode::SnapshotOnly);

  AgentSession session;
  session.provider = "codex";
  session.sessionID = "s1";
  auto latest = store_->latestWorkInterval(session);
  ASSERT_FALSE(latest.ok());
  EXPECT_EQ(latest.error().description(), "SQLite operation failed: 工作账本不可用");
  auto intervals = store_->workIntervals(at(0), at(1));
  ASSERT_FALSE(intervals.ok());
  EXPECT_EQ(intervals.error().description(), "SQLite operation failed: 工作账本不可用");
  // With a database open, "other" is refused as unsupported. Here the read succeeds with an empty
  // list, so the missing database is noticed before the provider is checked.
  auto usage = store_->latestUsageSnapshots("other");
  ASSERT_TRUE(usage.ok());
  EXPECT_TRUE(usage->empty());
  EXPECT_EQ(store_->setHidden(true, "codex", "s1").error().code, StoreError::Code::ReadOnly);
}

}  // namespace
}  // namespace velmoran::ledger
