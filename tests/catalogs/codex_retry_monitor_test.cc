#include "catalogs/codex_retry_monitor.h"

#include <gtest/gtest.h>

#include "catalog_loop_fixture.h"
#include "catalogs/codex_monitor.h"
#include "catalogs/codex_peer_fixture.h"
#include "intake/helper_failure_log.h"
#include "tool_database_fixture.h"

namespace velmoran::catalogs {
namespace {

using catalog_loop_fixture::LoopRig;
using codex_peer_fixture::FakeCodexHome;
using codex_peer_fixture::handshake;

std::vector<std::string> retryScript(std::vector<std::string> afterResume) {
  auto script = handshake();
  script.push_back("expect");
  script.insert(script.end(), afterResume.begin(), afterResume.end());
  return script;
}

const std::vector<std::string> kActiveWriter =
    retryScript({R"(send {"id":1,"error":{"code":-32600,"message":"thread already has an active writer"}})"});

class CodexRetryMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { rig_.host.store = nullptr; }  // the cycles the workers run start no child
  // A retry still on its thread posts its result to the rig's main thread,
  // which must still be there: wait for it before the members go.
  void TearDown() override {
    EXPECT_EQ(retryQueue_.submit([] {}).wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  std::unique_ptr<CodexRetryMonitor> monitor() {
    return std::make_unique<CodexRetryMonitor>(rig_.context(), codex_, retryQueue_,
                                               AppPaths::forHome(home_.path()).helperFailureLogPath());
  }
  // Lets the retries in flight end, then runs what they posted.
  void settleRetries() {
    ASSERT_EQ(retryQueue_.submit([] {}).wait_for(std::chrono::seconds(60)), std::future_status::ready);
    rig_.settle();
  }
  int attempts() const { return static_cast<int>(home_.logged("pid").size()); }

  FakeCodexHome home_;
  WorkerPool retryQueue_{"codex-retry-test", 1};  // destroyed after the rig's workers stopped the children
  LoopRig rig_{home_.path()};
  CodexMonitor codex_{rig_.context(), home_.options()};
};

TEST_F(CodexRetryMonitorTest, ACompletedRetryIsReportedAndAsksForARefresh) {
  home_.script(retryScript({
      R"(send {"id":1,"result":{"thread":{"id":"s1"}}})",
      "expect",
      R"(send {"id":2,"result":{"turn":{"id":"t9","status":"inProgress"}}})",
      R"(send {"method":"turn/completed","params":{"turn":{"id":"t9","status":"completed"}}})",
  }));
  rig_.host.queued = {"s1"};
  auto m = monitor();
  m->ensureWorker("s1");
  m->ensureWorker("s1");
  rig_.settle();
  settleRetries();
  EXPECT_EQ(rig_.host.retryLog, (std::vector<std::string>{"submitted s1 t9", "finished s1 completed"}));
  EXPECT_EQ(attempts(), 1);
  EXPECT_FALSE(m->hasWorker("s1"));
  // The request was spaced, and the cycle the worker ran handed it out.
  EXPECT_EQ(codex_.schedule().lastDirectoryRefreshAt, rig_.scheduler.clock().now());
}

TEST_F(CodexRetryMonitorTest, AnActiveWriterIsRetriedEveryFiveSecondsWhileQueued) {
  home_.script(kActiveWriter);
  rig_.host.queued = {"s1"};
  auto m = monitor();
  m->ensureWorker("s1");
  rig_.settle();
  settleRetries();
  EXPECT_EQ(attempts(), 1);
  m->ensureWorker("s1");  // the waiting worker is still registered: no second one
  rig_.settle();
  EXPECT_EQ(attempts(), 1);
  rig_.advance(4.9);
  settleRetries();
  EXPECT_EQ(attempts(), 1);
  rig_.advance(0.1);
  settleRetries();
  EXPECT_EQ(attempts(), 2);
  rig_.host.queued.clear();  // the user ignored the retry
  rig_.advance(5);
  settleRetries();
  EXPECT_EQ(attempts(), 2);
  EXPECT_FALSE(m->hasWorker("s1"));
  EXPECT_TRUE(rig_.host.retryLog.empty());  // nothing told to the store
}

TEST_F(CodexRetryMonitorTest, AnotherFailureMarksTheRetryUnavailable) {
  home_.script({"exit 3"});
  rig_.host.queued = {"s1"};
  auto m = monitor();
  m->ensureWorker("s1");
  rig_.settle();
  settleRetries();
  ASSERT_EQ(rig_.host.retryLog.size(), 1u);
  EXPECT_EQ(rig_.host.retryLog[0].rfind("unavailable s1 ", 0), 0u) << rig_.host.retryLog[0];
}

TEST_F(CodexRetryMonitorTest, ACancelledWorkerNeverUnregistersItsSuccessor) {
  home_.script(retryScript({"hang"}));
  rig_.host.queued = {"s1"};
  auto m = monitor();
  m->ensureWorker("s1");
  rig_.settle();  // the first attempt runs (and hangs) on the retry thread
  m->cancelWorker("s1");
  m->ensureWorker("s1");  // a new worker for the same session
  settleRetries();        // the cancelled attempt's child was stopped; its result arrives
  EXPECT_TRUE(m->hasWorker("s1"));
  EXPECT_TRUE(rig_.host.retryLog.empty());
}

TEST_F(CodexRetryMonitorTest, PassesRunAtOnceThenThirtySecondsApart) {
  rig_.host.store = rig_.store.get();
  home_.script({"exit 3"});
  auto m = monitor();
  m->start();
  rig_.settle();
  EXPECT_EQ(rig_.host.helperFailureUpdates, 1);
  EXPECT_GE(rig_.host.followUpdates, 1);
  EXPECT_TRUE(rig_.host.helperFailures.has_value());
  EXPECT_EQ(m->lastNonCodexStaleMaintenanceAt(), rig_.scheduler.clock().now());
  EXPECT_TRUE(codex_.schedule().lastLocalFileCheckAt.has_value());
  m->start();  // a restart cancels the old loop
  rig_.settle();
  EXPECT_EQ(rig_.host.helperFailureUpdates, 2);
  EXPECT_EQ(rig_.scheduler.pendingCount(), 1u);
  rig_.advance(29);
  EXPECT_EQ(rig_.host.helperFailureUpdates, 2);
  rig_.advance(1);
  EXPECT_EQ(rig_.host.helperFailureUpdates, 3);
  m->stop();
  rig_.advance(60);
  EXPECT_EQ(rig_.host.helperFailureUpdates, 3);
}

TEST_F(CodexRetryMonitorTest, AFailingNonCodexCheckIsANoticeAndWaitsItsSpacing) {
  rig_.host.store = rig_.store.get();
  home_.script({"exit 3"});
  // A WorkBuddy session idle for 7 h, which the ledger then refuses to close.
  ledger::NormalizedEvent event;
  event.provider = "workbuddy";
  event.source = "hook";
  event.sessionID = "w1";
  event.type = ledger::AgentEventType::UserPrompt;
  event.occurredAt = rig_.scheduler.clock().now().plusSeconds(-7 * 3600);
  event.payloadDigest = ledger::NormalizedEvent::digest(event.payload);
  event.eventID = "ev-w1";
  ASSERT_TRUE(rig_.onLedger([&](ledger::SQLiteStore& store) { return store.apply(event); }).ok());
  {
    tool_database_fixture::ToolDatabase ledgerFile(
        AppPaths::forHome(home_.path()).ledgerPath(),
        "CREATE TRIGGER refuse BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  auto m = monitor();
  m->start();
  rig_.settle();
  ASSERT_FALSE(rig_.host.notices.empty());
  EXPECT_EQ(rig_.host.notices[0].rfind("非 Codex 陈旧会话检查失败：", 0), 0u) << rig_.host.notices[0];
  const auto notices = rig_.host.notices.size();
  rig_.advance(30);
  EXPECT_EQ(rig_.host.notices.size(), notices);  // not tried again before 300 s
}

}  // namespace
}  // namespace velmoran::catalogs
