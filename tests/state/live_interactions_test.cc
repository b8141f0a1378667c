/*
 * Checks how questions reported by Codex Desktop become interactions that a task card can show and
 * submit. The fixture restores one waiting and one working session; tests then feed in requests
 * with receiveCodexDesktopQuestion and settle them by confirming, expiring or switching the bridge
 * off. Two records are compared: liveCodexQuestionRequests holds the requests still open, while
 * liveInteractions keeps what the card shows, even after a request has expired. Both are keyed by
 * the full id, such as codex:q, although a request names its session by the bare id q. The last
 * three tests judge availability and answers without receiving a request.
 */
#include <gtest/gtest.h>

#include "state/app_state.h"
#include "state_test_support.h"

namespace velmoran::state {
namespace {

using namespace testing;
using state::CodexDesktopQuestion;
using state::CodexDesktopQuestionRequest;
using ledger::AgentSession;
using S = ledger::AgentSessionState;

// Questions made here differ only in their id and in the secret flag, so different outcomes
// between tests cannot come from the texts or the options.
CodexDesktopQuestion question(std::string id, bool secret = false) {
  return {std::move(id), "Header", "Which one?", {"first", "second"}, false, true, secret};
}

// Members are built in declaration order, so scheduler and defaults exist before store, which is
// constructed from them, and they outlive it. The constructor body runs after all members are
// built, which is why it can already use waiting, although that is declared last.
class LiveInteractionsTest : public ::testing::Test {
 protected:
  LiveInteractionsTest() {
    // The waiting session must come first: the first shown root gets selected, so store.task() is
    // the card of q that several tests read.
    store.live().restore({waiting, sessionFor("codex", "w", S::Working)});
  }

  // at() throws if nothing was recorded for q, so a missing interaction fails the test instead of
  // reading as a default one.
  const CardInteraction& recorded() const { return store.liveInteractions().get().at("codex:q"); }

  velmoran::testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  AppState store{scheduler, defaults};
  AgentSession waiting = sessionFor("codex", "q", S::WaitingQuestion);
};

TEST_F(LiveInteractionsTest, DesktopQuestionsPastTheBoundAreLeftToCodexWithANotice) {
  std::vector<AgentSession> sessions{sessionFor("codex", "w", S::Working)};
  // One more than the bound: with the 200 named in the notice, q0 to q199 are taken and q200 is
  // refused.
  const std::size_t count = AppState::kMaxOpenCodexQuestions + 1;
  for (std::size_t i = 0; i < count; ++i) {
    sessions.push_back(sessionFor("codex", "q" + std::to_string(i), S::WaitingQuestion));
  }
  store.live().restore(sessions);
  for (std::size_t i = 0; i < count; ++i) {
    store.receiveCodexDesktopQuestion({"q" + std::to_string(i), "req-" + std::to_string(i), {question("a")}});
  }
  const auto& requests = store.liveCodexQuestionRequests().get();
  EXPECT_EQ(requests.size(), AppState::kMaxOpenCodexQuestions);
  const std::string last = "codex:q" + std::to_string(count - 1);
  EXPECT_FALSE(requests.contains(last));
  EXPECT_FALSE(store.liveInteractions().get().contains(last));
  // The refusal must reach the user, because the refused question appears neither among the
  // requests nor among the interactions.
  EXPECT_EQ(store.notice().get(), "Codex Desktop 待回答的问题超过 200 个，新的问题请在 Codex 中回答");
  // An open question's repeated report is no new question.
  store.clearNotice();
  // The list is still full here, so a repeat counted as a new question would bring the notice
  // back. The notice had to be cleared first for this to show.
  store.receiveCodexDesktopQuestion({"q0", "req-0", {question("a")}});
  EXPECT_FALSE(store.notice().get());
  // Once one is answered in Codex, the next is taken again.
  store.expireCodexDesktopQuestion("q0", "req-0");
  store.receiveCodexDesktopQuestion({"q" + std::to_string(count - 1), "req-last", {question("a")}});
  EXPECT_TRUE(store.liveCodexQuestionRequests().get().contains(last));
}

TEST_F(LiveInteractionsTest, ADesktopQuestionBecomesTheCardsAnswerableInteraction) {
  store.receiveCodexDesktopQuestion({"q", "req-1", {question("a"), question("b")}});
  // Stops the test before the next line dereferences an empty optional.
  ASSERT_TRUE(store.task().get().interaction);
  const auto& shown = *store.task().get().interaction;
  EXPECT_EQ(shown.title, "Codex 向你提问");
  EXPECT_EQ(shown.prompt, "回答以下问题后提交给 Codex Desktop。");
  EXPECT_EQ(shown.requestID, "req-1");
  ASSERT_EQ(shown.questions.size(), 2u);
  EXPECT_TRUE(store.canSubmitInteraction(waiting, InteractionKind::Question));
  EXPECT_TRUE(store.canSubmitIslandInteraction());
  // An empty message goes together with a card that can be submitted: there is nothing to explain
  // to the user.
  EXPECT_FALSE(store.interactionAvailabilityMessage(shown, waiting));
}

TEST_F(LiveInteractionsTest, RequestsThatDoNotFitAreIgnored) {
  // A request needs a known session that is waiting for a question. The first names no session in
  // the list, the second one that is still working, and neither leaves a trace in either record.
  store.receiveCodexDesktopQuestion({"unknown", "req-1", {question("a")}});
  store.receiveCodexDesktopQuestion({"w", "req-1", {question("a")}});  // working, not waiting
  EXPECT_TRUE(store.liveCodexQuestionRequests().get().empty());
  EXPECT_TRUE(store.liveInteractions().get().empty());
}

TEST_F(LiveInteractionsTest, ARepeatedReportKeepsTheSelectionsAndAnotherRequestDoesNotReplaceIt) {
  store.receiveCodexDesktopQuestion({"q", "req-1", {question("a")}});
  // Attached after the first report, so the counter sees only what the repeat causes.
  NotifyCounter interactions(store.liveInteractions());
  store.receiveCodexDesktopQuestion({"q", "req-1", {question("a")}});
  EXPECT_EQ(interactions.count, 0);  // a repeat writes nothing, so choices made meanwhile stay
  // Same session, other request id: the open req-1 keeps its place, and req-2 is dropped rather
  // than queued over it.
  store.receiveCodexDesktopQuestion({"q", "req-2", {question("z")}});
  EXPECT_EQ(recorded().requestID, "req-1");
}

TEST_F(LiveInteractionsTest, ASecretQuestionMustBeAnsweredInCodex) {
  // One secret question blocks the whole request, although question a alone could be answered
  // here. The recorded prompt already gives the reason, so the availability message stays empty.
  store.receiveCodexDesktopQuestion({"q", "req-1", {question("a"), question("s", true)}});
  EXPECT_EQ(recorded().prompt, "含保密输入，请在 Codex 中回答");
  EXPECT_FALSE(store.canSubmitInteraction(waiting, InteractionKind::Question));
  EXPECT_FALSE(store.interactionAvailabilityMessage(recorded(), waiting));
  EXPECT_FALSE(store.hasValidCurrentInteractionResponse(recorded()));
}

TEST_F(LiveInteractionsTest, ConfirmationAndExpiry) {
  store.receiveCodexDesktopQuestion({"q", "req-1", {question("a")}});
  // Confirming works only with the request id that is open. A late confirmation for another
  // request must not mark this one as delivered.
  store.confirmCodexDesktopQuestion("q", "other");
  EXPECT_EQ(recorded().delivery, DeliveryState::Idle);
  store.expireCodexDesktopQuestion("q", "req-1");
  EXPECT_EQ(recorded().delivery, DeliveryState::Expired);
  EXPECT_EQ(store.task().get().interaction->delivery, DeliveryState::Expired);
  // Expiry drops the request but keeps the interaction, so the card can still show how it ended.
  EXPECT_TRUE(store.liveCodexQuestionRequests().get().empty());
}

TEST_F(LiveInteractionsTest, AConfirmedAnswerStaysVisibleAfterTheSessionFinished) {
  store.receiveCodexDesktopQuestion({"q", "req-1", {question("a")}});
  store.confirmCodexDesktopQuestion("q", "req-1");
  auto finished = waiting;
  // Only this copy is finished; the store still holds the waiting session. card() takes the state
  // from its argument and finds the recorded interaction by the session id.
  finished.state = S::Completed;
  EXPECT_EQ(store.live().card(finished).interaction->delivery, DeliveryState::Confirmed);
  // An answer that stayed open is not shown on a finished card.
  auto other = sessionFor("codex", "o", S::Completed);
  EXPECT_FALSE(store.live().card(other).interaction);
}

TEST_F(LiveInteractionsTest, SwitchingTheBridgeOffExpiresOpenQuestionsAndForgetsRequests) {
  store.receiveCodexDesktopQuestion({"q", "req-1", {question("a")}});
  // Unlike expireCodexDesktopQuestion, this takes no session or request id: it ends whatever is
  // open.
  store.disableCodexDesktopQuestions();
  EXPECT_EQ(recorded().delivery, DeliveryState::Expired);
  EXPECT_EQ(store.task().get().interaction->delivery, DeliveryState::Expired);
  EXPECT_TRUE(store.liveCodexQuestionRequests().get().empty());
}

TEST_F(LiveInteractionsTest, AvailabilityMessages) {
  struct Case {
    const char* name;
    AgentSession session;
    CardInteraction interaction;
    std::optional<std::string> message;
  };
  CardInteraction approval;
  approval.kind = InteractionKind::Approval;
  CardInteraction plan;
  plan.kind = InteractionKind::Plan;
  CardInteraction questionCard;
  questionCard.kind = InteractionKind::Question;
  // Copied from approval, so it lacks a request id too. Being submitted already takes precedence,
  // and the message about the missing request is not given.
  CardInteraction delivered = approval;
  delivered.delivery = DeliveryState::Submitted;
  const Case cases[] = {
      {"WorkBuddy approval", sessionFor("workbuddy", "x", S::WaitingApproval), approval, "此工具或请求类型仅支持在原工具处理。"},
      {"Codex approval without request id", sessionFor("codex", "x", S::WaitingApproval), approval, "岛内没有可提交的实时请求，请在原工具查看。"},
      {"plan", sessionFor("codex", "x", S::WaitingPlan), plan, "此工具或请求类型仅支持在原工具处理。"},
      {"question while the bridge is off", sessionFor("codex", "x", S::WaitingQuestion), questionCard,
       "Codex Desktop 岛内答题未启用，请在 Codex 中回答。"},
      {"already submitted", sessionFor("codex", "x", S::WaitingApproval), delivered, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new AppState starts in demo mode without sessions; restoring the waiting session makes it
    // live, and nothing carries over from the case before.
    AppState fresh{scheduler, defaults};
    fresh.live().restore({c.session});
    EXPECT_EQ(fresh.interactionAvailabilityMessage(c.interaction, c.session), c.message);
  }
}

TEST_F(LiveInteractionsTest, DemoCardsCanAlwaysBeAnswered) {
  // Nothing is restored, so this store stays in demo mode, where no session is needed. A kind is
  // still required: without one there is nothing to submit.
  AppState demo{scheduler, defaults};
  for (auto kind : {InteractionKind::Question, InteractionKind::Approval, InteractionKind::Plan}) {
    EXPECT_TRUE(demo.canSubmitInteraction(std::nullopt, kind));
  }
  EXPECT_FALSE(demo.canSubmitInteraction(std::nullopt, std::nullopt));
}

TEST_F(LiveInteractionsTest, CompleteAnswers) {
  const auto make = [](std::vector<InteractionQuestion> questions) {
    CardInteraction interaction;
    interaction.kind = InteractionKind::Question;
    interaction.questions = std::move(questions);
    return interaction;
  };
  const auto q = [](bool multi, bool other, std::vector<std::string> chosen, std::string typed) {
    return InteractionQuestion{"id", "h", "q?", {"a", "b", "c"}, multi, other, false, std::move(chosen),
                               std::move(typed)};
  };
  struct Case {
    const char* name;
    CardInteraction interaction;
    bool valid;
  };
  const std::string exact(8000, 'x');
  // Options and typed text count together. Single choice takes exactly one answer, so "a" plus
  // "mine" fails, while multi choice accepts both. Unknown options are dropped before counting,
  // which leaves "zzz" with no answer. The limit applies to the joined text: "a" and 7998 bytes
  // make 7999, and the separator pushes them over 8000.
  const Case cases[] = {
      {"one chosen option", make({q(false, true, {"a"}, "")}), true},
      {"nothing answered", make({q(false, true, {}, "  \n")}), false},
      {"unknown options are ignored", make({q(false, true, {"zzz"}, "")}), false},
      {"single choice with option and text", make({q(false, true, {"a"}, "mine")}), false},
      {"multi choice with options and text", make({q(true, true, {"a", "b"}, "mine")}), true},
      {"text where none is allowed", make({q(false, false, {}, "mine")}), false},
      {"two options on single choice", make({q(false, true, {"a", "b"}, "")}), false},
      {"full-width spaces only", make({q(false, true, {}, "\u3000\u3000")}), false},
      {"answer of exactly 8000 bytes", make({q(false, true, {}, exact)}), true},
      {"answer of 8001 bytes", make({q(false, true, {}, exact + "y")}), false},
      {"joined answers over the limit", make({q(true, true, {"a"}, std::string(7998, 'x'))}), false},
      {"no questions", make({}), false},
      {"every question must be answered", make({q(false, true, {"a"}, ""), q(false, true, {}, "")}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.hasValidCurrentInteractionResponse(c.interaction), c.valid);
  }
  CardInteraction approval;
  approval.kind = InteractionKind::Approval;
  // Blank text is no answer to an approval, but it does not spoil one either: the chosen option
  // below suffices while the blank text stays in place.
  approval.customResponse = " \n";
  EXPECT_FALSE(store.hasValidCurrentInteractionResponse(approval));
  approval.selectedOption = "允许一次";
  EXPECT_TRUE(store.hasValidCurrentInteractionResponse(approval));
}

}  // namespace
}  // namespace velmoran::state
