// Reconciling stored sessions with their own events, and stale inference.
#include "ledger/ledger_store_fixture.h"

namespace velmoran::ledger {
namespace {

using ledger_store_fixture::at;
using ledger_store_fixture::hookEvent;
using ledger_store_fixture::kFixtureNow;
using ledger_store_fixture::LedgerStoreTest;

// Six hours in milliseconds, 6 * 3,600 * 1,000, the unit of the stored times. Tests that pass no
// threshold expect the store's default to fall exactly here, so the two have to change together.
constexpr std::int64_t kSixHours = 21'600'000;

using ReconciliationTest = LedgerStoreTest;

// The session row and its event log are made to disagree: the start and the tool call go through
// apply, the ending goes into the log alone. Reconciling replays the log and has to bring the
// session, task and interval rows to the same ending.
TEST_F(ReconciliationTest, WorkingSessionWhoseEventsEndedIsRewrittenAsCompleted) {
  const std::int64_t t = kFixtureNow - 600'000;
  applyOrFail(hookEvent("codex", "s1", AgentEventType::SessionStarted, at(t)));
  applyOrFail(hookEvent("codex", "s1", AgentEventType::ToolStarted, at(t + 1000), {{"tool_name", "Bash"}}));
  ASSERT_TRUE(store_->setPinned(true, "codex", "s1").ok());
  storeEventOnly(hookEvent("codex", "s1", AgentEventType::SessionEnded, at(t + 5000), {{"result", "completed"}}));
  // The helper counts writes since its previous call, as the 0 expected after no-op calls further
  // down shows. Asking here uses up the write caused by the setup, so the 1 expected after
  // reconciling belongs to the rewrite.
  ASSERT_EQ(snapshotWrites(), 1);
  // A copy, taken before the rewrite, so that the later comparisons run against the old revision
  // and title.
  const AgentSession before = *stored("codex", "s1");

  auto rewritten = store_->reconcilePersistedSessionStates();
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().description();
  ASSERT_EQ(rewritten->size(), 1u);
  const AgentSession& s = rewritten->front();
  EXPECT_EQ(s.state, AgentSessionState::Completed);
  EXPECT_EQ(s.lastActivityAt, at(t + 5000));
  // A rewrite raises the revision by one, however many events were replayed; here there are three.
  EXPECT_EQ(s.revision, before.revision + 1);
  EXPECT_EQ(s.lastToolName, "Bash");
  // The pin was set by setPinned and is in no event, so a row built from the replay alone would
  // lose it.
  EXPECT_TRUE(s.isPinned);
  EXPECT_EQ(s.title, before.title);
  EXPECT_EQ(*stored("codex", "s1"), s);
  // Reconciling keeps the source of the row, unlike stale inference, which replaces it with
  // "stale".
  EXPECT_EQ(raw().value("SELECT source FROM sessions WHERE id='s1'"), "hook");
  // The interval ends at the ending event, t + 5000, and not at the time of reconciling, which
  // would count ten minutes of work instead of five seconds.
  EXPECT_EQ(raw().value("SELECT start_at, end_at FROM work_intervals"),
            std::to_string(t) + "|" + std::to_string(t + 5000));
  EXPECT_EQ(raw().value("SELECT state, ended_at, revision FROM tasks"),
            "completed|" + std::to_string(t + 5000) + "|" + std::to_string(s.revision));
  EXPECT_EQ(snapshotWrites(), 1);

  // Nothing left to reconcile: a second run changes nothing.
  const auto rows = ledgerRows();
  auto again = store_->reconcilePersistedSessionStates();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  // Comparing the whole ledger also catches a row that was touched without being returned.
  EXPECT_EQ(ledgerRows(), rows);
}

// The replay gives the state the session already has, so nothing is rewritten or returned. The
// task and interval rows are still compared with the session and corrected.
TEST_F(ReconciliationTest, CandidateMatchingItsReplayIsNotReturnedButItsTaskAndIntervalAreMended) {
  const std::int64_t t = kFixtureNow - 600'000;
  applyOrFail(hookEvent("codex", "s1", AgentEventType::SessionStarted, at(t)));
  applyOrFail(hookEvent("codex", "s1", AgentEventType::PlanRequested, at(t + 2000)));
  // A stray open interval and a task row that lost its state.
  raw().exec("INSERT INTO work_intervals (provider_id, session_id, start_at, end_at, reason) "
             "VALUES ('codex','s1'," + std::to_string(t + 3000) + ",NULL,'working');"
             "UPDATE tasks SET state = 'working', revision = 99;");
  // The SQL above spoils the task's revision, not the session's. This value is what the task's 99
  // has to return to.
  const std::int64_t revision = stored("codex", "s1")->revision;

  auto rewritten = store_->reconcilePersistedSessionStates();
  ASSERT_TRUE(rewritten.ok());
  EXPECT_TRUE(rewritten->empty());
  EXPECT_EQ(stored("codex", "s1")->revision, revision);
  // Not working: the open interval ends at the last state change, but never
  // before its own start.
  EXPECT_EQ(raw().rows("SELECT start_at, end_at FROM work_intervals ORDER BY id"),
            (std::vector<std::string>{std::to_string(t) + "|" + std::to_string(t + 2000),
                                      std::to_string(t + 3000) + "|" + std::to_string(t + 3000)}));
  // Waiting for a plan is not an ending, so ended_at stays NULL while state and revision are
  // copied from the session.
  EXPECT_EQ(raw().value("SELECT state, ended_at, revision FROM tasks"),
            "waiting_plan|NULL|" + std::to_string(revision));
}

// One row for each way through the selection: "quiet" is working but has no events to replay,
// "done" has an event that would make it working but is not a candidate, and "toolfail" is a
// failed candidate with an event.
TEST_F(ReconciliationTest, SessionsWithoutEventsAndNonCandidatesAreLeftAlone) {
  raw().exec("INSERT INTO providers VALUES ('codex','Codex',1,'connected','{}',NULL,1);"
             "INSERT INTO sessions (id, provider_id, title, state, source, first_seen_at, last_seen_at, revision, "
             "error_code) VALUES ('quiet','codex','t','working','hook',1,2,3,NULL),"
             "('done','codex','t','completed','hook',1,2,3,NULL),"
             "('toolfail','codex','t','failed','hook',1,2,3,'tool_exit_nonzero');");
  storeEventOnly(hookEvent("codex", "done", AgentEventType::SessionStarted, at(10)));
  storeEventOnly(hookEvent("codex", "toolfail", AgentEventType::UserPrompt, at(10)));
  auto rewritten = store_->reconcilePersistedSessionStates();
  ASSERT_TRUE(rewritten.ok());
  // Only the failed-by-tool candidate has events; they say it is working.
  ASSERT_EQ(rewritten->size(), 1u);
  EXPECT_EQ(rewritten->front().sessionID, "toolfail");
  EXPECT_EQ(rewritten->front().state, AgentSessionState::Working);
  EXPECT_FALSE(rewritten->front().errorCode);
  // The revision moves from 3 to 4 for the rewritten session and stays at 3 for the other two.
  EXPECT_EQ(raw().rows("SELECT id, state, revision FROM sessions ORDER BY id"),
            (std::vector<std::string>{"done|completed|3", "quiet|working|3", "toolfail|working|4"}));
}

TEST_F(ReconciliationTest, UndecodableStoredEventsAreSkipped) {
  const std::int64_t t = kFixtureNow - 600'000;
  applyOrFail(hookEvent("codex", "s1", AgentEventType::SessionStarted, at(t)));
  // The columns of this row say session_ended, 10 ms after the start, and the payload cannot be
  // parsed. A replay that went by the event_type column would end the session here.
  raw().exec("INSERT INTO task_events VALUES ('junk','codex','s1','session_ended'," + std::to_string(t + 10) +
             ",0,'d','not json')");
  auto rewritten = store_->reconcilePersistedSessionStates();
  ASSERT_TRUE(rewritten.ok());
  EXPECT_TRUE(rewritten->empty());
  EXPECT_EQ(stored("codex", "s1")->state, AgentSessionState::Working);
}

// Sessions are aged by placing their last event before a fixed now, so no test has to wait or move
// a clock.
class StaleInferenceTest : public LedgerStoreTest {
 protected:
  // A working session whose last event lies `ageMillis` before now.
  void working(const std::string& provider, const std::string& id, std::int64_t ageMillis,
               const std::string& source = "hook") {
    // A user prompt leaves the session working. The empty braces fill the metadata argument so
    // that the source can follow it.
    applyOrFail(hookEvent(provider, id, AgentEventType::UserPrompt, at(kFixtureNow - ageMillis), {}, source));
  }
  // Returns "provider:session" names, such as "workbuddy:past-cutoff". It uses EXPECT because
  // gtest's ASSERT macros need a void function; a failed result is therefore reported first and
  // then gives an empty list.
  std::vector<std::string> closedIDs(const Result<std::vector<AgentSession>, StoreError>& result) {
    EXPECT_TRUE(result.ok());
    std::vector<std::string> ids;
    if (result.ok()) {
      for (const auto& s : *result) ids.push_back(s.id());
    }
    return ids;
  }
};

// The age has to exceed the threshold: 21,600,000 ms stays working, 21,600,001 ms is closed.
TEST_F(StaleInferenceTest, TheCutoffHoldsToTheMillisecond) {
  working("workbuddy", "at-cutoff", kSixHours);
  working("workbuddy", "past-cutoff", kSixHours + 1);
  const std::int64_t revision = stored("workbuddy", "past-cutoff")->revision;
  ASSERT_EQ(snapshotWrites(), 1);

  auto closed = store_->inferStaleNoActivitySessions(at(kFixtureNow));
  EXPECT_EQ(closedIDs(closed), (std::vector<std::string>{"workbuddy:past-cutoff"}));
  const AgentSession& s = closed->front();
  EXPECT_EQ(s.state, AgentSessionState::Closed);
  EXPECT_EQ(s.errorCode, "stale_no_activity");
  // The ending is dated to the last event, not to the check. The task and the interval below
  // follow it, so the idle six hours do not count as work.
  EXPECT_EQ(s.lastActivityAt, at(kFixtureNow - kSixHours - 1));
  EXPECT_EQ(s.revision, revision + 1);
  EXPECT_EQ(*stored("workbuddy", "past-cutoff"), s);
  EXPECT_EQ(raw().value("SELECT source FROM sessions WHERE id='past-cutoff'"), "stale");
  EXPECT_EQ(raw().value("SELECT state, ended_at FROM tasks WHERE session_id='past-cutoff'"),
            "closed|" + std::to_string(kFixtureNow - kSixHours - 1));
  EXPECT_EQ(raw().value("SELECT end_at FROM work_intervals WHERE session_id='past-cutoff'"),
            std::to_string(kFixtureNow - kSixHours - 1));
  EXPECT_EQ(stored("workbuddy", "at-cutoff")->state, AgentSessionState::Working);
  EXPECT_EQ(snapshotWrites(), 1);

  // Already closed: a second pass finds nothing.
  EXPECT_TRUE(closedIDs(store_->inferStaleNoActivitySessions(at(kFixtureNow))).empty());
}

// Each session is twelve hours old, so age does not decide between them and each call shows the
// effect of its filters.
TEST_F(StaleInferenceTest, ThresholdProvidersIdentifiersAndSourceFilterTheCandidates) {
  working("workbuddy", "w", kSixHours * 2);
  working("codex", "c-hook", kSixHours * 2);
  working("codex", "c-rollout", kSixHours * 2, "rollout");
  working("codex", "c-other", kSixHours * 2);
  ASSERT_EQ(snapshotWrites(), 1);
  const auto rows = ledgerRows();

  // A zero or negative threshold switches the check off; read as an age, it would close every
  // session here. Likewise an empty identifier set selects nothing, while nullopt sets no limit.
  EXPECT_TRUE(closedIDs(store_->inferStaleNoActivitySessions(at(kFixtureNow), 0)).empty());
  EXPECT_TRUE(closedIDs(store_->inferStaleNoActivitySessions(at(kFixtureNow), -1)).empty());
  EXPECT_TRUE(closedIDs(store_->inferStaleNoActivitySessions(at(kFixtureNow), SQLiteStore::kStaleNoActivityThresholdSeconds,
                                                             std::nullopt, std::set<std::string>{}))
                  .empty());
  EXPECT_EQ(ledgerRows(), rows);
  EXPECT_EQ(snapshotWrites(), 0);

  // The orphan-hook check: Codex only, the listed sessions, source "hook".
  auto orphans = store_->inferStaleNoActivitySessions(
      at(kFixtureNow), SQLiteStore::kCodexOrphanHookThresholdSeconds, std::set<std::string>{"codex"},
      std::set<std::string>{"c-hook", "c-rollout", "w"}, std::string("hook"));
  // "c-hook" passes each filter. "c-rollout" has the wrong source, "w" is listed but belongs to
  // another provider, and "c-other" is Codex but not listed.
  EXPECT_EQ(closedIDs(orphans), (std::vector<std::string>{"codex:c-hook"}));

  auto nonCodex = store_->inferStaleNoActivitySessions(at(kFixtureNow), SQLiteStore::kStaleNoActivityThresholdSeconds,
                                                       std::set<std::string>{"workbuddy", "antigravity", "deepseek"});
  EXPECT_EQ(closedIDs(nonCodex), (std::vector<std::string>{"workbuddy:w"}));
  // As old as "w" and still working, because its provider is not in the set.
  EXPECT_EQ(stored("codex", "c-other")->state, AgentSessionState::Working);
}

TEST_F(StaleInferenceTest, ASessionWithoutEventsCountsFromItsFirstSightingAndIntervalsNeverEndBeforeTheyStart) {
  // One minute past the threshold. last_seen_at is set to now, so a check that used that column
  // would see an age of zero and close nothing.
  const std::int64_t first = kFixtureNow - kSixHours - 60'000;
  raw().exec("INSERT INTO providers VALUES ('deepseek','DeepSeek',1,'connected','{}',NULL,1);"
             "INSERT INTO sessions (id, provider_id, title, state, source, first_seen_at, last_seen_at, revision) "
             "VALUES ('d','deepseek','t','working','hook'," + std::to_string(first) + "," +
             std::to_string(kFixtureNow) + ",2);"
             "INSERT INTO work_intervals (provider_id, session_id, start_at, end_at, reason) VALUES "
             "('deepseek','d'," + std::to_string(first + 1000) + ",NULL,'working');");
  auto closed = store_->inferStaleNoActivitySessions(at(kFixtureNow));
  ASSERT_EQ(closedIDs(closed), (std::vector<std::string>{"deepseek:d"}));
  EXPECT_EQ(closed->front().lastActivityAt, at(first));
  // The session ends at first, but its interval began one second later. The end is raised to the
  // start, which leaves a length of zero instead of minus one second.
  EXPECT_EQ(raw().value("SELECT end_at FROM work_intervals"), std::to_string(first + 1000));
}

// Closing by inference is not final: an event at the present time makes the session working again
// and clears the stale error code.
TEST_F(StaleInferenceTest, AStaleSessionComesBackWithItsNextEvent) {
  working("antigravity", "a", kSixHours * 2);
  ASSERT_EQ(closedIDs(store_->inferStaleNoActivitySessions(at(kFixtureNow))).size(), 1u);
  const AgentSession revived =
      applyOrFail(hookEvent("antigravity", "a", AgentEventType::ToolStarted, at(kFixtureNow)));
  EXPECT_EQ(revived.state, AgentSessionState::Working);
  EXPECT_FALSE(revived.errorCode);
}

TEST_F(LedgerStoreTest, ReadOnlyLedgerRefusesReconciliationAndStaleInference) {
  // Twelve hours idle, so stale inference would have a session to close if the ledger were
  // writable.
  applyOrFail(hookEvent("workbuddy", "w", AgentEventType::UserPrompt, at(kFixtureNow - 2 * kSixHours)));
  reopenReadOnly();
  // Read after reopening, so the comparison covers the two refused calls and nothing that opening
  // did.
  const auto rows = ledgerRows();
  auto reconciled = store_->reconcilePersistedSessionStates();
  ASSERT_FALSE(reconciled.ok());
  EXPECT_EQ(reconciled.error().code, StoreError::Code::ReadOnly);
  auto stale = store_->inferStaleNoActivitySessions(at(kFixtureNow));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().code, StoreError::Code::ReadOnly);
  EXPECT_EQ(ledgerRows(), rows);
}

}  // namespace
}  // namespace velmoran::ledger
