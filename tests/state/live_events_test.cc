/*
 * Feeds agent events into a live AppState and checks what they do to the recorded interactions,
 * the tool name maps, the selected card and the notices. An approval request creates an
 * interaction under the session's key; the user's decision moves it to Submitted, and later events
 * or a timeout settle it as Confirmed, Unconfirmed or Expired, or remove it. LiveRun bundles a
 * store with helpers for these steps. Scheduled work waits until a test calls runPending or
 * advance, so those calls have to come before the checks that depend on it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "state/app_state.h"
#include "state_test_support.h"

namespace velmoran::state {
namespace {

using namespace testing;
using ledger::AgentSession;
using E = ledger::AgentEventType;
using S = ledger::AgentSessionState;
using Payload = std::map<std::string, std::string>;

// One store following the events of codex:a (waiting for an approval,
// the selected card) and codex:b (working).
class LiveRun {
 public:
  // Restoring sessions is what makes the store live; a store that restored none ignores events, as
  // EventsOutsideLiveModeAreIgnored shows. The body may use members declared further down since
  // they are all built before it runs.
  explicit LiveRun(velmoran::testing::ManualScheduler& scheduler) : scheduler_(scheduler) {
    resolver.install(store);
    store.live().restore({waiting, sessionFor("codex", "b", S::Working)});
  }

  // Takes the bare session ID, such as "a", whereas the store's maps are keyed by "codex:a".
  void event(E type, Payload payload = {}, const std::string& sessionID = "a") {
    store.live().observeEvent(eventFor("codex", sessionID, type, std::move(payload)));
  }
  void requestApproval(const std::string& requestID = "r1", const std::string& tool = "Bash") {
    event(E::ApprovalRequested, {{"request_id", requestID}, {"tool_name", tool}});
  }
  // The user's decision, handed on by the application.
  void decide(const std::string& option) {
    // The option is chosen by its displayed text and has to be selected before submit. Running the
    // scheduler afterwards lets pending work finish, so that callers see the resulting delivery
    // state and notice.
    store.interactions().selectOption(option, waiting);
    store.interactions().submit(waiting);
    scheduler_.runPending();
  }
  std::optional<CardInteraction> recorded(const std::string& key = "codex:a") const {
    const auto& interactions = store.interactions().live().get();
    const auto it = interactions.find(key);
    return it == interactions.end() ? std::nullopt : std::optional(it->second);
  }
  // Keeps a removed interaction (nullopt) apart from one that exists but is unanswered (Idle).
  std::optional<DeliveryState> delivery() const {
    const auto interaction = recorded();
    return interaction ? std::optional(interaction->delivery) : std::nullopt;
  }

  velmoran::testing::ManualScheduler& scheduler_;  // first: the store below uses it
  MemoryUserDefaults defaults;
  AppState store{scheduler_, defaults};
  RecordingResolver resolver;
  AgentSession waiting = sessionFor("codex", "a", S::WaitingApproval);
};

// Holds the scheduler as a base class, since a member of the fixture itself would be constructed
// only after the LiveRun base that needs it.
struct SchedulerHolder {
  velmoran::testing::ManualScheduler scheduler;
};

// The scheduler base comes first so it exists before the run's store.
class LiveEventsTest : public ::testing::Test, public SchedulerHolder, public LiveRun {
 protected:
  LiveEventsTest() : LiveRun(scheduler) {}
};

TEST_F(LiveEventsTest, AnApprovalRequestBecomesTheCardsAnswerableApproval) {
  requestApproval();
  const auto approval = recorded();
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->kind, InteractionKind::Approval);
  EXPECT_EQ(approval->title, "一次性审批请求");
  EXPECT_EQ(approval->prompt, "Codex 正在等待工具批准。工具输入不会保存在Velmoran中。");
  EXPECT_EQ(approval->options, (std::vector<std::string>{"允许一次", "拒绝一次"}));
  EXPECT_EQ(approval->requestID, "r1");
  EXPECT_EQ(store.live().approvalToolNames().get().at("codex:a"), "Bash");
  EXPECT_EQ(store.task().get().interaction, approval);
  EXPECT_TRUE(store.interactions().canSubmitShown());

  event(E::QuestionRequested, {}, "b");  // no request id: not answerable from the island
  const auto question = recorded("codex:b");
  ASSERT_TRUE(question);
  EXPECT_EQ(question->title, "等待原工具输入");
  EXPECT_EQ(question->prompt, "原工具正在等待你的回答。");
  EXPECT_TRUE(question->options.empty());
  EXPECT_FALSE(question->requestID);
}

// A plain TEST because each row needs its own LiveRun. On a next prompt, a cancellation or the
// session's end, an unanswered request disappears, while a submitted answer stays as Unconfirmed,
// since nothing showed whether it took effect. Only an allowed approval followed by an event of
// the tool it names becomes Confirmed, and neither a next prompt nor a timeout undoes that.
TEST(LiveEventsTransitionsTest, DeliveryTransitions) {
  velmoran::testing::ManualScheduler scheduler;
  const std::string confirmedNotice = "Codex 已开始执行获准的一次性工具请求";
  const std::string timeoutNotice = "等待审批结果超时；请回原工具确认请求状态";
  struct Case {
    const char* name;
    std::function<void(LiveRun&)> before;  // brings the approval r1 into the starting state
    std::function<void(LiveRun&)> step;
    std::optional<DeliveryState> want;  // none: the entry is gone
    // The store keeps its last notice, so a row may expect text from an earlier step: a new
    // approval after a confirmed one is Idle but still shows confirmedNotice.
    std::optional<std::string> notice;
  };
  const auto idle = [&](LiveRun& r) { r.requestApproval(); };
  const auto allowed = [&](LiveRun& r) { r.requestApproval(); r.decide("允许一次"); };
  const auto denied = [&](LiveRun& r) { r.requestApproval(); r.decide("拒绝一次"); };
  const auto confirmed = [&](LiveRun& r) { allowed(r); r.event(E::ToolStarted, {{"tool_name", "Bash"}}); };
  // Serves both as a step and as part of a starting state. On an idle r1 it gives Expired, on a
  // submitted one Unconfirmed, because then an answer was already on its way.
  const auto timeout = [&](LiveRun& r) { r.store.live().markApprovalUnconfirmed("codex:a", "r1"); };
  // Example: with r1 allowed for Bash, a finished Read leaves it Submitted because the tool names
  // differ, and a start without a name proves nothing either. After a denial even a Bash start
  // isn't a confirmation. A plan request removes the interaction even when it is submitted,
  // leaving only the notice.
  const Case cases[] = {
      {"idle, next prompt", idle, [&](LiveRun& r) { r.event(E::UserPrompt); }, std::nullopt, std::nullopt},
      {"idle, cancelled", idle, [&](LiveRun& r) { r.event(E::InteractionCancelled); }, std::nullopt, std::nullopt},
      {"idle, session ended", idle, [&](LiveRun& r) { r.event(E::SessionEnded); }, std::nullopt, std::nullopt},
      {"submitted, next prompt", allowed, [&](LiveRun& r) { r.event(E::UserPrompt); }, DeliveryState::Unconfirmed, "handed on"},
      {"submitted, cancelled", allowed, [&](LiveRun& r) { r.event(E::InteractionCancelled); }, DeliveryState::Unconfirmed, "handed on"},
      {"submitted, session ended", allowed, [&](LiveRun& r) { r.event(E::SessionEnded); }, DeliveryState::Unconfirmed, "handed on"},
      {"idle, wait timed out", idle, timeout, DeliveryState::Expired, timeoutNotice},
      {"submitted, wait timed out", allowed, timeout, DeliveryState::Unconfirmed, timeoutNotice},
      {"allowed, its tool starts", allowed, [&](LiveRun& r) { r.event(E::ToolStarted, {{"tool_name", "Bash"}}); },
       DeliveryState::Confirmed, confirmedNotice},
      {"allowed, its tool finishes", allowed, [&](LiveRun& r) { r.event(E::ToolFinished, {{"tool_name", "Bash"}}); },
       DeliveryState::Confirmed, confirmedNotice},
      {"allowed, its tool fails", allowed, [&](LiveRun& r) { r.event(E::ToolFailed, {{"tool_name", "Bash"}}); },
       DeliveryState::Confirmed, confirmedNotice},
      {"allowed, another tool", allowed, [&](LiveRun& r) { r.event(E::ToolFinished, {{"tool_name", "Read"}}); },
       DeliveryState::Submitted, "handed on"},
      {"allowed, a tool without a name", allowed, [&](LiveRun& r) { r.event(E::ToolStarted); }, DeliveryState::Submitted, "handed on"},
      {"denied, the tool starts anyway", denied, [&](LiveRun& r) { r.event(E::ToolStarted, {{"tool_name", "Bash"}}); },
       DeliveryState::Submitted, "handed on"},
      {"confirmed, next prompt", confirmed, [&](LiveRun& r) { r.event(E::UserPrompt); }, DeliveryState::Confirmed, confirmedNotice},
      {"confirmed, wait timed out", confirmed, timeout, DeliveryState::Confirmed, confirmedNotice},
      {"confirmed, a new approval", confirmed, [&](LiveRun& r) { r.requestApproval("r2"); }, DeliveryState::Idle, confirmedNotice},
      {"expired, next prompt", [&](LiveRun& r) { idle(r); timeout(r); }, [&](LiveRun& r) { r.event(E::UserPrompt); }, DeliveryState::Expired,
       timeoutNotice},
      {"submitted, plan requested", allowed, [&](LiveRun& r) { r.event(E::PlanRequested); }, std::nullopt, "handed on"},
      {"idle, question requested", idle, [&](LiveRun& r) { r.event(E::QuestionRequested, {{"request_id", "q"}}); },
       DeliveryState::Idle, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRun run(scheduler);
    c.before(run);
    c.step(run);
    EXPECT_EQ(run.delivery(), c.want);
    EXPECT_EQ(run.store.notice().get(), c.notice);
    // The card shows what the map holds for the selected session.
    if (c.want) {
      EXPECT_EQ(run.store.task().get().interaction->delivery, *c.want);
    }
  }
}

// The choice made for r1 must not carry over to r2, or the user could submit an answer they never
// gave for the Edit request.
TEST_F(LiveEventsTest, ANewApprovalReplacesAFinishedOneWithAFreshChoice) {
  requestApproval();
  decide("允许一次");
  event(E::ToolStarted, {{"tool_name", "Bash"}});
  requestApproval("r2", "Edit");
  EXPECT_EQ(recorded()->delivery, DeliveryState::Idle);
  EXPECT_EQ(recorded()->requestID, "r2");
  EXPECT_FALSE(recorded()->selectedOption);
  EXPECT_EQ(store.live().approvalToolNames().get().at("codex:a"), "Edit");
}

TEST_F(LiveEventsTest, RunningToolsFollowToolEventsAndShowOnTheCard) {
  event(E::ToolStarted, {{"tool_name", "Bash"}});
  EXPECT_EQ(store.live().activeToolNames().get().at("codex:a"), "Bash");
  ASSERT_EQ(store.task().get().toolActivities.size(), 1u);
  EXPECT_EQ(store.task().get().toolActivities[0].name, "Bash");
  event(E::ToolStarted);  // a start without a name: nothing known to be running
  EXPECT_FALSE(store.live().activeToolNames().get().contains("codex:a"));
  event(E::ToolStarted, {{"tool_name", "Read"}});
  // The failed tool is Other while Read is running: the failure clears the running tool although
  // the names differ.
  event(E::ToolFailed, {{"tool_name", "Other"}});
  EXPECT_FALSE(store.live().activeToolNames().get().contains("codex:a"));
  EXPECT_TRUE(store.task().get().toolActivities.empty());
  // An approval request without a tool name forgets the one before.
  requestApproval();
  event(E::ApprovalRequested, {{"request_id", "r2"}});
  EXPECT_FALSE(store.live().approvalToolNames().get().contains("codex:a"));
}

TEST_F(LiveEventsTest, SessionEndClearsTheRunningToolTheApprovalToolAndTheDesktopQuestion) {
  auto asking = sessionFor("codex", "q", S::WaitingQuestion);
  store.live().restore({waiting, asking});
  // Order matters: the question comes last so that it is the recorded interaction, with the same
  // ID d1 that the desktop question below carries.
  event(E::ToolStarted, {{"tool_name", "Bash"}}, "q");
  event(E::ApprovalRequested, {{"request_id", "r1"}, {"tool_name", "Bash"}}, "q");
  event(E::QuestionRequested, {{"request_id", "d1"}}, "q");
  store.interactions().receiveCodexDesktopQuestion({"q", "d1", {{"x", "h", "?", {"A"}, false, false, false}}});
  // Without this check, the later absence of the entry could just mean the question was never
  // accepted.
  ASSERT_TRUE(store.interactions().codexQuestionRequests().get().contains("codex:q"));
  event(E::SessionEnded, {}, "q");
  EXPECT_FALSE(store.live().activeToolNames().get().contains("codex:q"));
  EXPECT_FALSE(store.live().approvalToolNames().get().contains("codex:q"));
  EXPECT_FALSE(store.interactions().codexQuestionRequests().get().contains("codex:q"));
  EXPECT_FALSE(recorded("codex:q"));  // it was never answered
}

// A timeout counts only if the full session key, the request ID and the approval kind all match.
// q1 is really pending for codex:b, so the last row is turned away by its kind alone.
TEST_F(LiveEventsTest, ATimeoutThatDoesNotFitChangesNothing) {
  requestApproval();
  event(E::QuestionRequested, {{"request_id", "q1"}}, "b");
  struct Case {
    const char* name;
    std::string sessionID;
    std::string requestID;
  };
  const Case cases[] = {
      {"unknown session", "codex:nobody", "r1"},
      {"bare session identifier", "a", "r1"},
      {"another request", "codex:a", "r2"},
      {"a question", "codex:b", "q1"},
  };
  // Created after the requests above, so it counts only notifications caused by the timeouts; zero
  // means the map wasn't even republished unchanged.
  NotifyCounter interactions(store.interactions().live());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.live().markApprovalUnconfirmed(c.sessionID, c.requestID);
  }
  EXPECT_EQ(interactions.count, 0);
  EXPECT_FALSE(store.notice().get());
  EXPECT_EQ(store.live().approvalToolNames().get().at("codex:a"), "Bash");
}

TEST_F(LiveEventsTest, ATimeoutIsRecordedInTheLedgerAndAFailedRecordIsReported) {
  FakeStateLedger ledger(scheduler);
  store.attachPersistence(ledger);
  scheduler.runPending();
  requestApproval();
  store.live().markApprovalUnconfirmed("codex:a", "r1");
  scheduler.runPending();
  EXPECT_EQ(ledger.unconfirmed, (std::vector<std::pair<std::string, std::string>>{{"r1", "approval_wait_timeout"}}));
  EXPECT_FALSE(store.backendNotice().get());

  // From here on ledger writes fail. The timeout still expires r2 in memory, and once the
  // scheduler runs, the save failure takes the place of the timeout notice.
  ledger.writeError = ledger::StoreError::invalidInteractionRecord();
  requestApproval("r2");
  store.live().markApprovalUnconfirmed("codex:a", "r2");
  scheduler.runPending();
  EXPECT_EQ(store.backendNotice().get(), "无法保存审批未确认状态");
  EXPECT_EQ(store.notice().get(), "无法保存审批未确认状态");
  EXPECT_EQ(recorded()->delivery, DeliveryState::Expired);  // the outcome in memory stands
}

// The demo store shares the scheduler and defaults with the fixture's store but never restored
// sessions, so it isn't live. In a live store the same two events would fill both maps.
TEST_F(LiveEventsTest, EventsOutsideLiveModeAreIgnored) {
  AppState demo{scheduler, defaults};
  ASSERT_FALSE(demo.live().isLiveMode().get());
  const auto card = demo.task().get();
  demo.live().observeEvent(eventFor("codex", "a", E::ApprovalRequested, {{"request_id", "r1"}, {"tool_name", "Bash"}}));
  demo.live().observeEvent(eventFor("codex", "a", E::ToolStarted, {{"tool_name", "Bash"}}));
  EXPECT_TRUE(demo.interactions().live().get().empty());
  EXPECT_TRUE(demo.live().activeToolNames().get().empty());
  EXPECT_EQ(demo.task().get(), card);
}

// Live mode and a selection are separate: hiding both sessions leaves the store live with nothing
// selected, and events still have to reach the maps.
TEST_F(LiveEventsTest, WithoutASelectedCardEventsOnlyUpdateTheMaps) {
  store.live().setHidden("codex:a", true);
  store.live().setHidden("codex:b", true);
  ASSERT_TRUE(store.live().isLiveMode().get());
  ASSERT_FALSE(store.live().selectedID().get());
  NotifyCounter card(store.task());
  requestApproval();
  event(E::ToolStarted, {{"tool_name", "Read"}}, "b");
  EXPECT_TRUE(recorded());
  EXPECT_EQ(store.live().activeToolNames().get().at("codex:b"), "Read");
  EXPECT_EQ(card.count, 0);
}

// codex:i is in the restored list but flagged as ignored, codex:unknown is not in it at all;
// neither may take the selection from codex:a or raise a notice.
TEST_F(LiveEventsTest, EventsOfIgnoredOrUnknownSessionsLeaveTheShownCardAlone) {
  auto ignored = sessionFor("codex", "i", S::WaitingApproval);
  ignored.isIgnored = true;
  store.live().restore({waiting, ignored});
  const auto card = store.task().get();
  for (const char* sessionID : {"i", "unknown"}) {
    SCOPED_TRACE(sessionID);
    event(E::ApprovalRequested, {{"request_id", "x"}, {"tool_name", "Bash"}}, sessionID);
    event(E::ToolStarted, {{"tool_name", "Bash"}}, sessionID);
    // Kept under the session's key, so the card is right should the session be shown.
    EXPECT_EQ(recorded(std::string("codex:") + sessionID)->requestID, "x");
  }
  EXPECT_EQ(store.task().get(), card);
  EXPECT_EQ(store.live().selectedID().get(), "codex:a");
  EXPECT_FALSE(store.notice().get());
}

TEST_F(LiveEventsTest, AnswersAwaitingConfirmationKeepTheirCardsThroughARetentionPass) {
  // Two finished sessions that ended at the same moment; one still has an
  // allowed approval on its way to the agent.
  store.live().setCompletedRetentionMinutes(1);
  requestApproval();
  decide("允许一次");
  ASSERT_EQ(recorded()->delivery, DeliveryState::Submitted);
  auto pending = waiting;
  pending.state = S::Completed;
  pending.revision = 2;
  // Both sessions are now Completed, so it is the Submitted answer that keeps codex:a in the list
  // when the retention pass hides codex:b.
  store.live().restore({pending, sessionFor("codex", "b", S::Completed)});
  scheduler.advance(61);
  const auto roots = store.live().rootSessions();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].id(), "codex:a");
  EXPECT_TRUE(store.live().autoHiddenIDs().get().contains("codex:b"));
  EXPECT_TRUE(store.isTaskVisible().get());

  // Once the agent moved on without confirming, the card may go.
  event(E::SessionEnded);
  // The session's end turned Submitted into Unconfirmed. That no longer holds the card, so the
  // next retention pass empties the list.
  ASSERT_EQ(recorded()->delivery, DeliveryState::Unconfirmed);
  scheduler.advance(61);
  EXPECT_TRUE(store.live().rootSessions().empty());
}

}  // namespace
}  // namespace velmoran::state
