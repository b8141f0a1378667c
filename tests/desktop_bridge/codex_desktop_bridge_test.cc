/*
 * Tests the bridge between Codex Desktop and the application, from the choice of conversations to
 * follow up to a question's answer and its confirmation. A fake desktop on a socket sends frames
 * to the connector; the bridge records each question in the ledger on the ledger's executor and
 * shows it through the state object on the main thread. Answers go the other way: the ledger
 * records the attempt before anything is sent. The main thread is a manual scheduler, so nothing
 * posted to it runs until a test pumps it, which is why nearly every step waits with until().
 */
#include "desktop_bridge/codex_desktop_bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_bridge/codex_desktop_ipc_follow_policy.h"
#include "fake_codex_desktop.h"
#include "ledger/event_coordinator.h"
#include "ledger/raw_database.h"
#include "ledger/sqlite_store.h"
#include "platform/serial_executor.h"
#include "platform/user_defaults.h"
#include "platform/worker_pool.h"
#include "state/app_state.h"
#include "state/state_test_support.h"
#include "support/manual_scheduler.h"
#include "support/temp_home.h"

namespace velmoran::desktop_bridge {
namespace {

using fake_codex_desktop::eventually;
using fake_codex_desktop::FakeCodexDesktop;
using fake_codex_desktop::snapshot;
using ledger::AgentSession;
using ledger::AgentSessionState;
using ledger::InteractionAuditRecord;
using nlohmann::json;
using state::DeliveryState;
using state::LiveApprovalResolution;
using S = AgentSessionState;

// ---------------------------------------------------------------- policy

AgentSession session(std::string id, S state, std::int64_t activity, std::string provider = "codex") {
  AgentSession s;
  s.provider = std::move(provider);
  s.sessionID = std::move(id);
  s.title = s.sessionID;
  s.state = state;
  s.lastActivityAt = Instant::fromMillis(activity);
  return s;
}

TEST(CodexDesktopIPCFollowPolicyTest, FollowsShownRootCodexSessionsAtWorkNewestFirst) {
  std::vector<AgentSession> sessions;
  // Makes w100 to w120 with activity 1000 to 1020. With 20 places, w100 is the one left out.
  for (int i = 0; i < 21; ++i) sessions.push_back(session("w" + std::to_string(100 + i), S::Working, 1000 + i));
  const auto targets = CodexDesktopIPCFollowPolicy::targetConversationIDs(sessions);
  ASSERT_EQ(targets.size(), 20u);
  EXPECT_EQ(targets.front(), "w120");
  EXPECT_EQ(targets.back(), "w101") << "the oldest activity is left out";

  // The two sessions with activity 50 are given in reverse order, so the expected result shows
  // that equal times are ordered by ID.
  std::vector<AgentSession> mixed = {session("z-tie", S::WaitingApproval, 50), session("a-tie", S::WaitingPlan, 50),
                                     session("question", S::WaitingQuestion, 40), session("older", S::Working, 10)};
  for (const S state : {S::Detected, S::Completed, S::Failed, S::Cancelled, S::Closed}) {
    // Activity 99 is newer than that of any wanted session, so one that slipped through the filter
    // would stand at the front.
    mixed.push_back(session("ended-" + std::to_string(static_cast<int>(state)), state, 99));
  }
  auto hidden = session("hidden", S::Working, 99);
  hidden.isHidden = true;
  auto ignored = session("ignored", S::Working, 99);
  ignored.isIgnored = true;
  auto child = session("child", S::Working, 99);
  child.parentSessionID = "older";
  // Each of these is at work and recent, and differs from a wanted session in just one way:
  // hidden, ignored, a child of another session, or of another provider.
  mixed.insert(mixed.end(), {hidden, ignored, child, session("wb", S::Working, 99, "workbuddy")});
  EXPECT_EQ(CodexDesktopIPCFollowPolicy::targetConversationIDs(mixed),
            (std::vector<std::string>{"a-tie", "z-tie", "question", "older"}));
}

TEST(CodexDesktopBridgeKeyTest, BrokerKeysOfDistinctPairsDiffer) {
  EXPECT_EQ(CodexDesktopBridge::brokerKey("conv", "r1"), "codex:4:conv:r1");
  // Without the length both pairs would give "codex:a:b:c". With it they are "codex:3:a:b:c" and
  // "codex:1:a:b:c".
  EXPECT_NE(CodexDesktopBridge::brokerKey("a:b", "c"), CodexDesktopBridge::brokerKey("a", "b:c"));
  // Two characters of three bytes each give 6.
  EXPECT_EQ(CodexDesktopBridge::brokerKey("会话", "r"), "codex:6:会话:r") << "the length counts UTF-8 bytes";
}

// ---------------------------------------------------------------- the application's side

const std::string kR1Key = CodexDesktopBridge::brokerKey("conv-1", "r1");

// The application around the bridge, headless: the ledger in a temporary
// home on its executor, the event coordinator, the state object on a manual
// main thread, a worker pool, and the desktop application on its socket.
class CodexDesktopBridgeTest : public ::testing::Test {
 protected:
  // The order follows the references: the coordinator needs the ledger, and the bridge needs the
  // state object. The bridge starts without a backend; attach() hands it over later, as one test
  // depends on.
  void SetUp() override {
    ledger::SQLiteStoreOptions options;
    options.databasePath = home_.paths().ledgerPath();
    // The ledger takes its time from the manual scheduler, so recorded times can be compared
    // exactly.
    options.clock = &main_.clock();
    auto opened = ledgerExecutor_.submit([options] { return ledger::SQLiteStore::open(options); }).get();
    ASSERT_TRUE(opened.ok());
    ledger_ = std::move(opened.value());
    coordinator_ = std::make_unique<ledger::EventCoordinator>(*ledger_, ledgerExecutor_);
    store_ = std::make_unique<state::AppState>(main_, defaults_);
    bridge_ = std::make_unique<CodexDesktopBridge>(*store_, main_, workers_, home_.path());
    // The socket lies under the same home that the bridge was given, which is how the two find
    // each other.
    desktop_ = std::make_unique<FakeCodexDesktop>(home_.path() + "/.codex/ipc/ipc.sock");
    desktop_->own("conv-1");
    desktop_->own("conv-2");
  }
  // The bridge goes first, because it uses everything else. The coordinator and the ledger end on
  // the ledger's executor, where the ledger was opened, and the coordinator goes before the ledger
  // it refers to.
  void TearDown() override {
    bridge_.reset();
    store_.reset();
    ledgerExecutor_.submit([this] {
      coordinator_.reset();
      ledger_.reset();
    }).wait();
  }

  // The application's event processing: apply, then hand the sessions and
  // the event to the state object on the main thread.
  void processEvent(ledger::NormalizedEvent event, std::function<void(bool)> done) {
    ledgerExecutor_.post([this, event = std::move(event), done = std::move(done)] {
      auto applied = coordinator_->receiveOnLedger(event);
      auto sessions = coordinator_->sessionsOnLedger();
      // An event that the ledger accepts without applying it is not ok either, and then the state
      // object hears nothing of it.
      const bool ok = applied.ok() && applied.value().kind == ledger::EventApplyResult::Kind::Applied && sessions.ok();
      main_.post([this, ok, sessions = sessions.ok() ? sessions.value() : std::vector<AgentSession>{}, event, done] {
        if (ok) {
          // The sessions go in before the event, so a new session is already known when its event
          // is observed.
          store_->live().restore(sessions);
          store_->live().observeEvent(event);
        }
        // Called on the main thread for success and failure alike, so whoever waits for it must
        // pump.
        done(ok);
      });
    });
  }
  // The application's host hands the switch and the answers to the bridge.
  void attach() {
    // The bridge does not apply events itself. It passes them to processEvent(), the same path
    // that the hook events of startWorking() take.
    bridge_->attachBackend(*ledger_, ledgerExecutor_, [this](ledger::NormalizedEvent event, std::function<void(bool)> done) {
      processEvent(std::move(event), std::move(done));
    });
    // With this in place, setCodexDesktopIPCEnabled() reaches the bridge's sync(); before attach()
    // the setting alone starts nothing.
    host_.onCodexDesktopIPCEnabledChanged = [this](bool enabled) { bridge_->sync(enabled); };
    host_.onResolveCodexDesktopQuestion = [this](const AgentSession& session,
                                                 const state::CodexDesktopQuestionRequest& request,
                                                 const state::CodexDesktopAnswers& answers,
                                                 std::function<void(LiveApprovalResolution)> reply) {
      bridge_->resolveQuestion(session, request, answers, std::move(reply));
    };
    store_->setHost(host_);
  }
  // A Codex session at work, as its hooks would report it.
  void startWorking(const std::string& conversation) {
    ledger::NormalizedEvent event;
    event.provider = "codex";
    event.source = "hook";
    // One ID per conversation keeps the events of two conversations apart in the ledger.
    event.eventID = "prompt-" + conversation;
    event.sessionID = conversation;
    event.type = ledger::AgentEventType::UserPrompt;
    event.occurredAt = main_.clock().now();
    event.payloadDigest = ledger::NormalizedEvent::digest(event.payload);
    bool applied = false;
    processEvent(event, [&](bool ok) { applied = ok; });
    // The comma runs pump() first and then gives `applied`, which can change only inside pump().
    eventually([&] { return pump(), applied; });
  }
  // Runs what the ledger, the workers and the connector posted to the main thread.
  void pump() {
    // The executor runs its tasks in order, so waiting for an empty task means that everything
    // queued before it is done. What main-thread tasks then post to the ledger needs another pump,
    // which is why until() repeats it.
    ledgerExecutor_.submit([] {}).wait();
    main_.runPending();
  }
  // Waits, running the main thread, until `ready()` holds.
  template <typename Predicate>
  void until(Predicate ready) {
    eventually([&] {
      pump();
      return ready();
    });
  }
  void switchOnAndFollow(const std::vector<std::string>& conversations) {
    attach();
    // The sessions must be at work before the switch goes on, since the bridge follows those it
    // finds in that state.
    for (const auto& conversation : conversations) startWorking(conversation);
    store_->interactions().setCodexDesktopIPCEnabled(true);
    // Expects one change per conversation, so a name that the bridge will not follow must not be
    // in the list.
    until([&] { return desktop_->followingChanges().size() == conversations.size(); });
  }
  AgentSession live(const std::string& conversation) const {
    for (const auto& s : store_->live().sessions().get()) {
      if (s.sessionID == conversation) return s;
    }
    // The failure is recorded and an empty session returned, so the caller's own check still runs.
    ADD_FAILURE() << "no live session " << conversation;
    return {};
  }
  std::optional<state::CardInteraction> card(const std::string& conversation) const {
    return store_->live().card(live(conversation)).interaction;
  }
  std::optional<InteractionAuditRecord> audit(const std::string& conversation, const std::string& requestID) {
    const std::string key = ledger::SQLiteStore::codexDesktopRequestKey(conversation, requestID);
    // Read on the ledger's executor, after whatever was queued there before. No value means that
    // the ledger has no such request.
    return ledgerExecutor_.submit([this, key] { return ledger_->interactionAudit(key).value(); }).get();
  }
  // Asks the desktop for a question `requestID` in `conversation` and waits
  // until its card shows it.
  void ask(const std::string& conversation, std::int64_t revision, const std::vector<std::string>& open) {
    desktop_->broadcast(snapshot(conversation, revision, open));
    until([&] {
      const auto shown = card(conversation);
      // A card can name the request before its questions have arrived, so both are awaited. `open`
      // must not be empty, as its last entry is the one waited for.
      return shown && shown->requestID == open.back() && !shown->questions.empty();
    });
  }
  void answerA(const std::string& conversation) {
    // live() is read again for each call, because the first one may change the session.
    store_->interactions().selectQuestionOption("A", "q1", live(conversation));
    store_->interactions().submit(live(conversation));
  }
  // Goes past the card straight to the bridge's resolveQuestion(), so tests can send answers that
  // the card would not offer. The wait also keeps `result` in place until the reply has been
  // written to it.
  std::optional<LiveApprovalResolution> resolveDirectly(const std::string& conversation,
                                                        const state::CodexDesktopQuestionRequest& request,
                                                        const state::CodexDesktopAnswers& answers) {
    std::optional<LiveApprovalResolution> result;
    store_->host().resolveCodexDesktopQuestion(live(conversation), request, answers,
                                               [&](LiveApprovalResolution r) { result = std::move(r); });
    until([&] { return result.has_value(); });
    return result;
  }
  state::CodexDesktopQuestionRequest pendingRequest(const std::string& conversation) const {
    // Throws if the conversation has no open question, so call it after ask().
    return store_->interactions().codexQuestionRequests().get().at("codex:" + conversation);
  }

  testing::TempHome home_;
  testing::ManualScheduler main_;
  MemoryUserDefaults defaults_;
  // The executor and the workers are declared before the objects that use them and therefore
  // destroyed after them.
  SerialExecutor ledgerExecutor_{"ledger"};
  // AnAnswerStillOnItsWay counts on exactly two workers: it blocks both with two tasks.
  WorkerPool workers_{"workers", 2};
  std::unique_ptr<ledger::SQLiteStore> ledger_;
  std::unique_ptr<ledger::EventCoordinator> coordinator_;
  state::testing::CallbackHost host_;
  std::unique_ptr<state::AppState> store_;
  std::unique_ptr<FakeCodexDesktop> desktop_;
  std::unique_ptr<CodexDesktopBridge> bridge_;
};

TEST_F(CodexDesktopBridgeTest, AQuestionIsShownAnsweredOnceAndConfirmed) {
  // On before the ledger is there: it waits for the backend.
  bridge_->sync(true);
  // Switched on without a ledger, the bridge says that it waits and does not connect, since it
  // could not record a question.
  EXPECT_EQ(store_->interactions().codexDesktopIPCStatus().get(), "等待本地服务启动");
  EXPECT_FALSE(bridge_->isRunning());

  attach();
  startWorking("conv-1");
  store_->interactions().setCodexDesktopIPCEnabled(true);
  until([&] { return store_->interactions().codexDesktopIPCStatus().get() == "已连接 Codex Desktop IPC"; });
  until([&] { return desktop_->followingChanges() == std::vector<std::string>{"+conv-1"}; });

  ask("conv-1", 1, {"r1"});
  EXPECT_EQ(live("conv-1").state, S::WaitingQuestion);
  const auto shown = card("conv-1");
  ASSERT_EQ(shown->questions.size(), 1u);
  EXPECT_EQ(shown->questions[0].question, "用哪个方案？");
  EXPECT_EQ(shown->questions[0].options, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(audit("conv-1", "r1")->requestState, "available");
  EXPECT_EQ(bridge_->pendingQuestionCount(), 1u);

  answerA("conv-1");
  until([&] { return store_->notice().get() == std::optional<std::string>("已提交，等待 Codex Desktop 后续事件确认"); });
  const auto submits = desktop_->framesOf("thread-follower-submit-user-input");
  ASSERT_EQ(submits.size(), 1u);
  // The answer is keyed by question ID and is a list even for a single choice.
  EXPECT_EQ(submits[0]["params"]["response"], json({{"answers", {{"q1", {{"answers", {"A"}}}}}}}));
  // "pending" because the desktop has accepted the answer but not yet shown that it used it; the
  // snapshot below does that.
  EXPECT_EQ(audit("conv-1", "r1"), (InteractionAuditRecord{kR1Key, "submitted", "submitted_answer", "pending", std::nullopt}));
  // Submitting again from the island does nothing: the card is no longer idle.
  store_->interactions().submit(live("conv-1"));
  pump();

  // The last two arguments are the open and the closed requests. r1 moves from one to the other,
  // which confirms an answer that was sent; without one, the same snapshot makes the question
  // expire.
  desktop_->broadcast(snapshot("conv-1", 2, {}, {"r1"}));
  until([&] { return card("conv-1")->delivery == DeliveryState::Confirmed; });
  EXPECT_EQ(audit("conv-1", "r1"), (InteractionAuditRecord{kR1Key, "confirmed", "confirmed_answer", "confirmed", std::nullopt}));
  EXPECT_EQ(desktop_->framesOf("thread-follower-submit-user-input").size(), 1u) << "the answer reached the desktop once";
  EXPECT_EQ(bridge_->pendingQuestionCount(), 0u);
}

TEST_F(CodexDesktopBridgeTest, TheQuestionOfALongConversationIsShown) {
  switchOnAndFollow({"conv-1"});
  // 7 MB, 320 K values: more than a whole parse of a frame may build.
  desktop_->broadcast(fake_codex_desktop::longConversation("conv-1", 40'000));
  until([&] {
    const auto shown = card("conv-1");
    return shown && shown->requestID == "r1" && !shown->questions.empty();
  });
  EXPECT_EQ(card("conv-1")->questions[0].question, "用哪个方案？");
  EXPECT_EQ(live("conv-1").state, S::WaitingQuestion);
  // The frame was read, not skipped: a refused one would be counted here.
  EXPECT_EQ(store_->interactions().codexDesktopIPCRefusedFrames().get().count, 0u);
}

TEST_F(CodexDesktopBridgeTest, ARefusedFrameShowsInTheStatusWithItsSizeAndTheConnectionGoesOn) {
  switchOnAndFollow({"conv-1"});
  // A request list of 300,000 entries: more than the bridge may keep.
  json flood = snapshot("conv-1", 1, {});
  json& requests = flood["params"]["change"]["conversationState"]["requests"];
  // Each entry takes about three bytes, so the frame is under 1 MB. The 16 MiB in the message
  // limits what the request list would take when kept, not the frame's length.
  for (int i = 0; i < 300'000; ++i) requests.push_back(json::object());
  // Measured on the written text, since the status must give exactly this size.
  const std::size_t bytes = CanonicalJson::write(flood)->size();
  desktop_->broadcast(flood);
  const std::string refused =
      "Codex Desktop IPC 丢弃超限帧（" + std::to_string(bytes) + " 字节，其中的请求列表超过 16 MiB 上限）";
  until([&] { return store_->interactions().codexDesktopIPCStatus().get() == refused; });
  const auto& recorded = store_->interactions().codexDesktopIPCRefusedFrames().get();
  EXPECT_EQ(recorded, (state::CodexDesktopRefusedFrames{1, bytes, "frame_over_keep_bound", main_.clock().now()}));

  // The stream goes on: the next snapshot's question is shown.
  ask("conv-1", 2, {"r1"});
  // Still the first connection: the bad frame was dropped without a reconnect.
  EXPECT_EQ(desktop_->connectionCount(), 1u);
}

// The snapshot of "conv-1" with question "r1" whose text is `question`
// (JSON text inside its quotes), beside the conversation's items `items`
// (JSON text), framed.
std::string snapshotFrame(const std::string& question, const std::string& items) {
  // Put together as text, because the JSON library would not write or hold some of the bodies
  // below, such as invalid UTF-8.
  return fake_codex_desktop::lengthPrefixed(
      R"({"type":"broadcast","method":"thread-stream-state-changed","version":11,"params":{"conversationId":"conv-1",)"
      R"("change":{"type":"snapshot","revision":1,"conversationState":{"id":"conv-1","turns":)" + items +
      R"(,"requests":[{"id":"r1","method":"item/tool/requestUserInput","params":{"questions":[{"id":"q1",)"
      R"("question":")" + question + R"(","options":[{"label":"A"},{"label":"B"}]}]}}]}}}})");
}

struct SnapshotCase {
  const char* name;
  std::string question;  // JSON text inside the quotes
  std::string items;     // JSON text
  // The question as the card must show it, after any repair.
  std::string shown;
};

class CodexDesktopBridgeSnapshotTest : public CodexDesktopBridgeTest,
                                       public ::testing::WithParamInterface<SnapshotCase> {};

TEST_P(CodexDesktopBridgeSnapshotTest, TheSnapshotSentOnFollowingShowsItsQuestionOnOneConnection) {
  // Set before the switch goes on, because the desktop sends this frame in reply to the follow,
  // which may come at once.
  desktop_->sendOnFollowing("conv-1", snapshotFrame(GetParam().question, GetParam().items));
  switchOnAndFollow({"conv-1"});
  until([&] {
    const auto shown = card("conv-1");
    return shown && shown->requestID == "r1" && !shown->questions.empty();
  });
  // Checked again before the index below, in case the wait ended without the question.
  ASSERT_TRUE(card("conv-1") && !card("conv-1")->questions.empty());
  EXPECT_EQ(card("conv-1")->questions[0].question, GetParam().shown);
  EXPECT_EQ(desktop_->connectionCount(), 1u);
  EXPECT_EQ(store_->interactions().codexDesktopIPCRefusedFrames().get().count, 0u);
}

// Damage inside the conversation's items must not cost the question, which is shown unchanged.
// Damage in the question's own text is replaced by U+FFFD. 1e400 lies beyond the largest double,
// about 1.8e308, and the nested lists go 10,001 levels deep.
INSTANTIATE_TEST_SUITE_P(
    Bodies, CodexDesktopBridgeSnapshotTest,
    ::testing::Values(
        // JavaScript's JSON.stringify of a String cut inside an emoji.
        SnapshotCase{"LoneSurrogateInAnItem", "用哪个方案？", R"([{"text":"\ud83d"}])", "用哪个方案？"},
        SnapshotCase{"LoneSurrogateInTheQuestion", R"(用哪个方案？\ud83d)", "[]", "用哪个方案？\uFFFD"},
        SnapshotCase{"ThousandDigitNumberInAnItem", "用哪个方案？", "[{\"n\":" + std::string(1000, '7') + "}]",
                     "用哪个方案？"},
        SnapshotCase{"NumberNoDoubleHoldsInAnItem", "用哪个方案？", R"([{"n":1e400}])", "用哪个方案？"},
        SnapshotCase{"InvalidUtf8InAnItem", "用哪个方案？", "[{\"text\":\"\xff\xc3\x28\"}]", "用哪个方案？"},
        SnapshotCase{"InvalidUtf8InTheQuestion", "用哪个方案？\xff", "[]", "用哪个方案？\uFFFD"},
        SnapshotCase{"DeepNestingInAnItem", "用哪个方案？",
                     "[" + std::string(10'000, '[') + std::string(10'000, ']') + "]", "用哪个方案？"}),
    [](const ::testing::TestParamInfo<SnapshotCase>& param) { return std::string(param.param.name); });

TEST_F(CodexDesktopBridgeTest, ASnapshotThatDoesNotDecodeShowsInTheStatusWithItsReasonAndTheConnectionGoesOn) {
  // Ends right after `"change":`, so it is no complete JSON. The length prefix still fits the
  // body, so the reader knows where the next frame begins.
  const std::string body = R"({"type":"broadcast","method":"thread-stream-state-changed","params":{"change":)";
  desktop_->sendOnFollowing("conv-1", fake_codex_desktop::lengthPrefixed(body));
  switchOnAndFollow({"conv-1"});
  const std::string refused =
      "Codex Desktop IPC 丢弃无效帧（" + std::to_string(body.size()) + " 字节，不是有效的 JSON 对象）";
  until([&] { return store_->interactions().codexDesktopIPCStatus().get() == refused; });
  // The recorded size is that of the body without its length prefix.
  EXPECT_EQ(store_->interactions().codexDesktopIPCRefusedFrames().get(),
            (state::CodexDesktopRefusedFrames{1, body.size(), "frame_malformed", main_.clock().now()}));

  // The stream goes on: the next snapshot's question is shown.
  ask("conv-1", 2, {"r1"});
  EXPECT_EQ(desktop_->connectionCount(), 1u);
}

TEST_F(CodexDesktopBridgeTest, AQuestionClosedElsewhereExpires) {
  switchOnAndFollow({"conv-1"});
  ask("conv-1", 1, {"r1"});
  desktop_->broadcast(snapshot("conv-1", 2, {}, {"r1"}));
  until([&] { return card("conv-1")->delivery == DeliveryState::Expired; });
  // The three empty fields show that no attempt to answer was ever recorded.
  EXPECT_EQ(audit("conv-1", "r1"), (InteractionAuditRecord{kR1Key, "expired", std::nullopt, std::nullopt, std::nullopt}));

  // Answering it now is refused and changes nothing.
  const state::CodexDesktopQuestionRequest closed{"conv-1", "r1", {{"q1", "方案", "用哪个方案？", {"A", "B"}}}};
  // Unconfirmed and not a plain failure: the question is over, so there is nothing to try again
  // here.
  EXPECT_EQ(resolveDirectly("conv-1", closed, {{"q1", {"A"}}}),
            LiveApprovalResolution::unconfirmed("Codex 提问已失效或答案格式不匹配；请回原工具处理"));
  EXPECT_EQ(audit("conv-1", "r1")->requestState, "expired");
  EXPECT_TRUE(desktop_->framesOf("thread-follower-submit-user-input").empty());
}

TEST_F(CodexDesktopBridgeTest, AnAnswerIsSentOnlyWhileTheLedgerHoldsTheRequestAvailable) {
  switchOnAndFollow({"conv-1"});
  ask("conv-1", 1, {"r1"});
  const auto request = pendingRequest("conv-1");
  // A failure, in contrast to the closed question above: the request is still available and a
  // valid answer could follow.
  EXPECT_EQ(resolveDirectly("conv-1", request, {{"q1", {"C"}}}),
            LiveApprovalResolution::failure("Codex 提问已失效或答案格式不匹配；请回原工具处理"))
      << "an answer that is not an option";
  // Changes the ledger behind the bridge's back. The bridge still holds the question as open, so
  // the refusal that follows must come from the ledger.
  ledgerExecutor_.submit([this] { return ledger_->markCodexDesktopQuestionUnconfirmed("conv-1", "r1", "elsewhere").ok(); }).get();
  EXPECT_EQ(resolveDirectly("conv-1", request, {{"q1", {"A"}}}),
            LiveApprovalResolution::unconfirmed("Codex 提问已过期；请回原工具查看"))
      << "the refusal says why";
  EXPECT_TRUE(desktop_->framesOf("thread-follower-submit-user-input").empty());
}

// Both conversations use the ID r1. Request, card and audit must go by the pair of conversation
// and request; by ID alone, closing one would end the other.
TEST_F(CodexDesktopBridgeTest, AQuestionClosedInOneConversationLeavesTheSameRequestOfAnotherAnswerable) {
  switchOnAndFollow({"conv-1", "conv-2"});
  ask("conv-1", 1, {"r1"});
  ask("conv-2", 1, {"r1"});
  EXPECT_EQ(audit("conv-2", "r1")->requestState, "available");

  desktop_->broadcast(snapshot("conv-2", 2, {}, {"r1"}));
  until([&] { return card("conv-2")->delivery == DeliveryState::Expired; });
  until([&] { return audit("conv-2", "r1")->requestState == "expired"; });
  // Checked after the other one's expiry has reached the ledger, so a mix-up would already be
  // visible.
  EXPECT_EQ(audit("conv-1", "r1")->requestState, "available");
  EXPECT_EQ(card("conv-1")->delivery, DeliveryState::Idle);

  answerA("conv-1");
  until([&] { return store_->notice().get() == std::optional<std::string>("已提交，等待 Codex Desktop 后续事件确认"); });
  const auto submits = desktop_->framesOf("thread-follower-submit-user-input");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0]["params"]["conversationId"], "conv-1");
  desktop_->broadcast(snapshot("conv-1", 2, {}, {"r1"}));
  until([&] { return card("conv-1")->delivery == DeliveryState::Confirmed; });
  until([&] { return audit("conv-1", "r1")->requestState == "confirmed"; });
  EXPECT_EQ(audit("conv-2", "r1")->requestState, "expired");
}

TEST_F(CodexDesktopBridgeTest, AnAnswerRefusedByTheLedgerSaysWhy) {
  switchOnAndFollow({"conv-1"});
  ask("conv-1", 1, {"r1"});
  const auto request = pendingRequest("conv-1");
  // Records an attempt directly, as if the answer had been sent before; the bridge must not send a
  // second one.
  ledgerExecutor_.submit([this] { return ledger_->recordCodexDesktopInteractiveAttempt("conv-1", "r1").ok(); }).get();
  EXPECT_EQ(resolveDirectly("conv-1", request, {{"q1", {"A"}}}),
            LiveApprovalResolution::unconfirmed("此 Codex 提问已经提交过；请回原工具查看"));
  // A second connection to the same database file, to change rows that the ledger's own functions
  // would not.
  ledger::raw_database::RawDatabase raw(home_.paths().ledgerPath());
  raw.exec("DELETE FROM interaction_attempts");
  raw.exec("DELETE FROM interaction_requests");
  EXPECT_EQ(resolveDirectly("conv-1", request, {{"q1", {"A"}}}),
            LiveApprovalResolution::unconfirmed("本机账本中没有这个 Codex 提问；请回原工具查看"));
  EXPECT_TRUE(desktop_->framesOf("thread-follower-submit-user-input").empty());
}

TEST_F(CodexDesktopBridgeTest, LedgerFailuresSendNothingOrBecomeTheBackendNotice) {
  switchOnAndFollow({"conv-1"});
  ask("conv-1", 1, {"r1"});
  ledger::raw_database::RawDatabase raw(home_.paths().ledgerPath());
  // Makes each insert of an attempt fail, as a full disk would. The attempt is written before
  // sending, so the answer must not leave.
  raw.exec("CREATE TRIGGER no_attempts BEFORE INSERT ON interaction_attempts BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  answerA("conv-1");
  until([&] { return store_->notice().get() == std::optional<std::string>("无法保存本机交互状态；本次没有向 Codex 发送答案"); });
  EXPECT_EQ(audit("conv-1", "r1")->requestState, "available") << "rolled back";
  EXPECT_EQ(card("conv-1")->delivery, DeliveryState::Idle) << "the card can be answered again";
  EXPECT_TRUE(desktop_->framesOf("thread-follower-submit-user-input").empty());

  raw.exec("DROP TRIGGER no_attempts");
  answerA("conv-1");
  // The second trigger may come only after these two waits: it blocks updates of requests, and
  // recording the submission is one.
  until([&] { return audit("conv-1", "r1")->requestState == "submitted"; });
  until([&] { return desktop_->framesOf("thread-follower-submit-user-input").size() == 1; });
  raw.exec("CREATE TRIGGER no_confirmation BEFORE UPDATE ON interaction_requests BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  desktop_->broadcast(snapshot("conv-1", 2, {}, {"r1"}));
  // The card follows the desktop even if the ledger cannot store the confirmation; that failure
  // becomes the backend notice, and the ledger stays at "submitted".
  until([&] { return card("conv-1")->delivery == DeliveryState::Confirmed; });
  ASSERT_TRUE(store_->backendNotice().get());
  EXPECT_TRUE(store_->backendNotice().get()->starts_with("无法保存 Codex 提问确认状态：")) << *store_->backendNotice().get();
  EXPECT_EQ(audit("conv-1", "r1")->requestState, "submitted");
}

// An answer still on its way when the bridge goes: the submit, queued
// behind busy workers, runs after it and holds the connector last, whose
// end stops it once more and reports so. That report reaches nothing of
// the bridge (under ASan a read of it fails the test).
TEST_F(CodexDesktopBridgeTest, AnAnswerStillOnItsWayWhenTheBridgeGoesEndsQuietly) {
  switchOnAndFollow({"conv-1"});
  ask("conv-1", 1, {"r1"});
  // Holds both workers until count_down(), so the submit has to wait in the queue behind them.
  std::latch busy(1);
  auto first = workers_.submit([&] { busy.wait(); });
  auto second = workers_.submit([&] { busy.wait(); });
  answerA("conv-1");
  // The ledger says "submitted" although nothing has been sent yet: the attempt is recorded first.
  until([&] { return audit("conv-1", "r1")->requestState == "submitted"; });
  pump();  // the submit is queued

  bridge_.reset();
  busy.count_down();
  first.wait();
  second.wait();
  // Both workers free again: the submit has ended.
  std::latch bothFree(2);
  // Each of the two tasks waits for the other, so they can finish only when both workers are free
  // at the same time, and the submit queued earlier has then ended.
  auto one = workers_.submit([&] { bothFree.arrive_and_wait(); });
  auto other = workers_.submit([&] { bothFree.arrive_and_wait(); });
  one.wait();
  other.wait();
  // Runs whatever the late submit posted to the main thread, since a use of the destroyed bridge
  // would show up here.
  pump();
  EXPECT_TRUE(desktop_->framesOf("thread-follower-submit-user-input").empty());
}

TEST_F(CodexDesktopBridgeTest, AFailedSubmitIsUnconfirmedWithTheDesktopsReason) {
  // Owned again, but now without accepting input, so the desktop refuses the answer before the
  // submit frame.
  desktop_->own("conv-1", /*acceptsInput=*/false);
  switchOnAndFollow({"conv-2"});
  // Started separately, because switchOnAndFollow() would wait for a follow of conv-1 that does
  // not come.
  startWorking("conv-1");
  // The desktop asks in a conversation the bridge cannot follow: its
  // question event still arrives.
  desktop_->broadcast({{"type", "broadcast"},
                       {"method", "codex/event/request_user_input"},
                       {"params",
                        {{"thread_id", "conv-1"},
                         {"call_id", "r1"},
                         {"questions", json::array({{{"id", "q1"}, {"question", "用哪个方案？"}, {"options", {"A", "B"}}}})}}}});
  until([&] { return card("conv-1") && !card("conv-1")->questions.empty(); });
  answerA("conv-1");
  // The ledger had recorded the attempt before sending, so the failure turns it into "unconfirmed"
  // and does not make the question available again.
  until([&] { return audit("conv-1", "r1")->requestState == "unconfirmed"; });
  until([&] { return store_->notice().get().has_value() && store_->notice().get()->starts_with("Codex 回传失败"); });
  EXPECT_EQ(*store_->notice().get(), "Codex 回传失败：当前 Codex 会话不支持岛内回答；请回原工具确认");
  EXPECT_EQ(audit("conv-1", "r1"), (InteractionAuditRecord{kR1Key, "unconfirmed", "unconfirmed_answer", "unconfirmed",
                                                 "codex_ipc_submit_failed"}));
  // The card says so, and no longer offers the question past answering.
  EXPECT_EQ(card("conv-1")->delivery, DeliveryState::Unconfirmed);
  EXPECT_EQ(bridge_->pendingQuestionCount(), 0u);
  EXPECT_TRUE(desktop_->framesOf("thread-follower-submit-user-input").empty()) << "the owner refused before it";
}

TEST_F(CodexDesktopBridgeTest, SwitchingOffEndsPendingQuestionsAndQuicklyOnAgainLeavesOneConnection) {
  switchOnAndFollow({"conv-1", "conv-2"});
  ask("conv-1", 1, {"r1"});
  ask("conv-2", 1, {"r2"});
  EXPECT_EQ(bridge_->pendingQuestionCount(), 2u);

  const auto began = std::chrono::steady_clock::now();
  // Off, on and off again without a pump between them, so the later calls meet a connector that is
  // still stopping.
  store_->interactions().setCodexDesktopIPCEnabled(false);
  store_->interactions().setCodexDesktopIPCEnabled(true);
  store_->interactions().setCodexDesktopIPCEnabled(false);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500))
      << "the main thread does not wait for the connector";
  EXPECT_EQ(store_->interactions().codexDesktopIPCStatus().get(), "已断开");
  // The cards expire within the call itself, without a pump; the ledger follows on its executor,
  // hence the wait below.
  EXPECT_EQ(card("conv-1")->delivery, DeliveryState::Expired);
  until([&] { return audit("conv-1", "r1")->requestState == "expired" && audit("conv-2", "r2")->requestState == "expired"; });
  EXPECT_EQ(audit("conv-2", "r2")->requestState, "expired");
  // Every connection that was opened in the quick changes must be closed again, including one that
  // began just before the last switch.
  until([&] { return desktop_->closedCount() == desktop_->connectionCount(); });
  pump();
  EXPECT_EQ(store_->interactions().codexDesktopIPCStatus().get(), "已断开") << "late reports of the old run are dropped";

  store_->interactions().setCodexDesktopIPCEnabled(true);
  until([&] { return store_->interactions().codexDesktopIPCStatus().get() == "已连接 Codex Desktop IPC"; });
  until([&] { return desktop_->connectionCount() - desktop_->closedCount() == 1; });
  // The same questions again: already in the ledger, so not shown again.
  until([&] { return bridge_->connector().followedConversationIDs().contains("conv-1"); });
  desktop_->broadcast(snapshot("conv-1", 2, {"r1"}));
  until([&] { return bridge_->connector().activeRequestCount() == 1; });
  // There is no event to wait for when nothing should happen, so a few rounds give a wrongly shown
  // question time to pass through the ledger and the main thread.
  for (int round = 0; round < 3; ++round) pump();
  EXPECT_EQ(bridge_->pendingQuestionCount(), 0u);
  EXPECT_EQ(card("conv-1")->delivery, DeliveryState::Expired);
}

TEST_F(CodexDesktopBridgeTest, AQuestionDeliveredWhileTheSettingIsOffIsNotRecorded) {
  switchOnAndFollow({"conv-1"});
  // The setting goes off while the connector still runs (as between the
  // switch and its stop): what it delivers then is dropped.
  host_.onCodexDesktopIPCEnabledChanged = nullptr;
  // With the callback removed, the setting changes but sync() is not called, so the connector
  // keeps running.
  store_->interactions().setCodexDesktopIPCEnabled(false);
  desktop_->broadcast(snapshot("conv-1", 1, {"r1"}));
  // The connector has received the question, so the empty ledger below is the bridge's doing and
  // not a lost frame.
  until([&] { return bridge_->connector().activeRequestCount() == 1; });
  for (int round = 0; round < 3; ++round) pump();
  EXPECT_EQ(audit("conv-1", "r1"), std::nullopt);
  EXPECT_EQ(bridge_->pendingQuestionCount(), 0u);
}

}  // namespace
}  // namespace velmoran::desktop_bridge
