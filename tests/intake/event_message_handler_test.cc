/*
 * Drives EventMessageHandler from both its sides: a thread that hands in an encoded event line and
 * blocks in handle(), and the callbacks that record the event and decide when its processing is
 * answered. A line first passes the filters and the process callback; an approval with a request
 * id is then held in the broker until a decision, the budget or a close ends the wait. The
 * fixture's vectors and flags are shared between these threads under one mutex. Tests wait until a
 * worker is seen to block before they resolve or close.
 */
#include "intake/event_message_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "intake/codex_permission_response.h"
#include "intake/deepseek_hook_projector.h"
#include "ledger/ledger_fixtures.h"

namespace velmoran::intake {
namespace {

using namespace std::chrono_literals;
using ledger::AgentEventType;
using ledger::NormalizedEvent;
using ledger::ledger_fixtures::at;
using ledger::ledger_fixtures::hookEvent;

constexpr auto kHang = 20s;  // only a guard against a hung test

std::string line(const NormalizedEvent& event) { return event.encoded().value(); }

NormalizedEvent approval(std::string requestID) {
  return hookEvent("s1", AgentEventType::ApprovalRequested, at(1),
                   {{"request_id", std::move(requestID)}, {"tool_name", "Bash"}});
}

// The application's side as the handler sees it: events arrive in `events`
// and a test answers their processing through `answer`. Limits are short so
// the time-outs are reached in a test.
class EventMessageHandlerTest : public ::testing::Test {
 protected:
  // Seconds: the whole budget of a held request, then the part allowed for processing its event.
  // make() passes the values on, so a test that changes them does so first.
  EventMessageHandler::Limits limits_{0.4, 0.2};
  CodexApprovalBroker broker_;
  std::mutex mu_;  // guards the five below
  std::vector<NormalizedEvent> events_;
  std::vector<std::function<void(bool)>> pending_;
  std::vector<std::string> expired_;
  bool answerAtOnce_ = true;
  bool appliedAnswer_ = true;

  std::unique_ptr<EventMessageHandler> make() {
    return std::make_unique<EventMessageHandler>(
        broker_,
        [this](NormalizedEvent event, std::function<void(bool)> done) {
          const std::lock_guard lock(mu_);
          events_.push_back(std::move(event));
          if (answerAtOnce_) {
            // Runs with mu_ still held. The mutex is not recursive, so a completion that came back
            // into the fixture on this thread would deadlock.
            done(appliedAnswer_);
          } else {
            pending_.push_back(std::move(done));
          }
        },
        [this](const std::string& key, const std::string& requestID) {
          const std::lock_guard lock(mu_);
          expired_.push_back(key + "|" + requestID);
        },
        limits_);
  }
  std::size_t eventCount() {
    const std::lock_guard lock(mu_);
    return events_.size();
  }
  // Spins until `done` holds; false only against a hang.
  template <typename Pred>
  static bool spinUntil(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  bool waitUntilProcessing(std::size_t count) {
    return spinUntil([&] { return eventCount() >= count; });
  }
  // Waits until a worker blocks on the user's decision for `requestID`.
  bool waitUntilHeld(const std::string& requestID) {
    // resolve() returns false when no worker waits on the id, so a test that decides must see the
    // worker blocked first.
    return spinUntil([&] { return broker_.waitingCount(requestID) > 0; });
  }
};

TEST(EventMessageHandlerMayBlockTest, EveryLineThatCanHoldAWorkerIsSentToOne) {
  std::string escaped = line(approval("r1"));
  const auto name = escaped.find("approval_requested");
  ASSERT_NE(name, std::string::npos);
  // Offset 8 is the underscore, as "approval" fills offsets 0 to 7. The raw text no longer
  // contains the type name, so a plain search for it would miss a line that can block.
  escaped.replace(name + 8, 1, "\\u005f");  // the same event, its "_" escaped
  ASSERT_EQ(NormalizedEvent::decode(escaped).value().type, AgentEventType::ApprovalRequested);
  EXPECT_TRUE(EventMessageHandler::mayBlock(line(approval("r1"))));
  EXPECT_TRUE(EventMessageHandler::mayBlock(escaped));
  EXPECT_FALSE(EventMessageHandler::mayBlock(line(hookEvent("s1", AgentEventType::ToolStarted, at(1), {}))));
}

TEST_F(EventMessageHandlerTest, FiltersLinesBeforeProcessing) {
  auto handler = make();
  auto deepseek = hookEvent("d1", AgentEventType::SessionStarted, at(0));
  deepseek.provider = "deepseek";
  // Copied before the bridge source is set below, so this one keeps the source that hookEvent gave
  // it and differs from the accepted event in that field alone.
  auto deepseekFromHook = deepseek;
  deepseek.source = std::string(DeepSeekHookProjector::kSource);
  auto unsupported = hookEvent("c1", AgentEventType::SessionStarted, at(0));
  unsupported.provider = "claude";
  auto workBuddyQuestion = hookEvent("w1", AgentEventType::QuestionRequested, at(0), {{"request_id", "q"}});
  workBuddyQuestion.provider = "workbuddy";
  const struct {
    const char* name;
    std::string line;
    bool processed;
  } kCases[] = {
      {"not json", "{not json", false},
      {"unsupported provider", line(unsupported), false},
      {"deepseek not from its bridge", line(deepseekFromHook), false},
      {"deepseek from its bridge", line(deepseek), true},
      {"codex prompt", line(hookEvent("s1", AgentEventType::UserPrompt, at(0))), true},
      {"codex approval without request id", line(hookEvent("s1", AgentEventType::ApprovalRequested, at(0))), true},
      {"workbuddy question is never held", line(workBuddyQuestion), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The events of earlier cases stay in events_, so the case is judged by the difference.
    const std::size_t before = eventCount();
    EXPECT_EQ(handler->handle(c.line), std::nullopt);
    EXPECT_EQ(eventCount() - before, c.processed ? 1u : 0u);
  }
  EXPECT_EQ(broker_.pendingCount(), 0u);
}

TEST_F(EventMessageHandlerTest, HeldRequestIsAnsweredWithTheUsersDecision) {
  // Long enough that the decision below, not a time-out, ends the wait.
  limits_ = {20, 10};
  auto handler = make();
  for (auto decision : {CodexApprovalDecision::Allow, CodexApprovalDecision::Deny}) {
    SCOPED_TRACE(std::string(rawValue(decision)));
    const std::string id = "r-" + std::string(rawValue(decision));
    auto reply = std::async(std::launch::async, [&] { return handler->handle(line(approval(id))); });
    ASSERT_TRUE(waitUntilHeld(id));
    EXPECT_TRUE(broker_.resolve(id, decision));
    ASSERT_EQ(reply.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(reply.get(), CodexPermissionResponse::encoded(decision));
  }
  EXPECT_EQ(broker_.pendingCount(), 0u);
  EXPECT_TRUE(expired_.empty());
}

TEST_F(EventMessageHandlerTest, RequestIsNotHeldUnlessItsEventIsAppliedInTime) {
  auto handler = make();
  // Refused at once (stale, duplicate, rejected), or no answer within the
  // processing limit: the user is not asked through this connection.
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "not applied" : "not processed in time");
    // First pass: the callback calls done(false) at once. Second pass: it stores done, and
    // handle() gives up after the 0.2 s processing limit.
    answerAtOnce_ = answered;
    appliedAnswer_ = false;
    const std::string id = answered ? "r-refused" : "r-slow";
    EXPECT_EQ(handler->handle(line(approval(id))), std::nullopt);
    EXPECT_EQ(broker_.pendingCount(), 0u);
    EXPECT_FALSE(broker_.resolve(id, CodexApprovalDecision::Allow)) << "nobody holds the connection";
  }
  const std::lock_guard lock(mu_);
  // The refused pass answered its completion directly, so the one left belongs to r-slow.
  ASSERT_EQ(pending_.size(), 1u);
  pending_.front()(true);  // the main thread finishes after the worker left
  EXPECT_TRUE(expired_.empty());
}

TEST_F(EventMessageHandlerTest, UndecidedRequestExpiresAfterTheBudget) {
  auto handler = make();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(handler->handle(line(approval("r1"))), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms) << "held for the whole budget";
  // The callback joins its two arguments: the key codex:s1, from provider and session, and the
  // request id r1.
  EXPECT_EQ(expired_, std::vector<std::string>{"codex:s1|r1"});
  EXPECT_FALSE(broker_.resolve("r1", CodexApprovalDecision::Allow)) << "a late decision reaches nobody";
}

TEST_F(EventMessageHandlerTest, CloseReleasesHeldWorkersWithoutReplyOrExpiry) {
  // Both limits lie above the 20 s of kHang, so a worker that returns within the waits below was
  // released by the close and not by its own time-out.
  limits_ = {60, 30};
  answerAtOnce_ = false;
  auto handler = make();
  auto processing = std::async(std::launch::async, [&] { return handler->handle(line(approval("r-processing"))); });
  // The first event must be recorded before the flag changes, or its completion would be answered
  // at once and the worker would move on to the decision stage.
  ASSERT_TRUE(waitUntilProcessing(1));
  {
    const std::lock_guard lock(mu_);
    answerAtOnce_ = true;
  }
  auto deciding = std::async(std::launch::async, [&] { return handler->handle(line(approval("r-deciding"))); });
  ASSERT_TRUE(waitUntilHeld("r-deciding"));

  // At this point one worker waits for its event to be processed and the other for a decision; the
  // two calls together must free both.
  handler->close();
  broker_.closeAll();
  ASSERT_EQ(processing.wait_for(kHang), std::future_status::ready);
  ASSERT_EQ(deciding.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(processing.get(), std::nullopt);
  EXPECT_EQ(deciding.get(), std::nullopt);
  EXPECT_TRUE(expired_.empty());
  EXPECT_EQ(handler->handle(line(hookEvent("s2", AgentEventType::UserPrompt, at(0)))), std::nullopt);
  EXPECT_EQ(eventCount(), 2u) << "lines after close are dropped";
}

}  // namespace
}  // namespace velmoran::intake
