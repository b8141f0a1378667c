/*
 * Takes Codex turns that failed for lack of capacity through offer, queue, submission and result,
 * and checks the records, notices, host calls and saved text at each move. Observed turn snapshots
 * create or drop a record; request, markSubmitted and finish then lead it from Available over
 * Queued to Submitted. A call that does not fit the current state changes nothing. The ledger is
 * not connected at first: tests about saving attach it and run the pending work, so that the
 * stored queue is restored before they go on.
 */
#include "state/retry_queue.h"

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

// The status and error pair is what turns a snapshot into an offer to retry. A failed turn with
// another error does not count as a capacity failure.
CodexTurnSnapshot overloaded(std::string session, std::string turn) {
  return {std::move(session), std::move(turn), "failed", "serverOverloaded"};
}

class RetryQueueTest : public ::testing::Test {
 protected:
  // Both callbacks write into one list, so a test can compare the exact calls and their order, and
  // an empty list proves that the host heard nothing.
  RetryQueueTest() {
    store.setHost(host);
    host.onRequestCodexRetry = [this](const std::string& id) { calls.push_back("request:" + id); };
    host.onCancelCodexRetry = [this](const std::string& id) { calls.push_back("cancel:" + id); };
  }

  // Records are keyed by the plain session id, "t1" and not "codex:t1". Empty means there is no
  // record, which differs from a record in the Ignored state.
  std::optional<Q> stateOf(const std::string& sessionID) const {
    const auto& records = store.retryQueue().records().get();
    const auto it = records.find(sessionID);
    return it == records.end() ? std::nullopt : std::optional<Q>(it->second.state);
  }

  velmoran::testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  CallbackHost host;
  AppState store{scheduler, defaults};
  FakeStateLedger ledger{scheduler};
  std::vector<std::string> calls;
  // Has the id "t1", so it matches the records that most tests create from snapshots.
  ledger::AgentSession codex = sessionFor("codex", "t1", S::Failed);
};

TEST_F(RetryQueueTest, ThroughTheWholeRoad) {
  store.retryQueue().observeTurnSnapshots({overloaded("t1", "turn-1")});
  EXPECT_EQ(stateOf("t1"), Q::Available);
  ASSERT_TRUE(store.retryQueue().record(codex));

  store.retryQueue().request(codex);
  EXPECT_EQ(stateOf("t1"), Q::Queued);
  EXPECT_EQ(store.notice().get(), "已加入 Codex 空输入重试队列");
  EXPECT_EQ(store.retryQueue().queuedSessionIDs(), std::vector<std::string>{"t1"});

  store.retryQueue().markSubmitted("t1", "turn-2");
  EXPECT_EQ(stateOf("t1"), Q::Submitted);
  EXPECT_EQ(store.notice().get(), "Codex 已接收空输入重试，等待执行结果");

  // Busy again: offered anew for the retry's turn.
  store.retryQueue().finish("t1", {"turn-2", "failed", "serverOverloaded"});
  EXPECT_EQ(stateOf("t1"), Q::Available);
  // The record now stands for the retry's own failure, so a further request retries turn-2 and no
  // longer turn-1.
  EXPECT_EQ(store.retryQueue().records().get().at("t1").failedTurnID, "turn-2");
  EXPECT_EQ(store.notice().get(), "Codex 仍然繁忙，可以再次重试");

  store.retryQueue().request(codex);
  store.retryQueue().markSubmitted("t1", "turn-3");
  store.retryQueue().finish("t1", {"turn-3", "completed", std::nullopt});
  // A completed retry removes the record altogether instead of keeping it in a final state.
  EXPECT_FALSE(stateOf("t1"));
  EXPECT_EQ(store.notice().get(), "Codex 空输入重试已完成");
  // Two requests and no cancel: a retry that ends by itself is not cancelled at the host.
  EXPECT_EQ(calls, (std::vector<std::string>{"request:t1", "request:t1"}));
}

TEST_F(RetryQueueTest, OperationsThatDoNotFitChangeNothing) {
  store.retryQueue().observeTurnSnapshots({overloaded("t1", "turn-1")});
  // Ignoring keeps the record and only changes its state. That is how the same failed turn is
  // recognised later and not offered again.
  store.retryQueue().ignore(codex);
  EXPECT_EQ(calls, std::vector<std::string>{"cancel:t1"});
  EXPECT_EQ(store.notice().get(), "已忽略这次 Codex 重试提示");
  EXPECT_FALSE(store.retryQueue().record(codex));  // ignored records are not offered
  calls.clear();

  // A copy, since auto drops the reference; otherwise the comparison below would hold the records
  // against themselves.
  const auto before = store.retryQueue().records().get();
  store.retryQueue().request(codex);                             // ignored, not available
  store.retryQueue().request(sessionFor("workbuddy", "t1", S::Failed));  // not Codex
  store.retryQueue().markSubmitted("t1", "turn-9");              // not queued
  store.retryQueue().finish("t1", {"turn-9", "completed", {}});  // never submitted
  store.retryQueue().markUnavailable("t1", "no");                // not queued
  // The same failed turn again does not bring the offer back.
  store.retryQueue().observeTurnSnapshots({overloaded("t1", "turn-1")});
  EXPECT_EQ(store.retryQueue().records().get(), before);
  EXPECT_TRUE(calls.empty());
  // The notice of the ignore call is still there, so none of the refused calls reported anything.
  EXPECT_EQ(store.notice().get(), "已忽略这次 Codex 重试提示");
}

// The record returns from Queued to Available, so the user can ask again, and the worker's message
// is shown word for word.
TEST_F(RetryQueueTest, AWorkerThatCouldNotSendPutsTheOfferBack) {
  store.retryQueue().observeTurnSnapshots({overloaded("t1", "turn-1")});
  store.retryQueue().request(codex);
  store.retryQueue().markUnavailable("t1", "codex_app_server_timeout：读取本机 Codex 会话列表超时。");
  EXPECT_EQ(stateOf("t1"), Q::Available);
  EXPECT_EQ(store.notice().get(), "codex_app_server_timeout：读取本机 Codex 会话列表超时。");
}

TEST_F(RetryQueueTest, ObservedTurns) {
  // Capacity failure then a newer completed turn in one call: created, then dropped.
  store.attachPersistence(ledger);
  // Lets the restore run first, so that it cannot mix with the changes made below.
  scheduler.runPending();
  store.retryQueue().observeTurnSnapshots({overloaded("t1", "turn-1"), {"t1", "turn-2", "completed", {}}});
  EXPECT_FALSE(stateOf("t1"));
  // The cancel goes out although this retry was never requested.
  EXPECT_EQ(calls, std::vector<std::string>{"cancel:t1"});
  scheduler.advance(RetryQueue::kSaveDelaySeconds);
  ASSERT_EQ(ledger.writes.size(), 1u);
  // An emptied queue is written as an empty list, so that the next restore does not bring back an
  // older one.
  EXPECT_EQ(ledger.writes[0].second, "[]");

  // A submitted retry disappears when its turn is seen completed, stays otherwise.
  store.retryQueue().observeTurnSnapshots({overloaded("t2", "turn-1")});
  store.retryQueue().request(sessionFor("codex", "t2", S::Failed));
  // From here on the record is tied to turn-2, the retry, and the snapshots below are judged by
  // that turn.
  store.retryQueue().markSubmitted("t2", "turn-2");
  store.retryQueue().observeTurnSnapshots({{"t2", "turn-2", "inProgress", {}}});
  EXPECT_EQ(stateOf("t2"), Q::Submitted);
  store.retryQueue().observeTurnSnapshots({{"t2", "turn-2", "completed", {}}});
  EXPECT_FALSE(stateOf("t2"));
  // The failed turn itself reported without the capacity error keeps the record.
  store.retryQueue().observeTurnSnapshots({overloaded("t3", "turn-1")});
  store.retryQueue().observeTurnSnapshots({{"t3", "turn-1", "failed", "other"}});
  EXPECT_EQ(stateOf("t3"), Q::Available);
  // A different failed turn replaces whatever was there.
  store.retryQueue().ignore(sessionFor("codex", "t3", S::Failed));
  // Ignoring covers one failed turn only: turn-5 is not turn-1, so the offer appears again.
  store.retryQueue().observeTurnSnapshots({overloaded("t3", "turn-5")});
  EXPECT_EQ(stateOf("t3"), Q::Available);
}

// The changes come at 0, 0.05 and 0.10 seconds. Nothing is written at 0.249 and one write follows
// at 0.25, which is 0.15 after the last change.
TEST_F(RetryQueueTest, ABurstOfChangesIsSavedOnceWithTheFinalQueue) {
  store.attachPersistence(ledger);
  scheduler.runPending();
  store.retryQueue().observeTurnSnapshots({overloaded("t1", "turn-1")});
  scheduler.advance(0.05);
  store.retryQueue().request(codex);
  scheduler.advance(0.05);
  store.retryQueue().markSubmitted("t1", "turn-2");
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

// The fixture has a ledger, but the store never gets it without attachPersistence. The queue then
// works in memory alone.
TEST_F(RetryQueueTest, WithoutALedgerNothingIsWritten) {
  store.retryQueue().observeTurnSnapshots({overloaded("t1", "turn-1")});
  scheduler.advance(1);
  EXPECT_TRUE(ledger.writes.empty());
}

TEST_F(RetryQueueTest, ASaveErrorBecomesABackendNotice) {
  ledger.writeError = ledger::StoreError::readOnly();
  store.attachPersistence(ledger);
  scheduler.runPending();
  store.retryQueue().observeTurnSnapshots({overloaded("t1", "turn-1")});
  scheduler.advance(1);
  ASSERT_TRUE(store.backendNotice().get());
  EXPECT_TRUE(store.backendNotice().get()->starts_with("无法保存 Codex 重试队列："));
  EXPECT_EQ(store.notice().get(), store.backendNotice().get());
  // The failed save leaves the queue in memory as it was, so the offer can still be used.
  EXPECT_EQ(stateOf("t1"), Q::Available);
}

TEST_F(RetryQueueTest, RestoreKeepsTheLaterRecordAndRestartsQueuedWorkers) {
  // Two records share "t1", and the one updated at 3000 wins over the one at 2000. Of the states
  // here, Queued alone needs a worker again, so a single request goes out.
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
  EXPECT_EQ(store.retryQueue().records().get().at("t1").failedTurnID, "new");
  EXPECT_EQ(stateOf("t2"), Q::Submitted);
  EXPECT_EQ(stateOf("t3"), Q::Ignored);
  EXPECT_EQ(calls, std::vector<std::string>{"request:t1"});
  scheduler.advance(1);
  EXPECT_TRUE(ledger.writes.empty());  // restoring writes nothing back
}

// "paused" is not a state the queue knows, so the stored text cannot be decoded. Unlike a failed
// read, this leaves an empty queue and no notice.
TEST_F(RetryQueueTest, AnUnreadableStoredQueueIsDroppedSilently) {
  ledger.settings["codex_retry_queue_v1"] = R"([{"sessionID":"t1","failedTurnID":"a","state":"paused","updatedAt":1}])";
  store.attachPersistence(ledger);
  scheduler.runPending();
  EXPECT_TRUE(store.retryQueue().records().get().empty());
  EXPECT_FALSE(store.backendNotice().get());
}

TEST_F(RetryQueueTest, AReadErrorIsShownAndTheQueueKept) {
  store.retryQueue().observeTurnSnapshots({overloaded("t1", "turn-1")});
  // Set before attaching, as the read happens in the pending work. The record made beforehand must
  // survive the failed restore.
  ledger.readError = ledger::StoreError::query("disk I/O error");
  store.attachPersistence(ledger);
  scheduler.runPending();
  EXPECT_EQ(stateOf("t1"), Q::Available);
  ASSERT_TRUE(store.notice().get());
  EXPECT_NE(store.notice().get()->find("disk I/O error"), std::string::npos);
}

TEST_F(RetryQueueTest, TheSelectedCardFollowsTheQueue) {
  store.live().restore({codex});
  // Created after the restore, so it counts only what the queue causes: one new offer updates the
  // card exactly once.
  NotifyCounter card(store.task());
  store.retryQueue().observeTurnSnapshots({overloaded("t1", "turn-1")});
  EXPECT_EQ(card.count, 1);
}

}  // namespace
}  // namespace velmoran::state
