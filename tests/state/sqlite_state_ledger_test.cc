/*
 * Runs the state objects against a real SQLite ledger in a temporary home. Calls go from the state
 * through SQLiteStateLedger to an executor thread, and the answers come back as tasks on the
 * manual main scheduler, so a test has to settle before it looks at a result. The tests cover a
 * restart, damaged or unreadable settings, an approval that times out, a stopped executor and
 * timeline reads that are no longer wanted.
 */
#include "state/sqlite_state_ledger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "catalogs/codex_quota_reader.h"
#include "ledger/raw_database.h"
#include "ledger/sqlite_store.h"
#include "ledger/work_interval_reader.h"
#include "platform/serial_executor.h"
#include "state/app_state.h"
#include "state_test_support.h"
#include "support/temp_home.h"

namespace velmoran::state {
namespace {

using namespace testing;
using S = ledger::AgentSessionState;

// One application run: the ledger opened on its executor, the adapter and a
// state object attached to it, as the application wires them.
class AppRun {
 public:
  AppRun(const std::string& databasePath, velmoran::testing::ManualScheduler& main, UserDefaults& defaults)
      : main_(main) {
    // The options are copied into the task, and get() waits until the store has been opened on the
    // ledger thread. The store shares the manual clock, so its times and those of the state move
    // together.
    ledger::SQLiteStoreOptions options;
    options.databasePath = databasePath;
    options.clock = &main.clock();
    auto opened = executor_.submit([options] { return ledger::SQLiteStore::open(options); }).get();
    EXPECT_TRUE(opened.ok());
    if (opened.ok()) store_ = std::move(opened.value());
    adapter_ = std::make_unique<SQLiteStateLedger>(*store_, executor_, main);
    state = std::make_unique<AppState>(main, defaults);
  }
  // The order matters. The state goes first so that it makes no new calls, and settling lets the
  // answers still under way arrive while the adapter and the store exist. The reader and the store
  // are then closed on the threads that use them, and waiting keeps this object alive until those
  // tasks are done.
  ~AppRun() {
    state.reset();
    settle();
    timeline_.submit([this] { reader_.reset(); }).wait();
    executor_.submit([this] { store_.reset(); }).wait();
  }

  // The timeline reads on a reader and a thread of their own.
  void useTimelineReader() {
    // A second connection to the same database file, opened by path. It is handed to the adapter
    // together with timeline_, so that these reads need not queue behind the ledger's work.
    auto reader = ledger::WorkIntervalReader::open(store_->databasePath());
    ASSERT_TRUE(reader.ok());
    reader_ = std::move(reader).value();
    adapter_->useTimelineReader(*reader_, timeline_);
  }

  // Lets the ledger answer, and the answers' follow-up calls, a few rounds.
  void settle() {
    // The executors are serial, so an empty task finishes only after everything queued before it.
    // Running the main queue next delivers the answers, and these may queue new ledger calls,
    // which the next round picks up. A chain of calls longer than four rounds would need more. The
    // time limit makes a stuck thread fail the test instead of hanging it.
    for (int round = 0; round < 4; ++round) {
      ASSERT_EQ(executor_.submit([] {}).wait_for(std::chrono::seconds(10)), std::future_status::ready);
      ASSERT_EQ(timeline_.submit([] {}).wait_for(std::chrono::seconds(10)), std::future_status::ready);
      main_.runPending();
    }
  }

  StateLedger& ledger() { return *adapter_; }
  // Runs a call on the ledger executor, as the application's event processing does.
  template <typename F>
  auto onLedger(F call) {
    // Blocks until the call has run, so a caller may capture its own locals by reference.
    return executor_.submit([this, call = std::move(call)] { return call(*store_); }).get();
  }
  std::unique_ptr<AppState> state;

 private:
  // Held by reference and shared between runs: the scheduler has to outlive this object, and its
  // time carries on into the next run.
  velmoran::testing::ManualScheduler& main_;
  // Declared before the store, the reader and the adapter, so both executors are destroyed after
  // them.
  SerialExecutor executor_{"ledger"};
  SerialExecutor timeline_{"timeline"};
  std::unique_ptr<ledger::SQLiteStore> store_;
  std::unique_ptr<ledger::WorkIntervalReader> reader_;  // used and closed on timeline_
  std::unique_ptr<SQLiteStateLedger> adapter_;
};

// Answers every quota read with one reading, later, on the main thread.
class OneAnswerQuotaReader final : public catalogs::CodexQuotaReader {
 public:
  OneAnswerQuotaReader(Scheduler& main, catalogs::CodexQuotaSnapshot reading) : main_(main), reading_(reading) {}
  void read(double, Done done) override {
    // The task owns the callback and a copy of the reading, so it does not depend on this reader
    // when it runs. Posting it keeps the answer out of the call to read.
    main_.post([done = std::move(done), reading = reading_] { done(reading); });
  }

 private:
  Scheduler& main_;
  catalogs::CodexQuotaSnapshot reading_;
};

TEST(SQLiteStateLedgerTest, TheRetryQueueTheQuotaCacheAndThePreferencesSurviveARestart) {
  velmoran::testing::TempHome home;
  const std::string path = home.paths().ledgerPath();
  velmoran::testing::ManualScheduler main;
  MemoryUserDefaults defaults;
  {
    // The first run lives in its own block, so its destructor has closed the ledger before the
    // second run opens the same file.
    AppRun first(path, main, defaults);
    first.state->attachPersistence(first.ledger());
    first.settle();
    EXPECT_EQ(first.state->persistenceStatus().get(), "本地 SQLite 已就绪");
    EXPECT_EQ(first.state->quota().status().get(), "本机暂无 Codex 额度缓存");
    // Two turns fail, but a retry is requested for t1 only. After the restart t1 must be queued
    // and t2 merely available.
    first.state->retryQueue().observeTurnSnapshots({{"t1", "turn-1", "failed", "serverOverloaded"},
                                            {"t2", "turn-7", "failed", "serverOverloaded"}});
    first.state->retryQueue().request(sessionFor("codex", "t1", S::Failed));
    first.state->preferences().settings().theme.set("深色");
    first.state->live().setCompletedRetentionMinutes(90);
    main.advance(Preferences::kSaveDelaySeconds);  // the longer save delay: both are written
    first.settle();
    EXPECT_FALSE(first.state->backendNotice().get());
    // An online quota read of this run, saved through the real ledger.
    const Instant observed = main.clock().now();
    // The windows are 300 minutes, which is 5 hours, and 10080 minutes, which is 7 days. The reset
    // lies 3 hours ahead, well beyond the 60 seconds that pass between the runs, so the saved 42
    // still counts as current afterwards.
    OneAnswerQuotaReader reader{main, {42, 88, 300, 10080, observed.plusSeconds(3 * 3600), std::nullopt}};
    first.state->quota().setReader(&reader);
    first.state->quota().refresh();
    first.settle();
    // rfind with position 0 can match only at the start, so this is a prefix check; the reset time
    // that follows is left open.
    EXPECT_EQ(first.state->quota().status().get().rfind("已从 Codex 读取额度；下次重置：", 0), 0u);
  }
  main.advance(60);
  AppRun second(path, main, defaults);
  std::vector<std::string> restarted;
  CallbackHost host;
  host.onRequestCodexRetry = [&](const std::string& id) { restarted.push_back(id); };
  // The host has to be in place before the ledger is attached, because loading the stored queue
  // already asks it to restart t1.
  second.state->setHost(host);
  second.state->attachPersistence(second.ledger());
  second.settle();
  const auto& records = second.state->retryQueue().records().get();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.at("t1").state, CodexRetryQueueState::Queued);
  EXPECT_EQ(records.at("t2").state, CodexRetryQueueState::Available);
  EXPECT_EQ(records.at("t2").failedTurnID, "turn-7");
  // Exactly one request: t1 is not restarted twice, and t2 is not restarted at all.
  EXPECT_EQ(restarted, std::vector<std::string>{"t1"});

  EXPECT_EQ(second.state->quota().primary().get(), 42);
  EXPECT_EQ(second.state->quota().secondary().get(), 88);
  EXPECT_EQ(second.state->quota().primaryWindowMinutes().get(), 300);
  EXPECT_EQ(second.state->quota().primaryCurrent(), 42);
  EXPECT_EQ(second.state->quota().secondaryCurrent(), 88);
  EXPECT_EQ(second.state->quota().chips().get().remaining, 42);
  EXPECT_TRUE(second.state->quota().status().get().starts_with("已载入本机缓存（"));

  EXPECT_EQ(second.state->preferences().settings().theme.get(), "深色");
  EXPECT_EQ(second.state->preferences().settings().completedRetentionMinutes.get(), 90);
  EXPECT_FALSE(second.state->backendNotice().get());
}

// One run on a fresh ledger in a temporary HOME.
class OneRunTest : public ::testing::Test {
 protected:
  velmoran::testing::TempHome home;
  velmoran::testing::ManualScheduler main;
  MemoryUserDefaults defaults;
  AppRun run{home.paths().ledgerPath(), main, defaults};
};

TEST_F(OneRunTest, AnUndecodableStoredQueueLeavesTheRestAlone) {
  bool written = false;
  // Written straight through the ledger before the state is attached, so that the load meets the
  // broken text.
  run.ledger().setSettingData("{not json", "codex_retry_queue_v1", [&](auto result) { written = result.ok(); });
  run.settle();
  ASSERT_TRUE(written);
  run.state->attachPersistence(run.ledger());
  run.settle();
  // A queue that cannot be decoded counts as an empty one, without a notice to the user.
  EXPECT_TRUE(run.state->retryQueue().records().get().empty());
  EXPECT_FALSE(run.state->backendNotice().get());
  EXPECT_EQ(run.state->persistenceStatus().get(), "本地 SQLite 已就绪");
}

TEST_F(OneRunTest, AFailedPreferencesReadKeepsTheStoredRecordAndIsRetried) {
  // Reads the raw record past the preferences. It settles before returning, because the callback
  // writes into a local variable; a failed read gives no value.
  const auto stored = [&] {
    std::optional<std::string> bytes;
    run.ledger().settingData("companion_preferences_v1", [&](auto result) {
      if (result.ok()) bytes = result.value();
    });
    run.settle();
    return bytes;
  };
  CompanionPreferences mine;
  mine.theme = "深色";
  mine.soundEnabled = true;
  run.ledger().setSettingData(*mine.encode(), "companion_preferences_v1", [](auto result) { ASSERT_TRUE(result.ok()); });
  run.settle();
  const auto before = stored();
  ASSERT_TRUE(before);

  // Another connection moves the table away, so the read fails.
  ledger::raw_database::RawDatabase other(home.paths().ledgerPath());
  // The rename is made in the same file, so the run's own connection no longer finds the table.
  other.exec("ALTER TABLE settings RENAME TO settings_away");
  run.state->restorePreferences(run.ledger());
  run.settle();
  const auto problem = run.state->backendNotice().get();
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->starts_with("读取本机设置失败：")) << *problem;
  // The table is back before any time passes, so a save made too early would succeed and be
  // noticed.
  other.exec("ALTER TABLE settings_away RENAME TO settings");

  // A change before the read succeeded does not replace the stored record.
  run.state->preferences().settings().showSpeed.set(false);
  // The save delay passes without a write. As long as the stored record has not been read, saving
  // would replace the theme 深色 with values the user never chose. The notice also stays, since
  // nothing has been read yet.
  main.advance(Preferences::kSaveDelaySeconds);
  run.settle();
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(run.state->backendNotice().get(), problem);

  // The first read is tried again after this delay. It succeeds now, loads the stored values and
  // withdraws the notice.
  main.advance(Preferences::kFirstReadRetrySeconds);
  run.settle();
  EXPECT_EQ(run.state->preferences().settings().theme.get(), "深色");
  EXPECT_TRUE(run.state->preferences().isSoundEnabled().get());
  EXPECT_FALSE(run.state->backendNotice().get());
  EXPECT_FALSE(run.state->notice().get());

  // The earlier change was never written, so it is made again. This time it is saved, and the
  // record must keep the theme and the sound setting next to the new value.
  run.state->preferences().settings().showSpeed.set(false);
  main.advance(Preferences::kSaveDelaySeconds);
  run.settle();
  const auto saved = CompanionPreferences::decode(stored().value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->theme, "深色");
  EXPECT_TRUE(saved->soundEnabled);
  EXPECT_FALSE(saved->showSpeed);
}

TEST_F(OneRunTest, WorkIntervalQueriesOfAnEmptyLedger) {
  run.state->attachPersistence(run.ledger());
  run.settle();
  // Tells an empty answer from no answer at all: the callback has to run even for a session the
  // ledger does not know. The optional count below does the same, as 0 means an empty list and no
  // value means a failure or silence.
  bool answered = false;
  run.state->live().latestWorkInterval(sessionFor("codex", "unknown", S::Working), [&](auto timing) {
    answered = true;
    EXPECT_FALSE(timing);
  });
  std::optional<std::size_t> count;
  const Instant now = main.clock().now();
  run.state->live().workIntervals(now.plusSeconds(-3600), now, [&](auto result) {
    if (result) count = result.value().size();
  });
  run.settle();
  EXPECT_TRUE(answered);
  EXPECT_EQ(count, 0u);
}

TEST_F(OneRunTest, AnApprovalWaitThatTimesOutIsRecordedInTheLedger) {
  run.state->attachPersistence(run.ledger());
  run.settle();
  // The application records a decision in the ledger before handing it on.
  CallbackHost host;
  run.state->setHost(host);
  host.onResolveLiveApproval = [this](const AgentSession& session, const std::string& requestID, bool allow,
                                            std::function<void(LiveApprovalResolution)> reply) {
    // The decision counts as recorded only if the call succeeded and also returned true. The wait
    // ends before the reply is given, so a success is not reported ahead of the record.
    const bool recorded = run.onLedger([&](ledger::SQLiteStore& store) {
      auto result = store.recordApprovalAttempt(session.provider, session.sessionID, requestID, allow);
      return result.ok() && *result;
    });
    reply(recorded ? LiveApprovalResolution::success("已提交一次性允许；等待原工具事件确认")
                   : LiveApprovalResolution::failure("无法保存本机审批记录；本次没有向原工具发送决定"));
  };
  const auto apply = [&](ledger::AgentEventType type, std::map<std::string, std::string> payload) {
    auto event = eventFor("codex", "s1", type, std::move(payload));
    // The ID comes from the event type alone, so each type can be applied once in this test; a
    // second event of the same type would carry the same ID.
    event.eventID = "ev-" + std::string(ledger::rawValue(type));
    event.occurredAt = main.clock().now();
    // The ledger learns of the event before the state does, so the request is on record when the
    // state starts to act on it.
    ASSERT_TRUE(run.onLedger([event](ledger::SQLiteStore& store) { return store.apply(event).ok(); }));
    run.state->live().restore({sessionFor("codex", "s1", S::WaitingApproval)});
    run.state->live().observeEvent(event);
  };
  const auto audit = [&] {
    auto record = run.onLedger([](ledger::SQLiteStore& store) { return store.interactionAudit("r1"); });
    if (!record.ok() || !record->has_value()) return std::string("<none>");
    return (*record)->requestState + "|" + (*record)->errorCode.value_or("-");
  };
  apply(ledger::AgentEventType::SessionStarted, {});
  apply(ledger::AgentEventType::ApprovalRequested, {{"request_id", "r1"}, {"tool_name", "Bash"}});
  const auto session = sessionFor("codex", "s1", S::WaitingApproval);
  // An option has to be chosen before it is submitted. The request ID goes with both calls, which
  // ties them to r1.
  run.state->interactions().selectOption("允许一次", session, "r1");
  run.state->interactions().submit(session, "r1");
  run.settle();
  ASSERT_EQ(run.state->interactions().live().get().at("codex:s1").delivery, DeliveryState::Submitted);
  ASSERT_EQ(audit(), "submitted|-");

  // The timeout is reported directly, without moving the clock. The state and the audit record
  // must then agree: unconfirmed, with the timeout as the error code in the ledger.
  run.state->live().markApprovalUnconfirmed("codex:s1", "r1");
  run.settle();
  EXPECT_EQ(run.state->interactions().live().get().at("codex:s1").delivery, DeliveryState::Unconfirmed);
  EXPECT_EQ(audit(), "unconfirmed|approval_wait_timeout");
  EXPECT_FALSE(run.state->backendNotice().get());
}

// Built without AppRun, since its destructor and settle need executors that still take tasks.
TEST(SQLiteStateLedgerTest, CallsAfterTheExecutorStoppedAreAnsweredWithAnError) {
  velmoran::testing::TempHome home;
  velmoran::testing::ManualScheduler main;
  ledger::SQLiteStoreOptions options;
  options.databasePath = home.paths().ledgerPath();
  options.clock = &main.clock();
  auto opened = ledger::SQLiteStore::open(options);
  ASSERT_TRUE(opened.ok());
  SerialExecutor executor("ledger");
  SQLiteStateLedger adapter(*opened.value(), executor, main);
  executor.shutdown();

  int answers = 0;
  std::vector<std::string> errors;
  // Generic because the three calls it serves return results with different value types.
  auto collect = [&](const auto& result) {
    ++answers;
    if (!result.ok()) errors.push_back(result.error().description());
  };
  // The status call hands over optional text instead of a result, so its error arrives as the
  // notice itself.
  adapter.statusNotice([&](std::optional<std::string> notice) {
    ++answers;
    errors.push_back(notice.value_or("none"));
  });
  adapter.settingData("k", collect);
  adapter.setSettingData("{}", "k", collect);
  adapter.workIntervals(main.clock().now().plusSeconds(-60), main.clock().now(), collect);
  // The answers are posted to the main scheduler even when the executor refuses the work, so no
  // caller is re-entered in the middle of its own call.
  EXPECT_EQ(answers, 0) << "answered from inside the call";
  main.runPending();
  EXPECT_EQ(answers, 4);
  const std::string closed = ledger::StoreError::query(ledger::StoreError::kDatabaseClosed).description();
  // Four calls, four equal messages: the status notice has the same wording as the failed results.
  EXPECT_EQ(errors, std::vector<std::string>(4, closed));
}

// The user moves from one period to the next, then closes the window: only
// the read of the period shown last is answered, on the timeline's own
// reader and on the ledger's executor alike.
TEST(SQLiteStateLedgerTest, ASupersededOrCancelledTimelineReadIsNeverAnswered) {
  velmoran::testing::TempHome home;
  velmoran::testing::ManualScheduler main;
  MemoryUserDefaults defaults;
  // Both ways of reading must follow the same rule. The two passes share one database file, so the
  // second starts with the first one's event in it.
  for (const bool ownReader : {true, false}) {
    SCOPED_TRACE(ownReader);
    AppRun app(home.paths().ledgerPath(), main, defaults);
    if (ownReader) app.useTimelineReader();
    app.state->attachPersistence(app.ledger());
    app.settle();
    // One interval (the second run finds the event recorded already).
    auto applied = app.onLedger([](ledger::SQLiteStore& store) {
      return store.apply(eventFor("codex", "s1", ledger::AgentEventType::UserPrompt));
    });
    ASSERT_TRUE(applied.ok());
    const Instant now = Instant::fromMillis(1'740'816'930'250);
    std::vector<std::string> answered;
    // The period is copied into the callback, which runs after this call has returned. An answer
    // is noted as the period and its number of records, so "day:1" is one interval found.
    auto read = [&](std::string period, double days) {
      app.state->live().workIntervals(
          now.plusSeconds(-days * 86'400), now.plusSeconds(1),
          [&answered, period](Result<std::vector<ledger::WorkIntervalRecord>, ledger::StoreError> records) {
            answered.push_back(period + ":" + (records.ok() ? std::to_string(records->size()) : "error"));
          });
    };
    // The three reads follow each other without settling, so year and month are superseded before
    // their answers can reach the main thread.
    read("year", 365);
    read("month", 30);
    read("day", 1);
    app.settle();
    EXPECT_EQ(answered, std::vector<std::string>{"day:1"});

    read("week", 7);
    // Cancelled before the answer is delivered, so the week's read adds nothing and the list still
    // holds the day alone.
    app.state->live().cancelWorkIntervals();  // the window closed
    app.settle();
    EXPECT_EQ(answered, std::vector<std::string>{"day:1"});
  }
}

}  // namespace
}  // namespace velmoran::state
