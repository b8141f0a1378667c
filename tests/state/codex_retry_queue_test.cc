/*
 * Takes AppState's queue of Codex retries through its states and checks the host calls, notices
 * and ledger writes on the way. A turn that failed for overload creates an Available record; a
 * request makes it Queued and calls the host, and a submitted turn makes it Submitted. The outcome
 * then either removes the record or offers it again, while ignoring keeps a record that is no
 * longer offered. Records are keyed by session id, and changes reach an attached ledger after a
 * delay, so tests advance the scheduler before looking at writes.
 */
#include <gtest/gtest.h>

#include "state/app_state.h"
#include "state_test_support.h"

namespace velmoran::state {
namespace {

using namespace testing;
using catalogs::CodexEmptyRetryResult;
using catalogs::CodexTurnSnapshot;
using S = ledger::AgentSessionState;
using Q = CodexRetryQueueState;

// Status and error code together make the offer; a failed turn with another error does not count
// as a capacity failure.
CodexTurnSnapshot overloaded(std::string session, std::string turn) {
  return {std::move(session), std::move(turn), "failed", "serverOverloaded"};
}

class CodexRetryQueueTest : public ::testing::Test {
 protected:
  // The callbacks are assigned after setHost and are still reached. The host is declared before
  // the store, so it outlives it.
  CodexRetryQueueTest() {
    store.setHost(host);
    host.onRequestCodexRetry = [this](const std::string& id) { calls.push_back("request:" + id); };
    host.onCancelCodexRetry = [this](const std::string& id) { calls.push_back("cancel:" + id); };
  }

  // An empty result means there is no record at all. An ignored record still shows here as
  // Ignored, whereas codexRetryRecord does not return it.
  std::optional<Q> stateOf(const std::string& sessionID) const {
    const auto& records = store.codexRetryRecords().get();
    const auto it = records.find(sessionID);
    return it == records.end() ? std::nullopt : std::optional<Q>(it->second.state);
  }

  velmoran::testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  CallbackHost host;
  AppState store{scheduler, defaults};
  FakeStateLedger ledger{scheduler};
  std::vector<std::string> calls;
  // Its session id t1 is the key of the records, without the codex: prefix that session ids carry
  // elsewhere.
  ledger::AgentSession codex = sessionFor("codex", "t1", S::Failed);
};

TEST_F(CodexRetryQueueTest, ThroughTheWholeRoad) {
  store.observeCodexTurnSnapshots({overloaded("t1", "turn-1")});
  EXPECT_EQ(stateOf("t1"), Q::Available);
  ASSERT_TRUE(store.codexRetryRecord(codex));

  store.requestCodexRetry(codex);
  EXPECT_EQ(stateOf("t1"), Q::Queued);
  EXPECT_EQ(store.notice().get(), "已加入 Codex 空输入重试队列");
  EXPECT_EQ(store.queuedCodexRetrySessionIDs(), std::vector<std::string>{"t1"});

  // Stores turn-2 as the retry's own turn, separate from the failed turn-1, so that its result can
  // be matched later.
  store.markCodexRetrySubmitted("t1", "turn-2");
  EXPECT_EQ(stateOf("t1"), Q::Submitted);
  EXPECT_EQ(store.notice().get(), "Codex 已接收空输入重试，等待执行结果");

  // Busy again: offered anew for the retry's turn.
  store.finishCodexRetry("t1", {"turn-2", "failed", "serverOverloaded"});
  EXPECT_EQ(stateOf("t1"), Q::Available);
  EXPECT_EQ(store.codexRetryRecords().get().at("t1").failedTurnID, "turn-2");
  EXPECT_EQ(store.notice().get(), "Codex 仍然繁忙，可以再次重试");

  store.requestCodexRetry(codex);
  store.markCodexRetrySubmitted("t1", "turn-3");
  store.finishCodexRetry("t1", {"turn-3", "completed", std::nullopt});
  // Success removes the record instead of keeping a finished state.
  EXPECT_FALSE(stateOf("t1"));
  EXPECT_EQ(store.notice().get(), "Codex 空输入重试已完成");
  // One host call per request; submitting and finishing make none.
  EXPECT_EQ(calls, (std::vector<std::string>{"request:t1", "request:t1"}));
}

TEST_F(CodexRetryQueueTest, OperationsThatDoNotFitChangeNothing) {
  store.observeCodexTurnSnapshots({overloaded("t1", "turn-1")});
  store.ignoreCodexRetry(codex);
  EXPECT_EQ(calls, std::vector<std::string>{"cancel:t1"});
  EXPECT_EQ(store.notice().get(), "已忽略这次 Codex 重试提示");
  EXPECT_FALSE(store.codexRetryRecord(codex));  // ignored records are not offered
  calls.clear();

  // A copy of the whole map, so a change to any record by the calls below would show.
  const auto before = store.codexRetryRecords().get();
  store.requestCodexRetry(codex);                             // ignored, not available
  store.requestCodexRetry(sessionFor("workbuddy", "t1", S::Failed));  // not Codex
  store.markCodexRetrySubmitted("t1", "turn-9");              // not queued
  store.finishCodexRetry("t1", {"turn-9", "completed", {}});  // never submitted
  store.markCodexRetryUnavailable("t1", "no");                // not queued
  // The same failed turn again does not bring the offer back.
  store.observeCodexTurnSnapshots({overloaded("t1", "turn-1")});
  EXPECT_EQ(store.codexRetryRecords().get(), before);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(store.notice().get(), "已忽略这次 Codex 重试提示");
}

TEST_F(CodexRetryQueueTest, AWorkerThatCouldNotSendPutsTheOfferBack) {
  store.observeCodexTurnSnapshots({overloaded("t1", "turn-1")});
  store.requestCodexRetry(codex);
  // The worker's text becomes the notice unchanged, and the record goes from Queued back to
  // Available so the user can ask again.
  store.markCodexRetryUnavailable("t1", "codex_app_server_timeout：读取本机 Codex 会话列表超时。");
  EXPECT_EQ(stateOf("t1"), Q::Available);
  EXPECT_EQ(store.notice().get(), "codex_app_server_timeout：读取本机 Codex 会话列表超时。");
}

TEST_F(CodexRetryQueueTest, ObservedTurns) {
  // Capacity failure then a newer completed turn in one call: created, then dropped.
  store.attachPersistence(ledger);
  scheduler.runPending();
  // Snapshots are handled in order within one call. The drop sends a cancel to the host even
  // though this retry was never requested.
  store.observeCodexTurnSnapshots({overloaded("t1", "turn-1"), {"t1", "turn-2", "completed", {}}});
  EXPECT_FALSE(stateOf("t1"));
  EXPECT_EQ(calls, std::vector<std::string>{"cancel:t1"});
  scheduler.advance(AppState::kRetryQueueSaveDelaySeconds);
  ASSERT_EQ(ledger.writes.size(), 1u);
  // The empty queue is written too; if it were skipped, a previously stored record would come back
  // at the next restore.
  EXPECT_EQ(ledger.writes[0].second, "[]");

  // A submitted retry disappears when its turn is seen completed, stays otherwise.
  store.observeCodexTurnSnapshots({overloaded("t2", "turn-1")});
  store.requestCodexRetry(sessionFor("codex", "t2", S::Failed));
  store.markCodexRetrySubmitted("t2", "turn-2");
  store.observeCodexTurnSnapshots({{"t2", "turn-2", "inProgress", {}}});
  EXPECT_EQ(stateOf("t2"), Q::Submitted);
  store.observeCodexTurnSnapshots({{"t2", "turn-2", "completed", {}}});
  EXPECT_FALSE(stateOf("t2"));
  // The failed turn itself reported without the capacity error keeps the record.
  store.observeCodexTurnSnapshots({overloaded("t3", "turn-1")});
  store.observeCodexTurnSnapshots({{"t3", "turn-1", "failed", "other"}});
  EXPECT_EQ(stateOf("t3"), Q::Available);
  // A different failed turn replaces whatever was there.
  store.ignoreCodexRetry(sessionFor("codex", "t3", S::Failed));
  // Ignoring holds for the failed turn it was given for, here turn-1, so a failure of turn-5 is
  // offered again.
  store.observeCodexTurnSnapshots({overloaded("t3", "turn-5")});
  EXPECT_EQ(stateOf("t3"), Q::Available);
}

TEST_F(CodexRetryQueueTest, ABurstOfChangesIsSavedOnceWithTheFinalQueue) {
  store.attachPersistence(ledger);
  scheduler.runPending();
  store.observeCodexTurnSnapshots({overloaded("t1", "turn-1")});
  // The changes fall at 0, 0.05 and 0.10 seconds. At 0.249 nothing has been written and at 0.25
  // there is exactly one write, holding the last state.
  scheduler.advance(0.05);
  store.requestCodexRetry(codex);
  scheduler.advance(0.05);
  store.markCodexRetrySubmitted("t1", "turn-2");
  scheduler.advance(0.149);
  EXPECT_TRUE(ledger.writes.empty());
  scheduler.advance(0.001);
  ASSERT_EQ(ledger.writes.size(), 1u);
  EXPECT_EQ(ledger.writes[0].first, "codex_retry_queue_v1");
  const auto saved = CodexRetryQueueCodec::decode(ledger.writes[0].second);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0].state, Q::Submitted);
  EXPECT_EQ((*saved)[0].submittedTurnID, "turn-2");
}

TEST_F(CodexRetryQueueTest, WithoutALedgerNothingIsWritten) {
  store.observeCodexTurnSnapshots({overloaded("t1", "turn-1")});
  // Well past the save delay, so a pending save would have shown up.
  scheduler.advance(1);
  EXPECT_TRUE(ledger.writes.empty());
}

TEST_F(CodexRetryQueueTest, ASaveErrorBecomesABackendNotice) {
  ledger.writeError = ledger::StoreError::readOnly();
  store.attachPersistence(ledger);
  scheduler.runPending();
  store.observeCodexTurnSnapshots({overloaded("t1", "turn-1")});
  scheduler.advance(1);
  ASSERT_TRUE(store.backendNotice().get());
  EXPECT_TRUE(store.backendNotice().get()->starts_with("无法保存 Codex 重试队列："));
  EXPECT_EQ(store.notice().get(), store.backendNotice().get());
  // The failed save leaves the record in memory, so the retry can still be used.
  EXPECT_EQ(stateOf("t1"), Q::Available);
}

TEST_F(CodexRetryQueueTest, RestoreKeepsTheLaterRecordAndRestartsQueuedWorkers) {
  // t1 is stored twice, and the update time decides: 3000 beats 2000, so the failed turn is "new".
  // Of the three states restored here, Queued alone asks the host for work; a Submitted retry is
  // not sent a second time.
  const std::vector<CodexRetryRecord> stored = {
      {"t1", "old", Q::Available, std::nullopt, Instant::fromMillis(2'000)},
      {"t1", "new", Q::Queued, std::nullopt, Instant::fromMillis(3'000)},
      {"t2", "x", Q::Submitted, "y", Instant::fromMillis(1'000)},
      {"t3", "x", Q::Ignored, std::nullopt, Instant::fromMillis(1'000)},
  };
  ledger.settings["codex_retry_queue_v1"] = *CodexRetryQueueCodec::encode(stored);
  store.attachPersistence(ledger);
  EXPECT_TRUE(calls.empty());  // restored later, on the main loop
  scheduler.runPending();
  EXPECT_EQ(store.codexRetryRecords().get().at("t1").failedTurnID, "new");
  EXPECT_EQ(stateOf("t2"), Q::Submitted);
  EXPECT_EQ(stateOf("t3"), Q::Ignored);
  EXPECT_EQ(calls, std::vector<std::string>{"request:t1"});
  scheduler.advance(1);
  EXPECT_TRUE(ledger.writes.empty());  // restoring writes nothing back
}

TEST_F(CodexRetryQueueTest, AnUnreadableStoredQueueIsDroppedSilently) {
  // The JSON is well formed, but the state "paused" is not one the queue knows, and the record
  // carrying it is not restored.
  ledger.settings["codex_retry_queue_v1"] = R"([{"sessionID":"t1","failedTurnID":"a","state":"paused","updatedAt":1}])";
  store.attachPersistence(ledger);
  scheduler.runPending();
  EXPECT_TRUE(store.codexRetryRecords().get().empty());
  EXPECT_FALSE(store.backendNotice().get());
}

TEST_F(CodexRetryQueueTest, AReadErrorIsShownAndTheQueueKept) {
  // Created before the ledger is attached, so the failed read has something it could wrongly
  // clear.
  store.observeCodexTurnSnapshots({overloaded("t1", "turn-1")});
  ledger.readError = ledger::StoreError::query("disk I/O error");
  store.attachPersistence(ledger);
  scheduler.runPending();
  EXPECT_EQ(stateOf("t1"), Q::Available);
  ASSERT_TRUE(store.notice().get());
  EXPECT_NE(store.notice().get()->find("disk I/O error"), std::string::npos);
}

TEST_F(CodexRetryQueueTest, TheSelectedCardFollowsTheQueue) {
  // Restoring selects this session's card. The counter is created afterwards, so it sees just the
  // notification caused by the new retry record.
  store.restoreLiveSessions({codex});
  NotifyCounter card(store.task());
  store.observeCodexTurnSnapshots({overloaded("t1", "turn-1")});
  EXPECT_EQ(card.count, 1);
}

}  // namespace
}  // namespace velmoran::state
