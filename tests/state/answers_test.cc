/*
 * Takes AppState through the life of an answer. An event opens a request on a session's card, a
 * choice or typed text is recorded there, and submitting marks the card Submitted at once. The
 * resolver, which plays the application, is called when the manual scheduler runs; its reply sets
 * the notice, and a failure makes the card Idle again. With its reply reset, the resolver keeps
 * the callback in heldReply so a test can answer late. Live cards are keyed by provider and
 * session, as in codex:a; the demo tests start a scenario instead.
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

// Options are matched by their exact text. The shorter 拒绝 is offered in the demo scenario but
// refused on a live approval card.
constexpr const char* kAllow = "允许一次";
constexpr const char* kDeny = "拒绝一次";

class AnswersTest : public ::testing::Test {
 protected:
  // Sessions a and c begin with an open approval request, and a is the selected one. Sessions q
  // and w are restored without a request, so a test that needs one there raises it first.
  AnswersTest() {
    resolver.install(store);
    store.live().restore({approving, otherApproving, asking, sessionFor("workbuddy", "w", S::WaitingApproval)});
    approval("a", "r1");
    approval("c", "r2");
  }

  // Calling this again for the same session with a new request id replaces the request on its
  // card.
  void approval(const std::string& sessionID, const std::string& requestID, const std::string& provider = "codex") {
    store.live().observeEvent(eventFor(provider, sessionID, E::ApprovalRequested,
                                    {{"request_id", requestID}, {"tool_name", "Bash"}}));
  }
  // A desktop question arrives in two parts: the event announces the request, then the bridge
  // delivers its questions. Both carry session q and request d1, the pair that later confirms or
  // unconfirms the answer.
  void desktopQuestion(std::vector<CodexDesktopQuestion> questions) {
    store.live().observeEvent(eventFor("codex", "q", E::QuestionRequested, {{"request_id", "d1"}}));
    store.receiveCodexDesktopQuestion({"q", "d1", std::move(questions)});
  }
  // Uses at(), so a missing card throws and fails the test instead of yielding a default one. The
  // reference points into the store's current value, so the tests read it anew after each change.
  const CardInteraction& recorded(const std::string& key) const { return store.liveInteractions().get().at(key); }
  const InteractionQuestion& answered(std::size_t index = 0) const { return recorded("codex:q").questions.at(index); }

  // Members are built in this order and destroyed in reverse, so the scheduler and the defaults
  // outlive the store that was given them. The sessions come last but are ready for the
  // constructor's body, which runs after all members are built.
  velmoran::testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  AppState store{scheduler, defaults};
  RecordingResolver resolver;
  AgentSession approving = sessionFor("codex", "a", S::WaitingApproval);
  AgentSession otherApproving = sessionFor("codex", "c", S::WaitingApproval);
  AgentSession asking = sessionFor("codex", "q", S::WaitingQuestion);
};

// The three flags at the end are multiple choice, other text allowed and secret, in that order.
CodexDesktopQuestion single(std::string id, bool allowsOther = true) {
  return {std::move(id), "H", "Which?", {"A", "B"}, false, allowsOther, false};
}
CodexDesktopQuestion multiple(std::string id, bool allowsOther = true) {
  return {std::move(id), "H", "Which?", {"A", "B", "C"}, true, allowsOther, false};
}

// ---------------------------------------------------------------- choosing

TEST_F(AnswersTest, ChoosingAnApprovalOptionRecordsItOnTheCardAndTheSession) {
  // Choosing an option must clear this draft, or a submit could find both a choice and typed text.
  store.setCustomResponseDraft("typed before");
  store.selectInteractionOption(kAllow, approving, "r1");
  EXPECT_EQ(recorded("codex:a").selectedOption, kAllow);
  // The chosen option is held both in the live interactions and in the current task, and the two
  // must agree.
  EXPECT_EQ(store.task().get().interaction->selectedOption, kAllow);
  EXPECT_EQ(store.customResponseDraft().get(), "");
  EXPECT_EQ(recorded("codex:a").delivery, DeliveryState::Idle);  // nothing is sent by choosing
}

TEST_F(AnswersTest, ChoicesThatDoNotFitChangeNothing) {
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
  // Gives w a request with the very id its case uses, so that case can be refused for its provider
  // and not for a wrong id.
  approval("w", "w1", "workbuddy");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.selectInteractionOption(c.option, c.session, c.requestID);
    // Looks at all cards, since a refused choice must not land on another session's card either.
    for (const auto& [key, interaction] : store.liveInteractions().get()) EXPECT_FALSE(interaction.selectedOption) << key;
  }
  // With the switch off, even a choice that fits in every respect is ignored.
  store.setIslandInteractionEnabled(false);
  store.selectInteractionOption(kAllow, approving, "r1");
  EXPECT_FALSE(recorded("codex:a").selectedOption);
}

TEST_F(AnswersTest, ChoosingForAnotherSessionBringsItsCardForward) {
  ASSERT_EQ(store.live().selectedID().get(), "codex:a");
  // Session a is selected at this point. Passing c selects c and records the choice there, leaving
  // a's card without one.
  store.selectInteractionOption(kDeny, otherApproving, "r2");
  EXPECT_EQ(store.live().selectedID().get(), "codex:c");
  EXPECT_EQ(recorded("codex:c").selectedOption, kDeny);
  EXPECT_FALSE(recorded("codex:a").selectedOption);
}

TEST_F(AnswersTest, SingleChoiceQuestionOptionAndOtherTextExcludeEachOther) {
  desktopQuestion({single("x")});
  store.selectCodexQuestionOption("A", "x", asking);
  EXPECT_EQ(answered().selectedOptions, std::vector<std::string>{"A"});
  store.setCodexQuestionOtherText("  ", "x", asking);  // white space alone keeps the option
  EXPECT_EQ(answered().selectedOptions, std::vector<std::string>{"A"});
  EXPECT_EQ(answered().customResponse, "  ");
  // Real text clears A, and picking B then empties the text, so a single-choice question never
  // holds two answers.
  store.setCodexQuestionOtherText("mine", "x", asking);
  EXPECT_TRUE(answered().selectedOptions.empty());
  store.selectCodexQuestionOption("B", "x", asking);
  EXPECT_EQ(answered().selectedOptions, std::vector<std::string>{"B"});
  EXPECT_EQ(answered().customResponse, "");
  EXPECT_EQ(store.task().get().interaction, recorded("codex:q"));
}

TEST_F(AnswersTest, MultipleChoiceTogglesInTheOrderChosen) {
  desktopQuestion({multiple("m")});
  // Traced: A gives [A], B gives [A, B], the second A removes it and leaves [B], and C gives [B,
  // C]. The order is that of choosing, not that of the offer.
  for (const char* option : {"A", "B", "A", "C"}) store.selectCodexQuestionOption(option, "m", asking);
  EXPECT_EQ(answered().selectedOptions, (std::vector<std::string>{"B", "C"}));
  // Unlike in a single-choice question, typed text leaves the chosen options in place.
  store.setCodexQuestionOtherText("more", "m", asking);
  EXPECT_EQ(answered().selectedOptions, (std::vector<std::string>{"B", "C"}));
  // Unknown options and questions are ignored.
  store.selectCodexQuestionOption("Z", "m", asking);
  store.selectCodexQuestionOption("A", "nope", asking);
  store.setCodexQuestionOtherText("x", "nope", asking);
  EXPECT_EQ(answered().selectedOptions, (std::vector<std::string>{"B", "C"}));
}

TEST_F(AnswersTest, TypedTextLosesNulAndKeeps1600Characters) {
  const auto repeat = [](const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character
  struct Case {
    const char* name;
    std::string typed;
    std::string kept;
  };
  // The limit is 1600 grapheme clusters, not bytes or code points, so 1600 joined emoji of 18
  // bytes each are kept whole. NULs are removed before counting: 1600 letters and a NUL lose no
  // letter. The length 14 in the NUL case takes in the one inside the text and the one that closes
  // the literal, and both go.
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
    store.setCustomResponseDraft(c.typed);
    EXPECT_EQ(store.customResponseDraft().get(), c.kept);
  }
  desktopQuestion({single("x")});
  // Text typed for a question passes through the same cleaning and limit as the draft.
  store.setCodexQuestionOtherText(std::string(2000, 'x') + std::string(1, '\0'), "x", asking);
  EXPECT_EQ(answered().customResponse, std::string(1600, 'x'));
}

TEST_F(AnswersTest, DraftsAreKeptPerSessionAndStoreWide) {
  // Typing for a session fills both its own draft and the store-wide one, which is why nullopt
  // also yields "for c" below.
  store.setCustomResponseDraft("for c", otherApproving);
  EXPECT_EQ(store.live().selectedID().get(), "codex:c");  // typing brings the card forward
  EXPECT_EQ(store.customResponseDraft(otherApproving), "for c");
  EXPECT_EQ(store.customResponseDraft(approving), "");  // never typed
  EXPECT_EQ(store.customResponseDraft(std::nullopt), "for c");
  // Without a session only the store-wide draft changes, even though c is the selected card.
  store.setCustomResponseDraft("wide");
  EXPECT_EQ(store.customResponseDraft(std::nullopt), "wide");
  EXPECT_EQ(store.customResponseDraft(otherApproving), "for c");
}

// ---------------------------------------------------------------- Codex Desktop answers

TEST(CodexAnswersTest, TheAnswerMapFollowsTheRequest) {
  // Builds the card by hand, giving the same choices and text to each question. This bypasses the
  // store's setters, so combinations they would not leave behind, such as an option and text on a
  // single choice, still reach codexAnswers.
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
  using Map = AppState::CodexAnswerMap;
  struct Case {
    const char* name;
    CodexDesktopQuestion question;
    std::vector<std::string> chosen;
    std::string typed;
    std::optional<Map> want;
  };
  const std::string exact(8000, 'x');
  // An unusable answer gives nullopt, not an empty entry. Unknown options are dropped first, so Z
  // with B still answers while Z alone does not. Typed text is trimmed, the ideographic space
  // U+3000 included, and follows the chosen options. The limit is 8000 bytes inclusive, and a
  // secret question is refused even with an offered option chosen.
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
    EXPECT_EQ(AppState::codexAnswers(interactionFor(request, c.chosen, c.typed), request), c.want);
  }

  // Starts from a pair that is accepted, so each changed copy below is refused for its one
  // difference: a missing question or an id that does not match.
  const CodexDesktopQuestionRequest two{"q", "d1", {single("s"), single("t")}};
  auto answeredBoth = interactionFor(two, {"A"}, "");
  EXPECT_EQ(AppState::codexAnswers(answeredBoth, two), (Map{{"s", {"A"}}, {"t", {"A"}}}));
  auto missing = answeredBoth;
  missing.questions.pop_back();
  EXPECT_FALSE(AppState::codexAnswers(missing, two));  // a different number of questions
  auto renamed = answeredBoth;
  renamed.questions[1].id = "other";
  EXPECT_FALSE(AppState::codexAnswers(renamed, two));
  // No questions on either side gives an empty map, which is a valid answer and not the same as
  // nullopt.
  EXPECT_EQ(AppState::codexAnswers(CardInteraction{}, CodexDesktopQuestionRequest{}), Map{});
}

TEST_F(AnswersTest, ADesktopAnswerGoesToTheBridgeCallback) {
  desktopQuestion({multiple("m"), single("s")});
  store.selectCodexQuestionOption("B", "m", asking);
  store.setCodexQuestionOtherText(" note ", "m", asking);
  store.selectCodexQuestionOption("A", "s", asking);
  store.submitSelectedInteraction(asking);
  // The card is marked before the resolver has been called; the call and its reply happen in
  // runPending.
  EXPECT_EQ(recorded("codex:q").delivery, DeliveryState::Submitted);
  EXPECT_EQ(store.notice().get(), "正在提交给 Codex Desktop…");
  scheduler.runPending();
  ASSERT_EQ(resolver.calls.size(), 1u);
  EXPECT_EQ(resolver.calls[0].sessionID, "codex:q");
  EXPECT_EQ(resolver.calls[0].requestID, "d1");
  // B comes before the typed note, whose spaces are trimmed, and the single choice sends its one
  // option.
  EXPECT_EQ(resolver.calls[0].answers, (AppState::CodexAnswerMap{{"m", {"B", "note"}}, {"s", {"A"}}}));
  EXPECT_EQ(store.notice().get(), "handed on");
  // A successful reply means only that the answer was handed on, so the card stays Submitted until
  // the bridge confirms this session and request.
  EXPECT_EQ(recorded("codex:q").delivery, DeliveryState::Submitted);
  store.confirmCodexDesktopQuestion("q", "d1");
  EXPECT_EQ(recorded("codex:q").delivery, DeliveryState::Confirmed);
}

TEST_F(AnswersTest, AnIncompleteDesktopAnswerIsNotSubmitted) {
  desktopQuestion({single("s"), single("t")});
  store.selectCodexQuestionOption("A", "s", asking);  // "t" unanswered
  store.submitSelectedInteraction(asking);
  scheduler.runPending();
  // One unanswered question holds back the whole answer: there is no call, no notice and no change
  // of delivery.
  EXPECT_TRUE(resolver.calls.empty());
  EXPECT_EQ(recorded("codex:q").delivery, DeliveryState::Idle);
  EXPECT_FALSE(store.notice().get());
}

TEST_F(AnswersTest, ADesktopAnswerTheBridgeCouldNotSendStaysAnswerable) {
  desktopQuestion({single("s")});
  store.selectCodexQuestionOption("A", "s", asking);
  resolver.reply = LiveApprovalResolution::failure("Codex Desktop 未响应");
  store.submitSelectedInteraction(asking);
  scheduler.runPending();
  // A failed reply reopens the card but keeps the choice, so the second submit below works without
  // choosing again.
  EXPECT_EQ(recorded("codex:q").delivery, DeliveryState::Idle);
  EXPECT_EQ(answered().selectedOptions, std::vector<std::string>{"A"});
  EXPECT_EQ(store.notice().get(), "Codex Desktop 未响应");

  // The bridge reports later that a handed-on answer was not taken.
  resolver.reply = LiveApprovalResolution::success("已提交");
  store.submitSelectedInteraction(asking);
  scheduler.runPending();
  store.unconfirmCodexDesktopQuestion("q", "d1");
  EXPECT_EQ(recorded("codex:q").delivery, DeliveryState::Unconfirmed);
}

// ---------------------------------------------------------------- approvals

TEST_F(AnswersTest, ApprovalOutcomes) {
  struct Case {
    const char* name;
    const char* option;
    bool installed;
    std::optional<LiveApprovalResolution> reply;
    DeliveryState want;
    std::string notice;
  };
  const Case cases[] = {
      {"allowed and handed on", kAllow, true, LiveApprovalResolution::success("已提交一次性允许；等待原工具事件确认"),
       DeliveryState::Submitted, "已提交一次性允许；等待原工具事件确认"},
      {"denied and handed on", kDeny, true, LiveApprovalResolution::success("已提交一次性拒绝；等待原工具事件确认"),
       DeliveryState::Submitted, "已提交一次性拒绝；等待原工具事件确认"},
      {"not recorded, so not sent", kAllow, true,
       LiveApprovalResolution::failure("无法保存本机审批记录；本次没有向原工具发送决定"), DeliveryState::Idle,
       "无法保存本机审批记录；本次没有向原工具发送决定"},
      {"no application yet", kAllow, false, std::nullopt, DeliveryState::Idle, "审批提交接口尚未就绪；请回原工具处理"},
  };
  // Each case gets its own store, because a card that stays Submitted could not be answered again.
  // The scheduler is shared, so runPending must finish a case before the next one starts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState fresh{scheduler, defaults};
    RecordingResolver application;
    application.reply = c.reply;
    if (c.installed) application.install(fresh);
    fresh.live().restore({approving});
    fresh.live().observeEvent(eventFor("codex", "a", E::ApprovalRequested, {{"request_id", "r1"}}));
    fresh.selectInteractionOption(c.option, approving, "r1");
    fresh.submitSelectedInteraction(approving, "r1");
    // This holds for each case, even with no application installed: the outcome is decided later,
    // when the scheduler runs.
    EXPECT_EQ(fresh.liveInteractions().get().at("codex:a").delivery, DeliveryState::Submitted);
    EXPECT_EQ(fresh.notice().get(), "正在记录并提交一次性审批…");
    scheduler.runPending();
    if (c.installed) {
      ASSERT_EQ(application.calls.size(), 1u);
      EXPECT_EQ(application.calls[0].requestID, "r1");
      EXPECT_EQ(application.calls[0].allowOnce, c.option == std::string(kAllow));
    }
    const auto& interaction = fresh.liveInteractions().get().at("codex:a");
    EXPECT_EQ(interaction.delivery, c.want);
    EXPECT_EQ(interaction.selectedOption, c.option);
    EXPECT_EQ(fresh.task().get().interaction, interaction);
    EXPECT_EQ(fresh.notice().get(), c.notice);
    // An answer that did not leave can be given again.
    EXPECT_EQ(fresh.canSubmitIslandInteraction(), c.want == DeliveryState::Idle);
  }
}

TEST_F(AnswersTest, TwoDecisionsAtTheSameMomentMakeOneCall) {
  resolver.reply.reset();  // the application is still working on the first
  store.selectInteractionOption(kAllow, approving, "r1");
  store.submitSelectedInteraction(approving, "r1");  // the click
  // Given no session, this aims at the selected card, which is a. That card is already Submitted,
  // so neither the new choice nor the second submit takes effect.
  store.selectInteractionOption(kDeny);               // the shortcut
  store.submitSelectedInteraction();
  scheduler.runPending();
  ASSERT_EQ(resolver.calls.size(), 1u);
  EXPECT_EQ(resolver.calls[0].allowOnce, true);
  EXPECT_EQ(recorded("codex:a").selectedOption, kAllow);

  // A second reply for the same call is not applied.
  resolver.heldReply(LiveApprovalResolution::success("first"));
  // Applied, this failure would put the card back to Idle and change the notice; both checks below
  // show that it did neither.
  resolver.heldReply(LiveApprovalResolution::failure("second"));
  EXPECT_EQ(store.notice().get(), "first");
  EXPECT_EQ(recorded("codex:a").delivery, DeliveryState::Submitted);
}

TEST_F(AnswersTest, AReplyForAReplacedRequestIsDropped) {
  resolver.reply.reset();
  store.selectInteractionOption(kAllow, approving, "r1");
  store.submitSelectedInteraction(approving);
  scheduler.runPending();
  approval("a", "r9");  // a new request while the application works on r1
  const auto before = store.notice().get();
  // The reply belongs to r1 while the card now holds r9. Applying it would show "late" for a
  // request nobody has answered.
  resolver.heldReply(LiveApprovalResolution::failure("late"));
  EXPECT_EQ(store.notice().get(), before);
  EXPECT_EQ(recorded("codex:a").requestID, "r9");
  EXPECT_EQ(recorded("codex:a").delivery, DeliveryState::Idle);
  EXPECT_FALSE(recorded("codex:a").selectedOption);
}

TEST_F(AnswersTest, SubmissionsThatDoNotFitAreRefusedSilently) {
  struct Case {
    const char* name;
    std::optional<AgentSession> session;
    std::optional<std::string> requestID;
  };
  store.selectInteractionOption(kAllow, approving, "r1");
  // A valid choice is already recorded on a, so the first case can be refused for its request id
  // alone. The second names a session that was never restored.
  const Case cases[] = {
      {"another request", approving, "r-old"},
      {"a session that is not live", sessionFor("codex", "gone", S::WaitingApproval), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.submitSelectedInteraction(c.session, c.requestID);
  }
  // No option chosen on the other card.
  store.submitSelectedInteraction(otherApproving, "r2");
  scheduler.runPending();
  EXPECT_TRUE(resolver.calls.empty());
  EXPECT_EQ(recorded("codex:a").delivery, DeliveryState::Idle);
  EXPECT_EQ(recorded("codex:c").delivery, DeliveryState::Idle);
  EXPECT_FALSE(store.notice().get());

  // Expired and confirmed requests are no longer answerable.
  store.selectInteractionOption(kAllow, approving, "r1");
  // The choice was made just before, so what blocks the submit is the Expired state and not a
  // missing option.
  store.live().markApprovalUnconfirmed("codex:a", "r1");
  store.submitSelectedInteraction(approving, "r1");
  scheduler.runPending();
  EXPECT_TRUE(resolver.calls.empty());
  EXPECT_EQ(recorded("codex:a").delivery, DeliveryState::Expired);

  // A request the agent withdrew leaves nothing to answer.
  store.selectInteractionOption(kDeny, otherApproving, "r2");
  store.live().observeEvent(eventFor("codex", "c", E::InteractionCancelled));
  // Choosing again after the withdrawal must not bring the card back; the last check finds no
  // entry for c.
  store.selectInteractionOption(kDeny, otherApproving, "r2");
  store.submitSelectedInteraction(otherApproving, "r2");
  scheduler.runPending();
  EXPECT_TRUE(resolver.calls.empty());
  EXPECT_FALSE(store.liveInteractions().get().contains("codex:c"));
}

TEST_F(AnswersTest, AReplyAfterTheStoreIsGoneDoesNothing) {
  // Held by pointer so the store can be destroyed while the resolver, which outlives it, still
  // keeps the reply callback.
  auto owned = std::make_unique<AppState>(scheduler, defaults);
  RecordingResolver application;
  application.reply.reset();
  application.install(*owned);
  owned->live().restore({approving});
  owned->live().observeEvent(eventFor("codex", "a", E::ApprovalRequested, {{"request_id", "r1"}}));
  owned->selectInteractionOption(kAllow, approving);
  owned->submitSelectedInteraction(approving);
  // Must run before the store is destroyed, since this is where the resolver receives the call and
  // its callback.
  scheduler.runPending();
  ASSERT_TRUE(application.heldReply);
  owned.reset();
  application.heldReply(LiveApprovalResolution::success("too late"));  // must not touch the freed store
}

// ---------------------------------------------------------------- switches

TEST_F(AnswersTest, SwitchingIslandAnsweringOffDropsAnUnsentChoice) {
  store.selectInteractionOption(kAllow, approving, "r1");
  store.setIslandInteractionEnabled(false);
  EXPECT_FALSE(recorded("codex:a").selectedOption);
  EXPECT_FALSE(store.task().get().interaction->selectedOption);
  // Switching back on does not restore the dropped choice; it has to be made again.
  store.setIslandInteractionEnabled(true);
  EXPECT_FALSE(recorded("codex:a").selectedOption);

  // A submitted answer stays as it is.
  resolver.reply.reset();
  store.selectInteractionOption(kAllow, approving, "r1");
  store.submitSelectedInteraction(approving);
  store.setIslandInteractionEnabled(false);
  EXPECT_EQ(recorded("codex:a").selectedOption, kAllow);
  EXPECT_EQ(recorded("codex:a").delivery, DeliveryState::Submitted);
}

TEST_F(AnswersTest, TheDesktopBridgeSwitchCallsTheApplicationOncePerChange) {
  std::vector<bool> calls;
  resolver.host.onCodexDesktopIPCEnabledChanged = [&](bool enabled) { calls.push_back(enabled); };
  // Three calls make two changes: the repeated true is ignored, so the application sees true and
  // then false. The status text and the stored setting are updated by the same call.
  store.setCodexDesktopIPCEnabled(true);
  EXPECT_EQ(store.codexDesktopIPCStatus().get(), "正在连接 Codex Desktop IPC…");
  EXPECT_TRUE(store.preferences().settings().codexDesktopIPCEnabled.get());
  store.setCodexDesktopIPCEnabled(true);
  store.setCodexDesktopIPCEnabled(false);
  EXPECT_EQ(store.codexDesktopIPCStatus().get(), "已断开");
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

// ---------------------------------------------------------------- demo answers

class DemoAnswersTest : public ::testing::Test {
 protected:
  // The scenario is selected before it is started, and it puts an interaction on the current task
  // with no session restored.
  void start(SimulationScenario scenario) {
    store.demo().setSelectedScenario(scenario);
    store.demo().startScenario();
  }
  velmoran::testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  AppState store{scheduler, defaults};
};

TEST_F(DemoAnswersTest, OneStepAnswer) {
  start(SimulationScenario::Approval);
  // submitInteraction chooses and submits in one step. A text that is not among the options leaves
  // the card Idle, so a real option can still follow.
  store.submitInteraction("不存在");
  EXPECT_EQ(store.task().get().interaction->delivery, DeliveryState::Idle);
  store.submitInteraction("拒绝");
  EXPECT_EQ(store.task().get().interaction->delivery, DeliveryState::Submitted);
  EXPECT_EQ(store.task().get().interaction->selectedOption, "拒绝");
  EXPECT_EQ(store.notice().get(), "已提交“拒绝”；等待模拟确认");
  // The first answer stands: once submitted, the card takes no other option.
  store.submitInteraction("允许一次");  // already submitted
  EXPECT_EQ(store.task().get().interaction->selectedOption, "拒绝");
}

TEST_F(DemoAnswersTest, ATypedAnswerWinsForAQuestionAndNothingAnsweredIsRefused) {
  start(SimulationScenario::Question);
  store.submitSelectedInteraction();
  EXPECT_EQ(store.task().get().interaction->delivery, DeliveryState::Idle);  // nothing chosen or typed
  store.selectInteractionOption("先优化视觉");
  // Typed after choosing, because choosing an option clears the draft. On submit the typed text
  // wins: it is stored trimmed and the option is cleared, while the draft keeps its spaces.
  store.setCustomResponseDraft("  自己的回答 ");
  store.submitSelectedInteraction();
  const auto& interaction = *store.task().get().interaction;
  EXPECT_EQ(interaction.delivery, DeliveryState::Submitted);
  EXPECT_EQ(interaction.customResponse, "自己的回答");
  EXPECT_FALSE(interaction.selectedOption);
  EXPECT_EQ(store.notice().get(), "已提交自定义回答；等待模拟确认");
  EXPECT_EQ(store.customResponseDraft().get(), "  自己的回答 ");  // kept
}

TEST_F(DemoAnswersTest, AChosenOptionIsSubmittedAndTheOneStepAnswerIsDemoOnly) {
  start(SimulationScenario::Question);
  store.selectInteractionOption("先补充状态机");
  store.submitSelectedInteraction();
  EXPECT_EQ(store.notice().get(), "已提交“先补充状态机”；等待模拟确认");

  // A second store with a live approval. The option passed is one its card offers, so the one-step
  // answer is ignored because the card is live and not because the text is unknown.
  AppState live{scheduler, defaults};
  live.live().restore({sessionFor("codex", "a", S::WaitingApproval)});
  live.live().observeEvent(eventFor("codex", "a", E::ApprovalRequested, {{"request_id", "r1"}}));
  live.submitInteraction("允许一次");
  EXPECT_EQ(live.liveInteractions().get().at("codex:a").delivery, DeliveryState::Idle);
  EXPECT_FALSE(live.notice().get());
}

}  // namespace
}  // namespace velmoran::state
