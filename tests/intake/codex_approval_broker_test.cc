/*
 * Checks the hand-over of a user's decision to the workers that wait for it, across threads. A
 * worker registers a request, waits on the waiter it gets and then removes it, while another
 * thread resolves the request by identifier. The rule under test is that resolve() returns true
 * only if a worker will return that decision. Timeouts, closing and removal must therefore each
 * make later decisions be refused.
 */
#include "intake/codex_approval_broker.h"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmoran::intake {
namespace {

using namespace std::chrono_literals;
using Decision = CodexApprovalDecision;

constexpr auto kHang = 10s;       // only a guard against a hung test
constexpr auto kTimeOut = 50ms;   // for waits whose point is to time out

// Spins until `count` workers are blocked in wait() on the request.
bool waitUntilBlocked(const CodexApprovalBroker& broker, const std::string& id, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (broker.waitingCount(id) < count) {
    // Giving up lets the caller's assertion fail with a message where the test would otherwise
    // spin forever.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// One socket worker: register, wait, remove, as the message handler does.
std::future<std::optional<Decision>> startWorker(CodexApprovalBroker& broker, const std::string& id,
                                                 std::chrono::duration<double> timeout) {
  // Registering on the calling thread means the request exists once this function returns. Done
  // inside the task, a resolve() right after could find nothing.
  auto waiter = broker.registerRequest(id);
  // The broker is held by reference, so it must outlive the task. Tests declare it before the
  // future, whose destructor waits for the task to end.
  return std::async(std::launch::async, [&broker, id, waiter, timeout] {
    auto decision = waiter->wait(timeout);
    // Removal comes before the return, so once the future is ready this waiter is out of the table
    // and pendingCount() can be checked.
    broker.remove(id, waiter);
    return decision;
  });
}

TEST(CodexApprovalBrokerTest, DecisionBeforeWaitIsReturnedAtOnce) {
  CodexApprovalBroker broker;
  auto waiter = broker.registerRequest("r1");
  EXPECT_TRUE(broker.resolve("r1", Decision::Deny));
  EXPECT_EQ(waiter->wait(kHang), Decision::Deny);
  broker.remove("r1", waiter);
  EXPECT_EQ(broker.pendingCount(), 0u);
  EXPECT_FALSE(broker.resolve("r1", Decision::Allow)) << "a decision after removal reaches nobody";
}

TEST(CodexApprovalBrokerTest, CloseAllReleasesBlockedWorkersWithoutADecision) {
  CodexApprovalBroker broker;
  auto decided = broker.registerRequest("decided");
  ASSERT_TRUE(broker.resolve("decided", Decision::Allow));
  auto worker = startWorker(broker, "held", kHang);
  // Without this the close could come before the worker blocks, and the test would not show that a
  // blocked wait is woken.
  ASSERT_TRUE(waitUntilBlocked(broker, "held", 1));

  broker.closeAll();
  ASSERT_EQ(worker.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(worker.get(), std::nullopt);
  EXPECT_FALSE(broker.resolve("held", Decision::Allow)) << "nobody would send it on";
  EXPECT_EQ(decided->wait(kTimeOut), Decision::Allow) << "a decision already taken still stands";
  broker.remove("decided", decided);
}

// Two workers under one identifier both count as waiting, and a single resolve() must wake both.
// The table is empty only after each has removed its own waiter.
TEST(CodexApprovalBrokerTest, EveryWorkerWaitingOnTheRequestGetsTheDecision) {
  CodexApprovalBroker broker;
  auto first = startWorker(broker, "r1", kHang);
  auto second = startWorker(broker, "r1", kHang);
  ASSERT_TRUE(waitUntilBlocked(broker, "r1", 2));

  EXPECT_TRUE(broker.resolve("r1", Decision::Allow));
  ASSERT_EQ(first.wait_for(kHang), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(first.get(), Decision::Allow);
  EXPECT_EQ(second.get(), Decision::Allow);
  EXPECT_EQ(broker.pendingCount(), 0u);
}

TEST(CodexApprovalBrokerTest, FirstDecisionWins) {
  CodexApprovalBroker broker;
  auto waiter = broker.registerRequest("r1");
  EXPECT_TRUE(broker.resolve("r1", Decision::Allow));
  EXPECT_FALSE(broker.resolve("r1", Decision::Deny));
  EXPECT_FALSE(waiter->resolve(Decision::Deny));
  // A zero timeout still returns the stored decision, so wait() must look for a decision before it
  // reports a timeout.
  EXPECT_EQ(waiter->wait(0s), Decision::Allow);
  broker.remove("r1", waiter);
}

TEST(CodexApprovalBrokerTest, UnknownRequestIsRefused) {
  CodexApprovalBroker broker;
  auto waiter = broker.registerRequest("r1");
  // Refused even though another request is pending: the identifier has to match.
  EXPECT_FALSE(broker.resolve("r2", Decision::Allow));
  broker.remove("r1", waiter);
}

TEST(CodexApprovalBrokerTest, DecisionAfterTheTimeOutIsRefused) {
  CodexApprovalBroker broker;
  auto waiter = broker.registerRequest("r1");
  // Timing out closes the waiter for good, both through the broker and when it is resolved
  // directly.
  EXPECT_EQ(waiter->wait(kTimeOut), std::nullopt);
  // The entry is still in the table until the worker removes it, but nobody
  // will send the decision on: reporting it as submitted would be false.
  EXPECT_EQ(broker.pendingCount(), 1u);
  EXPECT_FALSE(broker.resolve("r1", Decision::Allow));
  EXPECT_FALSE(waiter->resolve(Decision::Allow));
  broker.remove("r1", waiter);
  EXPECT_EQ(broker.pendingCount(), 0u);
}

// Removing the hasty waiter must give up only its own share of r1. If it closed the whole request,
// the decision below would be refused and the patient worker left without an answer.
TEST(CodexApprovalBrokerTest, OneWorkerTimingOutLeavesTheOtherWaiting) {
  CodexApprovalBroker broker;
  auto patient = startWorker(broker, "r1", kHang);
  auto hasty = broker.registerRequest("r1");
  EXPECT_EQ(hasty->wait(kTimeOut), std::nullopt);
  broker.remove("r1", hasty);

  EXPECT_TRUE(broker.resolve("r1", Decision::Deny));
  ASSERT_EQ(patient.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(patient.get(), Decision::Deny);
}

TEST(CodexApprovalBrokerTest, WorkerGivingUpWithoutWaitingClosesTheRequest) {
  // Processing the event was late: the worker removes its waiter unread.
  CodexApprovalBroker broker;
  auto waiter = broker.registerRequest("r1");
  // A second handle, so the waiter can still be asked after its removal.
  auto keep = waiter;
  broker.remove("r1", waiter);
  EXPECT_FALSE(keep->resolve(Decision::Allow));
}

TEST(CodexApprovalBrokerTest, RemoveLeavesANewerRequestUnderTheSameIdentifier) {
  CodexApprovalBroker broker;
  auto old = broker.registerRequest("r1");
  EXPECT_EQ(old->wait(0s), std::nullopt);  // timed out, not yet removed
  // The old waiter has timed out, so the same identifier now gets a fresh request that can be
  // decided.
  auto fresh = broker.registerRequest("r1");
  auto foreign = broker.registerRequest("r2");

  // Removal must compare the waiter and not just the identifier. Neither the outdated one nor the
  // one belonging to r2 may take away the fresh r1, so two requests stay pending.
  broker.remove("r1", old);
  broker.remove("r1", foreign);
  EXPECT_EQ(broker.pendingCount(), 2u);
  EXPECT_TRUE(broker.resolve("r1", Decision::Allow));
  EXPECT_EQ(fresh->wait(0s), Decision::Allow);

  broker.remove("r1", fresh);
  broker.remove("r1", fresh);  // a second removal changes nothing
  broker.remove("r2", foreign);
  EXPECT_EQ(broker.pendingCount(), 0u);
}

TEST(CodexApprovalBrokerTest, DecisionRacingTheDeadlineIsReportedTruthfully) {
  // Whatever the interleaving, the resolver is told "sent" exactly when the
  // worker returns the decision.
  CodexApprovalBroker broker;
  int delivered = 0;
  int refused = 0;
  // The resolve times run from 0 to 760 microseconds in steps of 40 against a wait of 100, each
  // tried 20 times. Steps 0, 40 and 80 aim before the deadline and the others after it, though
  // starting the thread shifts the worker's deadline.
  for (int i = 0; i < 400; ++i) {
    const std::string id = "r" + std::to_string(i);
    // The decision lands from well before to well after the deadline.
    const auto resolveAt = std::chrono::steady_clock::now() + std::chrono::microseconds(40 * (i % 20));
    auto worker = startWorker(broker, id, 100us);
    while (std::chrono::steady_clock::now() < resolveAt) std::this_thread::yield();
    const bool sent = broker.resolve(id, Decision::Allow);
    ASSERT_EQ(worker.wait_for(kHang), std::future_status::ready);
    const auto got = worker.get();
    ASSERT_EQ(sent, got.has_value()) << "iteration " << i;
    (sent ? delivered : refused) += 1;
  }
  EXPECT_EQ(broker.pendingCount(), 0u);
  // The split depends on scheduling, so it is recorded in the test report and not asserted.
  RecordProperty("delivered", delivered);
  RecordProperty("refused", refused);
}

}  // namespace
}  // namespace velmoran::intake
