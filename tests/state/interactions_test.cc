/*
 * Covers how an answer given on the card reaches a tool: choosing or typing records it, submit
 * checks it and marks it Submitted, and a queued callback to the application then decides whether
 * it stays so, goes back to Idle or ends Unconfirmed. Live approvals need a matching request id
 * and Codex Desktop questions a complete set of answers; demo cards take the same calls but wait
 * for a simulated confirmation. Interactions keeps live answers under provider:session keys, and
 * the shown card has to mirror them. The ManualScheduler holds queued calls back until runPending,
 * so the moments before and after the callback can be checked separately.
 */
#include <gtest/gtest.h>

#include <memory>

#include "state/app_state.h"
#include "state_test_support.h"

namespace velmoran::state {
namespace {

using namespace testing;
using state::CodexDesktopQuestion;
using state::CodexDesktopQuestionRequest;
using ledger::AgentSession;
using E = ledger::AgentEventType;
using S = ledger::AgentSessionState;

// Live approvals take these two options. The demo approval uses 拒绝 for its denial, which a live
// request turns down as not offered.
constexpr const char* kAllow = "允许一次";
constexpr const char* kDeny = "拒绝一次";

// Has four waiting sessions and two open approval requests, r1 on session a and r2 on session c.
// The question session q and the workbuddy session w get their requests from the tests that need
// them. Member initialisers run before the constructor body, so the sessions declared at the
// bottom are ready when restore is called.
class InteractionsTest : public ::testing::Test {
 protected:
  InteractionsTest() {
    resolver.install(store);
    store.live().restore({approving, otherApproving, asking, sessionFor("workbuddy", "w", S::WaitingApproval)});
    approval("a", "r1");
    approval("c", "r2");
  }

  void approval(const std::string& sessionID, const std::string& requestID, const std::string& provider = "codex") {
    store.live().observeEvent(eventFor(provider, sessionID, E::ApprovalRequested,
                                    {{"request_id", requestID}, {"tool_name", "Bash"}}));
  }
  // A question arrives in two parts: the event announces request d1, then the bridge delivers its
  // questions under the same id. The bridge gives the bare session id q, while the answers are
  // recorded under codex:q.
  void desktopQuestion(std::vector<CodexDesktopQuestion> questions) {
    store.live().observeEvent(eventFor("codex", "q", E::QuestionRequested, {{"request_id", "d1"}}));
    interactions.receiveCodexDesktopQuestion({"q", "d1", std::move(questions)});
  }
  // The at call throws when no interaction is recorded for the key, which fails the test at that
  // point. The reference points into the live map, so the tests call the accessor anew for each
  // check instead of holding the result across a change.
  const CardInteraction& recorded(const std::string& key) const { return interactions.live().get().at(key); }
  const InteractionQuestion& answered(std::size_t index = 0) const { return recorded("codex:q").questions.at(index); }

  velmoran::testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  AppState store{scheduler, defaults};
  Interactions& interactions = store.interactions();
  RecordingResolver resolver;
  AgentSession approving = sessionFor("codex", "a", S::WaitingApproval);
  AgentSession otherApproving = sessionFor("codex", "c", S::WaitingApproval);
  AgentSession asking = sessionFor("codex", "q", S::WaitingQuestion);
};

CodexDesktopQuestion single(std::string id, bool allowsOther = true) {
  return {std::move(id), "H", "Which?", {"A", "B"}, false, allowsOther, false};
}
CodexDesktopQuestion multiple(std::string id, bool allowsOther = true) {
  return {std::move(id), "H", "Which?", {"A", "B", "C"}, true, allowsOther, false};
}

// ---------------------------------------------------------------- choosing

TEST_F(InteractionsTest, ChoosingAnApprovalOptionRecordsItOnTheCardAndTheSession) {
  // A store-wide draft is typed first to show that choosing an option clears it, so that typed
  // text and a choice are not both left standing as the answer.
  interactions.setDraft("typed before");
  interactions.selectOption(kAllow, approving, "r1");
  EXPECT_EQ(recorded("codex:a").selectedOption, kAllow);
  EXPECT_EQ(store.task().get().interaction->selectedOption, kAllow);
  EXPECT_EQ(interactions.draft().get(), "");
  EXPECT_EQ(recorded("codex:a").delivery, DeliveryState::Idle);  // nothing is sent by choosing
}

TEST_F(InteractionsTest, ChoicesThatDoNotFitChangeNothing) {
  struct Case {
    const char* name;
    std::string option;
    std::optional<AgentSession> session;
    std::optional<std::string> requestID;
  };
  const Case cases[] = {
      {"another request", kAllow, approving, "r-other"},
      {"an option not offered", "拒绝", approving, "r1"},
      {"a provider that cannot take approvals back", kAllow, sessionFor("workbuddy", "w", S::WaitingApproval), "w1"},
  };
  // Session w gets a valid request before the loop. The last row is then refused for its provider
  // and not for want of a request.
  approval("w", "w1", "workbuddy");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    interactions.selectOption(c.option, c.session, c.requestID);
    for (const auto& [key, interaction] : interactions.live().get()) EXPECT_FALSE(interaction.selectedOption) << key;
  }
  interactions.setEnabled(false);
  interactions.selectOption(kAllow, approving, "r1");
  EXPECT_FALSE(recorded("codex:a").selectedOption);
}

TEST_F(InteractionsTest, ChoosingForAnotherSessionBringsItsCardForward) {
  ASSERT_EQ(store.live().selectedID().get(), "codex:a");
  interactions.selectOption(kDeny, otherApproving, "r2");
  EXPECT_EQ(store.live().selectedID().get(), "codex:c");
  EXPECT_EQ(recorded("codex:c").selectedOption, kDeny);
  EXPECT_FALSE(recorded("codex:a").selectedOption);
}

// Walks one single-choice question through its states: A chosen, blanks typed without harm, real
// text that drops A, then B, which clears the text. Keeping the two apart matters because
// codexAnswers refuses a single-choice question that has both.
TEST_F(InteractionsTest, SingleChoiceQuestionOptionAndOtherTextExcludeEachOther) {
  desktopQuestion({single("x")});
  interactions.selectQuestionOption("A", "x", asking);
  EXPECT_EQ(answered().selectedOptions, std::vector<std::string>{"A"});
  interactions.setQuestionOtherText("  ", "x", asking);  // white space alone keeps the option
  EXPECT_EQ(answered().selectedOptions, std::vector<std::string>{"A"});
  EXPECT_EQ(answered().customResponse, "  ");
  interactions.setQuestionOtherText("mine", "x", asking);
  EXPECT_TRUE(answered().selectedOptions.empty());
  interactions.selectQuestionOption("B", "x", asking);
  EXPECT_EQ(answered().selectedOptions, std::vector<std::string>{"B"});
  EXPECT_EQ(answered().customResponse, "");
  EXPECT_EQ(store.task().get().interaction, recorded("codex:q"));
}

TEST_F(InteractionsTest, MultipleChoiceTogglesInTheOrderChosen) {
  desktopQuestion({multiple("m")});
  // Each call flips one option: the selection goes A, then A B, then B, then B C. Typed text does
  // not clear it here, unlike with a single choice.
  for (const char* option : {"A", "B", "A", "C"}) interactions.selectQuestionOption(option, "m", asking);
  EXPECT_EQ(answered().selectedOptions, (std::vector<std::string>{"B", "C"}));
  interactions.setQuestionOtherText("more", "m", asking);
  EXPECT_EQ(answered().selectedOptions, (std::vector<std::string>{"B", "C"}));
  // Unknown options and questions are ignored.
  interactions.selectQuestionOption("Z", "m", asking);
  interactions.selectQuestionOption("A", "nope", asking);
  interactions.setQuestionOtherText("x", "nope", asking);
  EXPECT_EQ(answered().selectedOptions, (std::vector<std::string>{"B", "C"}));
}

TEST_F(InteractionsTest, TypedTextLosesNulAndKeeps1600Characters) {
  const auto repeat = [](const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  // Three emoji joined by two zero-width joiners, 18 bytes in all. Cutting by bytes or code points
  // would keep far fewer than 1600 of them or split one in the middle.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character
  struct Case {
    const char* name;
    std::string typed;
    std::string kept;
  };
  // The limit applies to what is left after NULs are removed, counted in characters as a reader
  // sees them. The row with controls passes an explicit length of 14, since the string would
  // otherwise end at its first NUL; that also takes in the literal's terminator, so two NULs are
  // dropped. A cut-off UTF-8 sequence becomes U+FFFD.
  const Case cases[] = {
      {"2000 letters", repeat("x", 2000), repeat("x", 1600)},
      {"Chinese characters count one each", repeat("答", 1700), repeat("答", 1600)},
      {"joined emoji count once each", repeat(family, 1601), repeat(family, 1600)},
      {"NUL removed, other controls and spaces kept", std::string("  a\0b\tc\u200Bd  ", 14), "  ab\tc\u200Bd  "},
      {"NUL does not count towards the limit", repeat("z", 1600) + std::string(1, '\0'), repeat("z", 1600)},
      {"bytes that are not UTF-8", "ok\xC3", "ok\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    interactions.setDraft(c.typed);
    EXPECT_EQ(interactions.draft().get(), c.kept);
  }
  desktopQuestion({single("x")});
  interactions.setQuestionOtherText(std::string(2000, 'x') + std::string(1, '\0'), "x", asking);
  EXPECT_EQ(answered().customResponse, std::string(1600, 'x'));
}

TEST_F(InteractionsTest, DraftsAreKeptPerSessionAndStoreWide) {
  // Typing for a session sets its own draft and the store-wide one, while typing without a session
  // sets the store-wide one alone. So after "wide" is typed, codex:c still has its text although
  // it is the selected session.
  interactions.setDraft("for c", otherApproving);
  EXPECT_EQ(store.live().selectedID().get(), "codex:c");  // typing brings the card forward
  EXPECT_EQ(interactions.draft(otherApproving), "for c");
  EXPECT_EQ(interactions.draft(approving), "");  // never typed
  EXPECT_EQ(interactions.draft(std::nullopt), "for c");
  interactions.setDraft("wide");
  EXPECT_EQ(interactions.draft(std::nullopt), "wide");
  EXPECT_EQ(interactions.draft(otherApproving), "for c");
}

// ---------------------------------------------------------------- Codex Desktop answers

TEST(InteractionsCodexAnswersTest, TheAnswerMapFollowsTheRequest) {
  // Builds the recorded side of a request, with the same choices and the same text on each of its
  // questions. The two-question checks further down then spoil one detail at a time.
  const auto interactionFor = [](const CodexDesktopQuestionRequest& request, std::vector<std::string> chosen,
                                 std::string typed) {
    CardInteraction interaction;
    interaction.kind = InteractionKind::Question;
    for (const auto& q : request.questions) {
      interaction.questions.push_back({q.id, q.header, q.question, q.options, q.allowsMultiple, q.allowsOther,
                                       q.isSecret, chosen, typed});
    }
    return interaction;
  };
  using Map = Interactions::CodexAnswerMap;
  struct Case {
    const char* name;
    CodexDesktopQuestion question;
    std::vector<std::string> chosen;
    std::string typed;
    std::optional<Map> want;
  };
  const std::string exact(8000, 'x');
  // Answers are the offered options in the order chosen, followed by the trimmed text. Choosing
  // the unknown Z and then B gives B alone, and option A with x between blanks gives A and x. No
  // map comes back when a question has no answer left, a single choice has two, text is not
  // allowed, a question is secret, or an answer passes 8000 bytes.
  const Case cases[] = {
      {"multiple with option and trimmed text", multiple("m"), {"A"}, " x \u3000", Map{{"m", {"A", "x"}}}},
      {"multiple keeps the order chosen", multiple("m"), {"C", "A"}, "", Map{{"m", {"C", "A"}}}},
      {"text where none is allowed", multiple("m", false), {"A"}, "x", std::nullopt},
      {"single with option and text", single("s"), {"A"}, "x", std::nullopt},
      {"single with text only", single("s"), {}, "x", Map{{"s", {"x"}}}},
      {"unknown option dropped", multiple("m"), {"Z", "B"}, "", Map{{"m", {"B"}}}},
      {"only unknown options", single("s"), {"Z"}, "", std::nullopt},
      {"white space only", single("s"), {}, " \n", std::nullopt},
      {"answer of exactly 8000 bytes", single("s"), {}, exact, Map{{"s", {exact}}}},
      {"answer of 8001 bytes", single("s"), {}, exact + "y", std::nullopt},
      {"secret question", CodexDesktopQuestion{"k", "H", "Key?", {"A"}, false, true, true}, {"A"}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CodexDesktopQuestionRequest request{"q", "d1", {c.question}};
    EXPECT_EQ(Interactions::codexAnswers(interactionFor(request, c.chosen, c.typed), request), c.want);
  }

  const CodexDesktopQuestionRequest two{"q", "d1", {single("s"), single("t")}};
  auto answeredBoth = interactionFor(two, {"A"}, "");
  EXPECT_EQ(Interactions::codexAnswers(answeredBoth, two), (Map{{"s", {"A"}}, {"t", {"A"}}}));
  auto missing = answeredBoth;
  missing.questions.pop_back();
  EXPECT_FALSE(Interactions::codexAnswers(missing, two));  // a different number of questions
  auto renamed = answeredBoth;
  renamed.questions[1].id = "other";
  EXPECT_FALSE(Interactions::codexAnswers(renamed, two));
  // Two empty sides match, which gives an empty map and not nullopt. A caller has to test whether
  // there is a map, not whether it has entries.
  EXPECT_EQ(Interactions::codexAnswers(CardInteraction{}, CodexDesktopQuestionRequest{}), Map{});
}

TEST_F(InteractionsTest, ADesktopAnswerGoesToTheBridgeCallback) {
  desktopQuestion({multiple("m"), single("s")});
  interactions.selectQuestionOption("B", "m", asking);
  interactions.setQuestionOtherText(" note ", "m", asking);
  interactions.selectQuestionOption("A", "s", asking);
  // The answer is marked Submitted at once, but the callback is left to the scheduler, so the
  // resolver is called in runPending. Its success means handed on, not taken: the delivery stays
  // Submitted until the bridge confirms the same session and request.
  interactions.submit(asking);
  EXPECT_EQ(recorded("codex:q").delivery, DeliveryState::Submitted);
  EXPECT_EQ(store.notice().get(), "正在提交给 Codex Desktop…");
  scheduler.runPending();
  ASSERT_EQ(resolver.calls.size(), 1u);
  EXPECT_EQ(resolver.calls[0].sessionID, "codex:q");
  EXPECT_EQ(resolver.calls[0].requestID, "d1");
  EXPECT_EQ(resolver.calls[0].answers, (Interactions::CodexAnswerMap{{"m", {"B", "note"}}, {"s", {"A"}}}));
  EXPECT_EQ(store.notice().get(), "handed on");
  EXPECT_EQ(recorded("codex:q").delivery, DeliveryState::Submitted);
  interactions.confirmCodexDesktopQuestion("q", "d1");
  EXPECT_EQ(recorded("codex:q").delivery, DeliveryState::Confirmed);
}

TEST_F(InteractionsTest, AnIncompleteDesktopAnswerIsNotSubmitted) {
  desktopQuestion({single("s"), single("t")});
  interactions.selectQuestionOption("A", "s", asking);  // "t" unanswered
  // One open question blocks the whole submission. Nothing is queued, the delivery stays Idle and
  // no notice appears, so the user can go on answering.
  interactions.submit(asking);
  scheduler.runPending();
  EXPECT_TRUE(resolver.calls.empty());
  EXPECT_EQ(recorded("codex:q").delivery, DeliveryState::Idle);
  EXPECT_FALSE(store.notice().get());
}

TEST_F(InteractionsTest, ADesktopAnswerTheBridgeCouldNotSendStaysAnswerable) {
  desktopQuestion({single("s")});
  interactions.selectQuestionOption("A", "s", asking);
  // A failure means the answer did not leave: the delivery returns to Idle with the choice kept,
  // so a second submit needs no new choice.
  resolver.reply = LiveApprovalResolution::failure("Codex Desktop 未响应");
  interactions.submit(asking);
  scheduler.runPending();
  EXPECT_EQ(recorded("codex:q").delivery, DeliveryState::Idle);
  EXPECT_EQ(answered().selectedOptions, std::vector<std::string>{"A"});
  EXPECT_EQ(store.notice().get(), "Codex Desktop 未响应");

  // The bridge reports later that a handed-on answer was not taken.
  resolver.reply = LiveApprovalResolution::success("已提交");
  interactions.submit(asking);
  scheduler.runPending();
  // This time the answer was handed on, so it does not go back to Idle; the bridge's report turns
  // Submitted into Unconfirmed.
  interactions.unconfirmCodexDesktopQuestion("q", "d1");
  EXPECT_EQ(recorded("codex:q").delivery, DeliveryState::Unconfirmed);
}

// ---------------------------------------------------------------- approvals

TEST_F(InteractionsTest, ApprovalOutcomes) {
  struct Case {
    const char* name;
    const char* option;
    bool installed;
    std::optional<LiveApprovalResolution> reply;
    DeliveryState want;
    std::string notice;
  };
  // The kind of reply decides the delivery: success keeps Submitted, failure returns to Idle,
  // unconfirmed ends in Unconfirmed. Its text becomes the notice as it is. Without an installed
  // application there is no reply, and the store gives its own notice and returns to Idle.
  const Case cases[] = {
      {"allowed and handed on", kAllow, true, LiveApprovalResolution::success("已提交一次性允许；等待原工具事件确认"),
       DeliveryState::Submitted, "已提交一次性允许；等待原工具事件确认"},
      {"denied and handed on", kDeny, true, LiveApprovalResolution::success("已提交一次性拒绝；等待原工具事件确认"),
       DeliveryState::Submitted, "已提交一次性拒绝；等待原工具事件确认"},
      {"not recorded, so not sent", kAllow, true,
       LiveApprovalResolution::failure("无法保存本机审批记录；本次没有向原工具发送决定"), DeliveryState::Idle,
       "无法保存本机审批记录；本次没有向原工具发送决定"},
      {"no application yet", kAllow, false, std::nullopt, DeliveryState::Idle, "审批提交接口尚未就绪；请回原工具处理"},
      {"recorded, but the exchange gave up", kAllow, true,
       LiveApprovalResolution::unconfirmed("审批回传已超时或连接已断开；请回原工具查看"), DeliveryState::Unconfirmed,
       "审批回传已超时或连接已断开；请回原工具查看"},
      {"handled already", kDeny, true, LiveApprovalResolution::unconfirmed("审批请求已失效或已处理；请回原工具查看"),
       DeliveryState::Unconfirmed, "审批请求已失效或已处理；请回原工具查看"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState fresh{scheduler, defaults};
    RecordingResolver application;
    application.reply = c.reply;
    if (c.installed) application.install(fresh);
    fresh.live().restore({approving});
    fresh.live().observeEvent(eventFor("codex", "a", E::ApprovalRequested, {{"request_id", "r1"}}));
    fresh.interactions().selectOption(c.option, approving, "r1");
    fresh.interactions().submit(approving, "r1");
    // Checked before the scheduler runs. Taking the Submitted state at this early point is what
    // keeps a second click from queuing another call.
    EXPECT_EQ(fresh.interactions().live().get().at("codex:a").delivery, DeliveryState::Submitted);
    EXPECT_EQ(fresh.notice().get(), "正在记录并提交一次性审批…");
    scheduler.runPending();
    if (c.installed) {
      ASSERT_EQ(application.calls.size(), 1u);
      EXPECT_EQ(application.calls[0].requestID, "r1");
      EXPECT_EQ(application.calls[0].allowOnce, c.option == std::string(kAllow));
    }
    const auto& interaction = fresh.interactions().live().get().at("codex:a");
    EXPECT_EQ(interaction.delivery, c.want);
    EXPECT_EQ(interaction.selectedOption, c.option);
    EXPECT_EQ(fresh.task().get().interaction, interaction);
    EXPECT_EQ(fresh.notice().get(), c.notice);
    // Only an answer that did not leave, for a request still waiting, can be
    // given again; a request past answering is not offered again.
    EXPECT_EQ(fresh.interactions().canSubmitShown(), c.want == DeliveryState::Idle);
    fresh.interactions().selectOption(c.option, approving, "r1");
    fresh.interactions().submit(approving, "r1");
    scheduler.runPending();
    // After an Idle result the second submit reaches the application again, giving 2 calls; after
    // Submitted or Unconfirmed it is refused and the count stays 1. Where the recorder was not
    // installed it sees 0.
    EXPECT_EQ(application.calls.size(), c.installed ? (c.want == DeliveryState::Idle ? 2u : 1u) : 0u);
  }
}

TEST_F(InteractionsTest, TwoDecisionsAtTheSameMomentMakeOneCall) {
  // With no reply set, the resolver keeps the reply function in heldReply, and the test answers
  // when it wants.
  resolver.reply.reset();  // the application is still working on the first
  interactions.selectOption(kAllow, approving, "r1");
  interactions.submit(approving, "r1");  // the click
  // Without a session or request the call acts on the shown card, which is codex:a as well. The
  // answer is already Submitted, so the denial neither replaces the choice nor queues a second
  // call.
  interactions.selectOption(kDeny);               // the shortcut
  interactions.submit();
  scheduler.runPending();
  ASSERT_EQ(resolver.calls.size(), 1u);
  EXPECT_EQ(resolver.calls[0].allowOnce, true);
  EXPECT_EQ(recorded("codex:a").selectedOption, kAllow);

  // A second reply for the same call is not applied.
  resolver.heldReply(LiveApprovalResolution::success("first"));
  // If applied, this failure would put the delivery back to Idle and allow a second decision for a
  // request already answered.
  resolver.heldReply(LiveApprovalResolution::failure("second"));
  EXPECT_EQ(store.notice().get(), "first");
  EXPECT_EQ(recorded("codex:a").delivery, DeliveryState::Submitted);
}

TEST_F(InteractionsTest, AReplyForAReplacedRequestIsDropped) {
  resolver.reply.reset();
  interactions.selectOption(kAllow, approving, "r1");
  interactions.submit(approving);
  scheduler.runPending();
  // The new request replaces the recorded interaction and starts at Idle without a choice. The
  // late reply belongs to r1, so it must change neither r9 nor the notice; otherwise it would
  // speak for a request that was never submitted.
  approval("a", "r9");  // a new request while the application works on r1
  const auto before = store.notice().get();
  resolver.heldReply(LiveApprovalResolution::failure("late"));
  EXPECT_EQ(store.notice().get(), before);
  EXPECT_EQ(recorded("codex:a").requestID, "r9");
  EXPECT_EQ(recorded("codex:a").delivery, DeliveryState::Idle);
  EXPECT_FALSE(recorded("codex:a").selectedOption);
}

// Each refusal has to leave the choice for r1 unsent and show no notice. The fitting choice on
// codex:a is made first, so a submission that skipped the request or session check could reach the
// resolver.
TEST_F(InteractionsTest, SubmissionsThatDoNotFitAreRefusedSilently) {
  struct Case {
    const char* name;
    std::optional<AgentSession> session;
    std::optional<std::string> requestID;
  };
  interactions.selectOption(kAllow, approving, "r1");
  const Case cases[] = {
      {"another request", approving, "r-old"},
      {"a session that is not live", sessionFor("codex", "gone", S::WaitingApproval), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    interactions.submit(c.session, c.requestID);
  }
  // No option chosen on the other card.
  interactions.submit(otherApproving, "r2");
  scheduler.runPending();
  EXPECT_TRUE(resolver.calls.empty());
  EXPECT_EQ(recorded("codex:a").delivery, DeliveryState::Idle);
  EXPECT_EQ(recorded("codex:c").delivery, DeliveryState::Idle);
  EXPECT_FALSE(store.notice().get());

  // Expired and confirmed requests are no longer answerable.
  interactions.selectOption(kAllow, approving, "r1");
  // The answer to r1 was chosen but not sent, and this call then leaves it Expired rather than
  // Unconfirmed. The submit after it finds a request past answering.
  store.live().markApprovalUnconfirmed("codex:a", "r1");
  interactions.submit(approving, "r1");
  scheduler.runPending();
  EXPECT_TRUE(resolver.calls.empty());
  EXPECT_EQ(recorded("codex:a").delivery, DeliveryState::Expired);

  // A request the agent withdrew leaves nothing to answer.
  interactions.selectOption(kDeny, otherApproving, "r2");
  store.live().observeEvent(eventFor("codex", "c", E::InteractionCancelled));
  interactions.selectOption(kDeny, otherApproving, "r2");
  interactions.submit(otherApproving, "r2");
  scheduler.runPending();
  EXPECT_TRUE(resolver.calls.empty());
  EXPECT_FALSE(interactions.live().get().contains("codex:c"));
}

TEST_F(InteractionsTest, AReplyAfterTheStoreIsGoneDoesNothing) {
  // The resolver is separate from the store, so its held reply function survives the reset of
  // owned. That function has to find out for itself that its store has gone.
  auto owned = std::make_unique<AppState>(scheduler, defaults);
  RecordingResolver application;
  application.reply.reset();
  application.install(*owned);
  owned->live().restore({approving});
  owned->live().observeEvent(eventFor("codex", "a", E::ApprovalRequested, {{"request_id", "r1"}}));
  owned->interactions().selectOption(kAllow, approving);
  owned->interactions().submit(approving);
  scheduler.runPending();
  ASSERT_TRUE(application.heldReply);
  owned.reset();
  application.heldReply(LiveApprovalResolution::success("too late"));  // must not touch the freed store
}

// ---------------------------------------------------------------- switches

TEST_F(InteractionsTest, SwitchingIslandAnsweringOffDropsAnUnsentChoice) {
  interactions.selectOption(kAllow, approving, "r1");
  interactions.setEnabled(false);
  EXPECT_FALSE(recorded("codex:a").selectedOption);
  EXPECT_FALSE(store.task().get().interaction->selectedOption);
  interactions.setEnabled(true);
  EXPECT_FALSE(recorded("codex:a").selectedOption);

  // A submitted answer stays as it is.
  resolver.reply.reset();
  interactions.selectOption(kAllow, approving, "r1");
  interactions.submit(approving);
  interactions.setEnabled(false);
  EXPECT_EQ(recorded("codex:a").selectedOption, kAllow);
  EXPECT_EQ(recorded("codex:a").delivery, DeliveryState::Submitted);
}

TEST_F(InteractionsTest, TheDesktopBridgeSwitchCallsTheApplicationOncePerChange) {
  std::vector<bool> calls;
  // The handler sees changes, not calls: the second true finds the bridge already on and does not
  // reach it, so three calls give true, false.
  resolver.host.onCodexDesktopIPCEnabledChanged = [&](bool enabled) { calls.push_back(enabled); };
  interactions.setCodexDesktopIPCEnabled(true);
  EXPECT_EQ(interactions.codexDesktopIPCStatus().get(), "正在连接 Codex Desktop IPC…");
  EXPECT_TRUE(store.preferences().settings().codexDesktopIPCEnabled.get());
  interactions.setCodexDesktopIPCEnabled(true);
  interactions.setCodexDesktopIPCEnabled(false);
  EXPECT_EQ(interactions.codexDesktopIPCStatus().get(), "已断开");
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

// ---------------------------------------------------------------- Codex Desktop questions

CodexDesktopQuestion question(std::string id, bool secret = false) {
  return {std::move(id), "Header", "Which one?", {"first", "second"}, false, true, secret};
}

// Feeds Codex Desktop questions straight to receiveCodexDesktopQuestion, with no event before and
// no application installed. Session q waits for a question and w is working, so q can take one and
// w cannot.
class InteractionsDesktopQuestionsTest : public ::testing::Test {
 protected:
  InteractionsDesktopQuestionsTest() {
    store.live().restore({waiting, sessionFor("codex", "w", S::Working)});
  }

  const CardInteraction& recorded() const { return interactions.live().get().at("codex:q"); }

  velmoran::testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  AppState store{scheduler, defaults};
  Interactions& interactions = store.interactions();
  AgentSession waiting = sessionFor("codex", "q", S::WaitingQuestion);
};

TEST_F(InteractionsDesktopQuestionsTest, DesktopQuestionsPastTheBoundAreLeftToCodexWithANotice) {
  std::vector<AgentSession> sessions{sessionFor("codex", "w", S::Working)};
  // One more than may be open at once. With the bound of 200 that the notice names, q0 to q200
  // report a question and q200, the last, is left out of both maps.
  const std::size_t count = Interactions::kMaxOpenCodexQuestions + 1;
  for (std::size_t i = 0; i < count; ++i) {
    sessions.push_back(sessionFor("codex", "q" + std::to_string(i), S::WaitingQuestion));
  }
  store.live().restore(sessions);
  for (std::size_t i = 0; i < count; ++i) {
    interactions.receiveCodexDesktopQuestion({"q" + std::to_string(i), "req-" + std::to_string(i), {question("a")}});
  }
  const auto& requests = interactions.codexQuestionRequests().get();
  EXPECT_EQ(requests.size(), Interactions::kMaxOpenCodexQuestions);
  const std::string last = "codex:q" + std::to_string(count - 1);
  EXPECT_FALSE(requests.contains(last));
  EXPECT_FALSE(interactions.live().get().contains(last));
  EXPECT_EQ(store.notice().get(), "Codex Desktop 待回答的问题超过 200 个，新的问题请在 Codex 中回答");
  // An open question's repeated report is no new question.
  store.clearNotice();
  interactions.receiveCodexDesktopQuestion({"q0", "req-0", {question("a")}});
  EXPECT_FALSE(store.notice().get());
  // Once one is answered in Codex, the next is taken again.
  interactions.expireCodexDesktopQuestion("q0", "req-0");
  interactions.receiveCodexDesktopQuestion({"q" + std::to_string(count - 1), "req-last", {question("a")}});
  EXPECT_TRUE(interactions.codexQuestionRequests().get().contains(last));
}

TEST_F(InteractionsDesktopQuestionsTest, ADesktopQuestionBecomesTheCardsAnswerableInteraction) {
  interactions.receiveCodexDesktopQuestion({"q", "req-1", {question("a"), question("b")}});
  ASSERT_TRUE(store.task().get().interaction);
  const auto& shown = *store.task().get().interaction;
  EXPECT_EQ(shown.title, "Codex 向你提问");
  EXPECT_EQ(shown.prompt, "回答以下问题后提交给 Codex Desktop。");
  EXPECT_EQ(shown.requestID, "req-1");
  ASSERT_EQ(shown.questions.size(), 2u);
  // This asks whether the request can take an answer, not whether one is complete: nothing has
  // been chosen here yet. Judging the answer itself is left to hasValidResponse.
  EXPECT_TRUE(interactions.canSubmit(waiting, InteractionKind::Question));
  EXPECT_TRUE(interactions.canSubmitShown());
  EXPECT_FALSE(interactions.availabilityMessage(shown, waiting));
}

TEST_F(InteractionsDesktopQuestionsTest, RequestsThatDoNotFitAreIgnored) {
  // The first session is not known to the store and the second is not waiting for a question.
  // Neither may leave an entry in the request map or the interaction map.
  interactions.receiveCodexDesktopQuestion({"unknown", "req-1", {question("a")}});
  interactions.receiveCodexDesktopQuestion({"w", "req-1", {question("a")}});  // working, not waiting
  EXPECT_TRUE(interactions.codexQuestionRequests().get().empty());
  EXPECT_TRUE(interactions.live().get().empty());
}

TEST_F(InteractionsDesktopQuestionsTest, ARepeatedReportKeepsTheSelectionsAndAnotherRequestDoesNotReplaceIt) {
  interactions.receiveCodexDesktopQuestion({"q", "req-1", {question("a")}});
  NotifyCounter writes(interactions.live());
  interactions.receiveCodexDesktopQuestion({"q", "req-1", {question("a")}});
  EXPECT_EQ(writes.count, 0);  // a repeat writes nothing, so choices made meanwhile stay
  // The first request is still open, so another id for the same session is turned away. Replacing
  // it would lose choices made for req-1.
  interactions.receiveCodexDesktopQuestion({"q", "req-2", {question("z")}});
  EXPECT_EQ(recorded().requestID, "req-1");
}

TEST_F(InteractionsDesktopQuestionsTest, ASecretQuestionMustBeAnsweredInCodex) {
  // A single secret question makes the whole request unanswerable here, including its ordinary
  // question a. The prompt carries the reason, and availabilityMessage adds nothing to it.
  interactions.receiveCodexDesktopQuestion({"q", "req-1", {question("a"), question("s", true)}});
  EXPECT_EQ(recorded().prompt, "含保密输入，请在 Codex 中回答");
  EXPECT_FALSE(interactions.canSubmit(waiting, InteractionKind::Question));
  EXPECT_FALSE(interactions.availabilityMessage(recorded(), waiting));
  EXPECT_FALSE(interactions.hasValidResponse(recorded()));
}

TEST_F(InteractionsDesktopQuestionsTest, ConfirmationAndExpiry) {
  interactions.receiveCodexDesktopQuestion({"q", "req-1", {question("a")}});
  // A report for another request id is ignored. Expiring the right one removes it from the request
  // map but keeps the interaction as Expired, so the card can still show what became of it.
  interactions.confirmCodexDesktopQuestion("q", "other");
  EXPECT_EQ(recorded().delivery, DeliveryState::Idle);
  interactions.expireCodexDesktopQuestion("q", "req-1");
  EXPECT_EQ(recorded().delivery, DeliveryState::Expired);
  EXPECT_EQ(store.task().get().interaction->delivery, DeliveryState::Expired);
  EXPECT_TRUE(interactions.codexQuestionRequests().get().empty());
}

TEST_F(InteractionsDesktopQuestionsTest, AConfirmedAnswerStaysVisibleAfterTheSessionFinished) {
  interactions.receiveCodexDesktopQuestion({"q", "req-1", {question("a")}});
  interactions.confirmCodexDesktopQuestion("q", "req-1");
  auto finished = waiting;
  finished.state = S::Completed;
  EXPECT_EQ(store.live().card(finished).interaction->delivery, DeliveryState::Confirmed);
  // An answer that stayed open is not shown on a finished card.
  auto other = sessionFor("codex", "o", S::Completed);
  EXPECT_FALSE(store.live().card(other).interaction);
}

TEST_F(InteractionsDesktopQuestionsTest, SwitchingTheBridgeOffExpiresOpenQuestionsAndForgetsRequests) {
  interactions.receiveCodexDesktopQuestion({"q", "req-1", {question("a")}});
  interactions.disableCodexDesktopQuestions();
  EXPECT_EQ(recorded().delivery, DeliveryState::Expired);
  EXPECT_EQ(store.task().get().interaction->delivery, DeliveryState::Expired);
  EXPECT_TRUE(interactions.codexQuestionRequests().get().empty());
}

TEST_F(InteractionsDesktopQuestionsTest, AvailabilityMessages) {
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
  CardInteraction delivered = approval;
  delivered.delivery = DeliveryState::Submitted;
  // Each session is restored without an event, so no request id exists, and the bridge is off in a
  // new store. The message then depends on the provider, the kind of interaction and its delivery.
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
    AppState fresh{scheduler, defaults};
    fresh.live().restore({c.session});
    EXPECT_EQ(fresh.interactions().availabilityMessage(c.interaction, c.session), c.message);
  }
}

TEST_F(InteractionsDesktopQuestionsTest, DemoCardsCanAlwaysBeAnswered) {
  // With no live session the store shows the demo, and a missing session stands for its card. The
  // kind is still needed.
  AppState demo{scheduler, defaults};
  for (auto kind : {InteractionKind::Question, InteractionKind::Approval, InteractionKind::Plan}) {
    EXPECT_TRUE(demo.interactions().canSubmit(std::nullopt, kind));
  }
  EXPECT_FALSE(demo.interactions().canSubmit(std::nullopt, std::nullopt));
}

TEST_F(InteractionsDesktopQuestionsTest, CompleteAnswers) {
  const auto make = [](std::vector<InteractionQuestion> questions) {
    CardInteraction interaction;
    interaction.kind = InteractionKind::Question;
    interaction.questions = std::move(questions);
    return interaction;
  };
  // The arguments are whether more than one option is allowed, whether own text is allowed, the
  // chosen options and the typed text. The offered options are a, b and c, so zzz counts as
  // unknown.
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
  // The limit is on the joined answer. In the row with one option and 7998 letters the parts make
  // 1 + 7998 = 7999 bytes and would pass; what is put between them takes it over 8000. Unknown
  // options do not count, so a question with zzz alone has no answer.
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
    EXPECT_EQ(interactions.hasValidResponse(c.interaction), c.valid);
  }
  CardInteraction approval;
  approval.kind = InteractionKind::Approval;
  approval.customResponse = " \n";
  EXPECT_FALSE(interactions.hasValidResponse(approval));
  approval.selectedOption = "允许一次";
  EXPECT_TRUE(interactions.hasValidResponse(approval));
}

// ---------------------------------------------------------------- demo answers

class InteractionsDemoTest : public ::testing::Test {
 protected:
  void start(SimulationScenario scenario) {
    store.demo().setSelectedScenario(scenario);
    store.demo().startScenario();
  }
  velmoran::testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  AppState store{scheduler, defaults};
  Interactions& interactions = store.interactions();
};

TEST_F(InteractionsDemoTest, OneStepAnswer) {
  start(SimulationScenario::Approval);
  // This call chooses and submits in one step. An option the card does not offer leaves it Idle,
  // and once Submitted a further option is ignored. The notice names the option and waits for a
  // simulated confirmation, which this test does not give.
  interactions.submitOption("不存在");
  EXPECT_EQ(store.task().get().interaction->delivery, DeliveryState::Idle);
  interactions.submitOption("拒绝");
  EXPECT_EQ(store.task().get().interaction->delivery, DeliveryState::Submitted);
  EXPECT_EQ(store.task().get().interaction->selectedOption, "拒绝");
  EXPECT_EQ(store.notice().get(), "已提交“拒绝”；等待模拟确认");
  interactions.submitOption("允许一次");  // already submitted
  EXPECT_EQ(store.task().get().interaction->selectedOption, "拒绝");
}

TEST_F(InteractionsDemoTest, ATypedAnswerWinsForAQuestionAndNothingAnsweredIsRefused) {
  start(SimulationScenario::Question);
  interactions.submit();
  EXPECT_EQ(store.task().get().interaction->delivery, DeliveryState::Idle);  // nothing chosen or typed
  // Both kinds of answer are present when submit runs, the draft being typed after the choice. For
  // a question the draft wins: it is trimmed into customResponse and the choice is cleared, while
  // the draft itself stays as typed.
  interactions.selectOption("先优化视觉");
  interactions.setDraft("  自己的回答 ");
  interactions.submit();
  const auto& interaction = *store.task().get().interaction;
  EXPECT_EQ(interaction.delivery, DeliveryState::Submitted);
  EXPECT_EQ(interaction.customResponse, "自己的回答");
  EXPECT_FALSE(interaction.selectedOption);
  EXPECT_EQ(store.notice().get(), "已提交自定义回答；等待模拟确认");
  EXPECT_EQ(interactions.draft().get(), "  自己的回答 ");  // kept
}

TEST_F(InteractionsDemoTest, AChosenOptionIsSubmittedAndTheOneStepAnswerIsDemoOnly) {
  start(SimulationScenario::Question);
  interactions.selectOption("先补充状态机");
  interactions.submit();
  EXPECT_EQ(store.notice().get(), "已提交“先补充状态机”；等待模拟确认");

  // The live store has an open request and the option is one it offers, so the refusal comes from
  // the card not being a demo. It is silent: the delivery stays Idle and no notice appears.
  AppState live{scheduler, defaults};
  live.live().restore({sessionFor("codex", "a", S::WaitingApproval)});
  live.live().observeEvent(eventFor("codex", "a", E::ApprovalRequested, {{"request_id", "r1"}}));
  live.interactions().submitOption("允许一次");
  EXPECT_EQ(live.interactions().live().get().at("codex:a").delivery, DeliveryState::Idle);
  EXPECT_FALSE(live.notice().get());
}

}  // namespace
}  // namespace velmoran::state
