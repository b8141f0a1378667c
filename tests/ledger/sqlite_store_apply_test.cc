/*
 * Applies events to a SQLite ledger and checks both the returned result and the stored rows. Tests
 * go through the store's apply, then open a second raw connection to read tables, seed rows the
 * store did not write, or install triggers that make a chosen step fail. The result kinds checked
 * are Applied, Duplicate and Stale, along with the session before and after; a failed apply must
 * leave neither rows nor a pending snapshot. Snapshot writes are counted after an explicit flush,
 * which shows whether an apply marked anything.
 */
#include <gtest/gtest.h>

#include "ledger/ledger_fixtures.h"
#include "ledger/raw_database.h"
#include "ledger/sqlite_store.h"

namespace velmoran::ledger {
namespace {

using ledger_fixtures::at;
using ledger_fixtures::hookEvent;
using raw_database::RawDatabase;
using ledger_fixtures::withPayload;
using Type = AgentEventType;
using Kind = EventApplyResult::Kind;

class SQLiteStoreApplyTest : public ledger_fixtures::StoreFixture {};

TEST_F(SQLiteStoreApplyTest, SameEventTwiceStoresOneRowAndChangesNothingMore) {
  const auto start = hookEvent("s1", Type::SessionStarted, at(0));
  const auto first = applyOk(start);
  ASSERT_EQ(first.kind, Kind::Applied);
  EXPECT_FALSE(first.previous.has_value());
  EXPECT_EQ(first.session->state, AgentSessionState::Working);
  // Flushing here settles the write owed to the first apply, so a second flush can raise the count
  // only if the duplicate marked the snapshot as changed.
  ASSERT_TRUE(store_->flushSnapshot().ok());
  ASSERT_EQ(store_->snapshotWriteCount(), 1);

  EXPECT_EQ(applyOk(start).kind, Kind::Duplicate);
  ASSERT_TRUE(store_->flushSnapshot().ok());
  EXPECT_EQ(store_->snapshotWriteCount(), 1);  // a duplicate marks nothing
  RawDatabase raw(ledgerPath());
  EXPECT_EQ(raw.count("task_events"), 1);
  EXPECT_EQ(raw.value("SELECT revision FROM sessions"), "1");

  // The same identifier with another payload is another observation.
  const auto again = applyOk(withPayload(start, {{"model", "gpt-5"}}));
  EXPECT_EQ(again.kind, Kind::Applied);
  EXPECT_EQ(raw.count("task_events"), 2);
}

TEST_F(SQLiteStoreApplyTest, BurstInOneTransactionKeepsEachApplyAllOrNothing) {
  // A step after the event row fails for one session only.
  RawDatabase raw(ledgerPath());
  // ABORT backs out the failing statement but leaves the surrounding transaction open, so the
  // event row already written for boom would be committed with the burst unless apply undid its
  // own work.
  raw.exec("CREATE TRIGGER refuse_task BEFORE INSERT ON tasks WHEN NEW.session_id = 'boom' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::vector<Kind> kinds;
  bool failedInside = false;
  const auto burst = store_->inOneTransaction([&] {
    for (const char* id : {"a", "boom", "b"}) {
      auto applied = store_->apply(hookEvent(id, Type::SessionStarted, at(0)));
      if (applied.ok()) {
        kinds.push_back(applied->kind);
      } else {
        failedInside = true;
      }
    }
    // This repeats the event of a before the burst commits, so the duplicate check must see rows
    // of the open transaction. The failed apply adds no kind, which leaves three entries for four
    // calls.
    kinds.push_back(store_->apply(hookEvent("a", Type::SessionStarted, at(0))).value().kind);
    return Result<void, StoreError>{};
  });
  ASSERT_TRUE(burst.ok()) << burst.error().description();
  EXPECT_TRUE(failedInside);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Applied, Kind::Applied, Kind::Duplicate}));
  EXPECT_EQ(raw.rows("SELECT id FROM sessions ORDER BY id"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(raw.count("task_events"), 2) << "the failed apply left no event row";
  EXPECT_TRUE(applyOk(hookEvent("c", Type::SessionStarted, at(0))).session) << "later applies commit alone";
}

TEST_F(SQLiteStoreApplyTest, StoredEventsAreFoundByProviderIdentifierAndDigest) {
  const auto e = hookEvent("s1", Type::SessionStarted, at(0));
  EXPECT_FALSE(store_->containsEvent(e).value());
  applyOk(e);
  EXPECT_TRUE(store_->containsEvent(e).value());
  EXPECT_FALSE(store_->containsEvent(withPayload(e, {{"model", "gpt-5"}})).value());
  auto otherProvider = e;
  otherProvider.provider = "deepseek";
  EXPECT_FALSE(store_->containsEvent(otherProvider).value());
  EXPECT_EQ(store_->storedEventPayloadJSON("codex", e.eventID).value(), e.encoded());
  EXPECT_FALSE(store_->storedEventPayloadJSON("codex", "never").value().has_value());
}

TEST_F(SQLiteStoreApplyTest, InvalidEventChangesNothingAndReturnsTheValidatorsError) {
  auto bad = hookEvent("s1", Type::SessionStarted, at(0));
  // The digest has the right form, a prefix and 64 hex digits, so the refusal comes from comparing
  // it with the payload.
  bad.payloadDigest = "sha256:" + std::string(64, '0');
  auto result = store_->apply(bad);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, StoreError::Code::InvalidEvent);
  EXPECT_EQ(result.error().validation, AgentEventValidationError::InvalidDigest);

  auto unsafe = hookEvent("s1\t", Type::SessionStarted, at(0));
  ASSERT_FALSE(store_->apply(unsafe).ok());

  // Valid, but its time has no wire form: the encoder's failure, not SQLite's.
  auto farFuture = hookEvent("s1", Type::SessionStarted, Instant::fromMillis(400'000'000'000'000));
  // 400,000,000,000,000 ms lies roughly 12,675 years after 1970. The validator accepts it, so the
  // refusal has to come from the later encoding step.
  ASSERT_TRUE(AgentEventValidator::validate(farFuture).ok());
  auto unencodable = store_->apply(farFuture);
  ASSERT_FALSE(unencodable.ok());
  EXPECT_EQ(unencodable.error().code, StoreError::Code::Encoding);
  EXPECT_EQ(unencodable.error().description(), "Could not encode the event for the local database.");

  RawDatabase raw(ledgerPath());
  // None of the three refused events may leave a trace, and that includes the provider row, which
  // a first valid event would have created.
  for (const char* table : {"task_events", "sessions", "providers", "tasks", "work_intervals"}) {
    EXPECT_EQ(raw.count(table), 0) << table;
  }
  EXPECT_TRUE(store_->flushSnapshot().ok());
  EXPECT_EQ(store_->snapshotWriteCount(), 0);
}

TEST_F(SQLiteStoreApplyTest, OlderEventIsStaleButRecordedSoItsReplayIsADuplicate) {
  applyOk(hookEvent("s1", Type::SessionStarted, at(10)));
  const auto late = hookEvent("s1", Type::ToolStarted, at(5), {{"tool_name", "Bash"}});
  const auto stale = applyOk(late);
  // The stale event gets a row in task_events, which is what makes its replay a duplicate, but the
  // session keeps its time, its tool and revision 1.
  ASSERT_EQ(stale.kind, Kind::Stale);
  EXPECT_EQ(stale.session->lastActivityAt, at(10));
  EXPECT_EQ(stale.session->lastToolName, std::nullopt);
  EXPECT_EQ(applyOk(late).kind, Kind::Duplicate);
  RawDatabase raw(ledgerPath());
  EXPECT_EQ(raw.count("task_events"), 2);
  EXPECT_EQ(raw.value("SELECT revision, last_tool_name FROM sessions"), "1|NULL");
}

TEST_F(SQLiteStoreApplyTest, FirstEventWritesProviderSessionTaskAndEventRows) {
  {
    RawDatabase raw(ledgerPath());
    // This row exists before the first workbuddy event and differs from a freshly ensured provider
    // in each column but the id, so it shows that applying an event inserts a provider only when
    // absent and does not overwrite it.
    raw.exec("INSERT INTO providers VALUES ('workbuddy','Renamed',0,'x','[]',7,9)");
  }
  auto e = hookEvent("s1", Type::ToolStarted, at(1), {{"tool_name", "Bash"}, {"model", "gpt-5"}});
  applyOk(e);
  auto wb = hookEvent("w1", Type::SessionStarted, at(1));
  wb.provider = "workbuddy";
  applyOk(wb);

  RawDatabase raw(ledgerPath());
  EXPECT_EQ(raw.rows("SELECT * FROM providers ORDER BY id"),
            (std::vector<std::string>{"codex|Codex|1|connected|{}|NULL|1", "workbuddy|Renamed|0|x|[]|7|9"}));
  EXPECT_EQ(raw.value("SELECT id, provider_id, project_name, title, state, source, first_seen_at, last_seen_at, "
                      "revision, hidden, pinned, model_name, last_tool_name FROM sessions WHERE id='s1'"),
            "s1|codex|velmoran|velmoran · Codex 工作会话|working|hook|" + std::to_string(at(1).millis) + "|" +
                std::to_string(at(1).millis) + "|1|0|0|gpt-5|Bash");
  // The task key joins provider and session with a colon. Its start and last activity both come
  // from the first event, and the end stays NULL while the session works.
  EXPECT_EQ(raw.value("SELECT * FROM tasks WHERE id='codex:s1'"),
            "codex:s1|s1|codex|working|Bash|gpt-5|" + std::to_string(at(1).millis) + "|NULL|" +
                std::to_string(at(1).millis) + "|1");
  EXPECT_EQ(raw.value("SELECT event_id, event_type, occurred_at, received_at, payload_digest, payload_json "
                      "FROM task_events WHERE session_id='s1'"),
            e.eventID + "|tool_started|" + std::to_string(at(1).millis) + "|" + std::to_string(ledger_fixtures::kT0) + "|" +
                e.payloadDigest + "|" + *e.encoded());
}

TEST_F(SQLiteStoreApplyTest, WorkIntervalsOpenOnceAndCloseOnTheNextNonWorkingState) {
  applyOk(hookEvent("s1", Type::SessionStarted, at(0)));
  applyOk(hookEvent("s1", Type::ToolStarted, at(2)));
  applyOk(hookEvent("s1", Type::QuestionRequested, at(5)));
  applyOk(hookEvent("s1", Type::UserPrompt, at(9)));
  applyOk(hookEvent("s1", Type::ApprovalRequested, at(12)));
  RawDatabase raw(ledgerPath());
  // Times are shown relative to kT0. The start at 0 opens an interval, the tool at 2 s finds it
  // open and adds none, and the question at 5 s closes it at 5000. The prompt at 9 s opens a
  // second one, which the approval closes at 12000. Each row names the event that opened it.
  EXPECT_EQ(raw.rows("SELECT start_at - " + std::to_string(ledger_fixtures::kT0) + ", end_at - " +
                     std::to_string(ledger_fixtures::kT0) + ", reason, source_event_id FROM work_intervals ORDER BY id"),
            (std::vector<std::string>{"0|5000|working|ev-s1-session_started-" + std::to_string(at(0).millis),
                                      "9000|12000|working|ev-s1-user_prompt-" + std::to_string(at(9).millis)}));
}

TEST_F(SQLiteStoreApplyTest, TaskEndsWithATerminalStateAndReopensWhenWorkResumes) {
  applyOk(hookEvent("s1", Type::SessionStarted, at(0)));
  applyOk(hookEvent("s1", Type::SessionEnded, at(4), {{"result", "completed"}}));
  RawDatabase raw(ledgerPath());
  const auto ms = [](int s) { return std::to_string(at(s).millis); };
  EXPECT_EQ(raw.value("SELECT state, started_at, ended_at FROM tasks"), "completed|" + ms(0) + "|" + ms(4));
  applyOk(hookEvent("s1", Type::UserPrompt, at(20)));
  // Resuming clears the end but keeps the original start, so the task is continued rather than
  // replaced; revision 3 counts the three applied events.
  EXPECT_EQ(raw.value("SELECT state, started_at, ended_at, last_activity_at, revision FROM tasks"),
            "working|" + ms(0) + "|NULL|" + ms(20) + "|3");
}

TEST_F(SQLiteStoreApplyTest, HiddenSessionIsShownAgainOnlyByEventsThatBringItBack) {
  struct Case {
    const char* name;
    const char* provider;
    const char* storedState;
    bool ignored;
    Type type;
    const char* source;
    bool wantHidden;
  };
  // An entry in ignored_sessions outranks the rest. Otherwise a detected session is revealed once
  // an event moves it to working, and a prompt also reveals one that is already working. The
  // exception is a hook prompt for a working antigravity session, which stays hidden, although the
  // same prompt from another source, or for a completed session, reveals it. Tool use on a working
  // session, a repeated detection and a completion reveal nothing.
  const Case cases[] = {
      {"detected codex started", "codex", "detected", false, Type::SessionStarted, "hook", false},
      {"detected codex tool makes it working", "codex", "detected", false, Type::ToolStarted, "hook", false},
      {"ignored stays hidden", "codex", "detected", true, Type::SessionStarted, "hook", true},
      {"working codex tool stays hidden", "codex", "working", false, Type::ToolStarted, "hook", true},
      {"working codex prompt reveals", "codex", "working", false, Type::UserPrompt, "hook", false},
      {"detected stays detected", "codex", "detected", false, Type::SessionDetected, "hook", true},
      {"working antigravity prompt from hook", "antigravity", "working", false, Type::UserPrompt, "hook", true},
      {"working antigravity prompt elsewhere", "antigravity", "working", false, Type::UserPrompt, "catalog", false},
      {"completed antigravity prompt from hook", "antigravity", "completed", false, Type::UserPrompt, "hook", false},
      {"completing stays hidden", "codex", "working", false, Type::SessionEnded, "hook", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "hidden-" + std::to_string(n++);
    {
      RawDatabase raw(ledgerPath());
      // Several cases share a provider, hence OR IGNORE. Each gets a session of its own, stored as
      // hidden at time 0, so that the event at 30 s is newer and cannot be stale.
      raw.exec(std::string("INSERT OR IGNORE INTO providers VALUES ('") + c.provider +
               "','x',1,'connected','{}',NULL,1);"
               "INSERT INTO sessions (id, provider_id, title, state, source, first_seen_at, last_seen_at, revision, "
               "hidden) VALUES ('" + id + "','" + c.provider + "','t','" + c.storedState + "','catalog'," +
               std::to_string(at(0).millis) + "," + std::to_string(at(0).millis) + ",0,1)");
      if (c.ignored) {
        raw.exec("INSERT INTO ignored_sessions VALUES ('" + std::string(c.provider) + "','" + id + "',1)");
      }
    }
    auto e = hookEvent(id, c.type, at(30), c.type == Type::SessionEnded
                                               ? std::map<std::string, std::string>{{"result", "completed"}}
                                               : std::map<std::string, std::string>{});
    e.provider = c.provider;
    e.source = c.source;
    const auto result = applyOk(e);
    ASSERT_EQ(result.kind, Kind::Applied);
    EXPECT_EQ(result.session->isHidden, c.wantHidden);
    RawDatabase raw(ledgerPath());
    EXPECT_EQ(raw.value("SELECT hidden FROM sessions WHERE id='" + id + "'"), c.wantHidden ? "1" : "0");
  }
}

TEST_F(SQLiteStoreApplyTest, DetectedCatalogSessionTakesItsOwnEarlierHistory) {
  {
    RawDatabase raw(ledgerPath());
    // Both sessions carry a last activity of 100 s, later than the events applied below. Normally
    // that makes an event stale.
    raw.exec("INSERT INTO providers VALUES ('workbuddy','WorkBuddy',1,'connected','{}',NULL,1);"
             "INSERT INTO providers VALUES ('codex','Codex',1,'connected','{}',NULL,1);"
             "INSERT INTO sessions (id, provider_id, title, state, source, first_seen_at, last_seen_at, revision) "
             "VALUES ('w1','workbuddy','t','detected','workbuddy.catalog'," + std::to_string(at(0).millis) + "," +
             std::to_string(at(100).millis) + ",0),"
             "('c1','codex','t','detected','codex_catalog'," + std::to_string(at(0).millis) + "," +
             std::to_string(at(100).millis) + ",0)");
  }
  auto wb = hookEvent("w1", Type::UserPrompt, at(50));
  wb.provider = "workbuddy";
  const auto applied = applyOk(wb);
  ASSERT_EQ(applied.kind, Kind::Applied);
  // For the detected catalog row the stored time gives way to the event's: previous reports 50 s,
  // not 100, and the prompt is applied instead of being stale.
  EXPECT_EQ(applied.previous->lastActivityAt, at(50));
  EXPECT_EQ(applied.session->state, AgentSessionState::Working);

  // Codex: only a session start read from the rollout files gets this.
  EXPECT_EQ(applyOk(hookEvent("c1", Type::UserPrompt, at(50))).kind, Kind::Stale);
  auto rollout = hookEvent("c1", Type::SessionStarted, at(60));
  rollout.source = "rollout";
  const auto recovered = applyOk(rollout);
  ASSERT_EQ(recovered.kind, Kind::Applied);
  EXPECT_EQ(recovered.previous->lastActivityAt, at(60));
}

TEST_F(SQLiteStoreApplyTest, FailureInsideTheTransactionLeavesNoRowOfTheEvent) {
  applyOk(hookEvent("s1", Type::SessionStarted, at(0)));
  ASSERT_TRUE(store_->flushSnapshot().ok());
  {
    RawDatabase raw(ledgerPath());
    // The task row already exists from the first event, so this apply reaches it through an
    // update, which the trigger refuses; session and event changes of the same apply must then be
    // undone too.
    raw.exec("CREATE TRIGGER refuse_tasks BEFORE UPDATE ON tasks BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  auto result = store_->apply(hookEvent("s1", Type::ToolStarted, at(3), {{"tool_name", "Bash"}}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, StoreError::Code::Sqlite);
  RawDatabase raw(ledgerPath());
  EXPECT_EQ(raw.count("task_events"), 1);
  EXPECT_EQ(raw.value("SELECT revision, last_tool_name FROM sessions"), "1|NULL");
  ASSERT_TRUE(store_->flushSnapshot().ok());
  EXPECT_EQ(store_->snapshotWriteCount(), 1);  // not marked dirty
  // The store is still usable afterwards.
  raw.exec("DROP TRIGGER refuse_tasks");
  // The same event now counts as new. Had its row survived the failure, this would come back as a
  // duplicate.
  EXPECT_EQ(applyOk(hookEvent("s1", Type::ToolStarted, at(3), {{"tool_name", "Bash"}})).kind, Kind::Applied);
}

TEST_F(SQLiteStoreApplyTest, ReadOnlyLedgerRefusesTheEvent) {
  applyOk(hookEvent("s1", Type::SessionStarted, at(0)));
  // The store is closed before the mode changes because a file already open for writing stays
  // writable; only a fresh open meets the new permissions.
  store_.reset();
  ::chmod(ledgerPath().c_str(), 0444);
  store_ = openStore();
  ASSERT_NE(store_, nullptr);
  auto result = store_->apply(hookEvent("s1", Type::UserPrompt, at(5)));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().description(), "The local database is available read-only.");
  EXPECT_EQ(sessionsOk().size(), 1u);
}

}  // namespace
}  // namespace velmoran::ledger
