// The task card's, the interaction card's and the strips' presenters.
#include <gtest/gtest.h>

#include "island/compact_interaction_presenter.h"
#include "island/live_task_card_presenter.h"
#include "island/task_strips_presenter.h"
#include "island/island_test_support.h"

namespace velmoran::island {
namespace {

using ledger::AgentSessionState;
using state::DeliveryState;
using state::InteractionKind;
using state::TaskStatus;

// A fixed clock reading for the presenter inputs, so texts that depend on the time between two
// instants come out the same on every run. The interval cases below are offsets from it.
const Instant kNow = Instant::fromMillis(1'740'816'930'000);

// The base input of a demo card: no session is set, and a test changes just the fields it is
// about. The elapsed text is a ready-made string here, while live cards compute theirs from a work
// interval.
LiveTaskCardInput demoInput() {
  LiveTaskCardInput input;
  input.task.project = "velmoran";
  input.task.title = "整理本地工作记录";
  input.task.source = "Codex CLI";
  input.task.model = "gpt-5";
  input.task.elapsed = "03:12";
  input.task.status = TaskStatus::Working;
  input.now = kNow;
  return input;
}

// Builds on the demo input, so the task keeps its demo texts and its Working status whatever state
// is passed. A live expectation such as the failed border therefore depends on the session's state
// winning over the task's.
LiveTaskCardInput liveInput(const std::string& provider, AgentSessionState state) {
  LiveTaskCardInput input = demoInput();
  input.isLiveMode = true;
  input.session = island_test_support::session(provider, "s1", state, "修复登录");
  return input;
}

TEST(LiveTaskCardPresenterTest, DemoCardWithoutASessionUsesTheDemoTask) {
  LiveTaskCardInput input = demoInput();
  // This status is a finished one, which would keep the tool out of the running tools section. It
  // still has to appear in the status line's details.
  input.task.toolActivities = {{{}, "Bash", "已完成", ""}};
  const LiveTaskCardModel model = presentLiveTaskCard(input);
  EXPECT_EQ(model.ringProvider, "codex");
  EXPECT_EQ(model.state, AgentSessionState::Working);
  ASSERT_TRUE(model.elapsed);
  EXPECT_EQ(model.elapsed->text, "03:12");
  // The demo's elapsed text passes through unchanged and carries no tooltip, unlike a live card,
  // whose label explains that it shows the latest run.
  EXPECT_EQ(model.elapsed->toolTip, "");
  EXPECT_EQ(model.stateText, "运行中");
  EXPECT_EQ(model.details, std::vector<std::string>{"Bash"});  // any status counts for the tool name
  EXPECT_EQ(model.actions.jumpLabel, "模拟跳转到原工具");
  EXPECT_FALSE(model.actions.readAloud);
  EXPECT_EQ(model.visibilityCaption, "隐藏任务");
}

TEST(LiveTaskCardPresenterTest, DemoStatusMapsToSessionStates) {
  // Pairs a demo status with the session state that stands in for it when no session is passed.
  // Two are not one-to-one by name: Idle becomes Detected, and Waiting becomes WaitingQuestion
  // rather than WaitingApproval.
  const std::pair<TaskStatus, AgentSessionState> kCases[] = {
      {TaskStatus::Idle, AgentSessionState::Detected},   {TaskStatus::Working, AgentSessionState::Working},
      {TaskStatus::Waiting, AgentSessionState::WaitingQuestion},
      {TaskStatus::Completed, AgentSessionState::Completed}, {TaskStatus::Failed, AgentSessionState::Failed},
      {TaskStatus::Cancelled, AgentSessionState::Cancelled}};
  for (const auto& [status, want] : kCases) {
    state::TaskCard task;
    task.status = status;
    EXPECT_EQ(cardState(task, std::nullopt), want);
  }
}

TEST(LiveTaskCardPresenterTest, ModelShownOnlyWhenKnownAndSwitchedOn) {
  // The label and the source tooltip must agree: once the model is switched off, or holds the
  // placeholder 未提供, both drop it. The tooltip then ends after the source, with no trailing
  // separator.
  struct Case {
    bool showModel;
    const char* model;
    // An empty optional means that no model label is shown at all, which differs from a label with
    // empty text.
    std::optional<std::string> want;
    const char* tooltip;
  } const kCases[] = {
      {true, "gpt-5", "gpt-5", "Codex CLI · gpt-5"},
      {true, "未提供", std::nullopt, "Codex CLI"},
      {false, "gpt-5", std::nullopt, "Codex CLI"},
  };
  for (const Case& c : kCases) {
    LiveTaskCardInput input = demoInput();
    input.showModel = c.showModel;
    input.task.model = c.model;
    const LiveTaskCardModel model = presentLiveTaskCard(input);
    EXPECT_EQ(model.model, c.want) << c.model;
    EXPECT_EQ(model.actions.sourceToolTip, c.tooltip) << c.model;
  }
}

TEST(LiveTaskCardPresenterTest, ElapsedLabelFollowsTheWorkInterval) {
  // An interval without an end is still running, so it is measured against now: 65 seconds back
  // reads 01:05. That holds only in a working state; while the session waits for approval the same
  // interval gives a dash.
  const ledger::WorkIntervalTiming open{kNow.plusSeconds(-65), std::nullopt};
  // A closed interval is measured between its own ends: 600 - 353 = 247 seconds, which reads
  // 04:07. It stays fixed, so the label does not tick, and the session's waiting state does not
  // blank it.
  const ledger::WorkIntervalTiming closed{kNow.plusSeconds(-600), kNow.plusSeconds(-353)};
  // A start 30 seconds ahead of now would give a negative time. The label holds it at 00:00 and
  // keeps ticking, so it begins to count once now passes the start.
  const ledger::WorkIntervalTiming future{kNow.plusSeconds(30), std::nullopt};
  struct Case {
    const char* name;
    AgentSessionState state;
    std::optional<ledger::WorkIntervalTiming> interval;
    const char* text;
    bool ticking;
  } const kCases[] = {
      {"not loaded", AgentSessionState::Working, std::nullopt, "—", false},
      {"open and working", AgentSessionState::Working, open, "01:05", true},
      {"open but waiting", AgentSessionState::WaitingApproval, open, "—", false},
      {"closed", AgentSessionState::WaitingApproval, closed, "04:07", false},
      {"starts in the future", AgentSessionState::Working, future, "00:00", true},
  };
  for (const Case& c : kCases) {
    LiveTaskCardInput input = liveInput("codex", c.state);
    input.workInterval = c.interval;
    const LiveTaskCardModel model = presentLiveTaskCard(input);
    ASSERT_TRUE(model.elapsed) << c.name;
    EXPECT_EQ(model.elapsed->text, c.text) << c.name;
    EXPECT_EQ(model.elapsed->ticking, c.ticking) << c.name;
    // The tooltip is the same even for the dash, so it does not depend on an interval having been
    // loaded.
    EXPECT_EQ(model.elapsed->toolTip, "最近运行时段") << c.name;
  }
  // Switching the elapsed time off removes the label altogether; a dash would instead mean that
  // there is no time to show yet.
  LiveTaskCardInput hidden = liveInput("codex", AgentSessionState::Working);
  hidden.showElapsed = false;
  EXPECT_FALSE(presentLiveTaskCard(hidden).elapsed);
}

TEST(LiveTaskCardPresenterTest, SectionsFollowTheSwitchesAndTheRetryOffer) {
  LiveTaskCardInput input = liveInput("codex", AgentSessionState::WaitingQuestion);
  input.task.interaction = state::CardInteraction{};
  input.task.agents = {{{}, "a", TaskStatus::Working, "x"}, {{}, "b", TaskStatus::Completed, "y"}};
  // The last status ends in a space, so it does not match. The comparison is exact and untrimmed,
  // which leaves Bash as the one running tool of the three.
  input.task.toolActivities = {{{}, "Bash", "进行中", ""}, {{}, "Read", "完成", ""}, {{}, "Grep", "进行中 ", ""}};
  LiveTaskCardModel all = presentLiveTaskCard(input);
  EXPECT_TRUE(all.interaction);
  ASSERT_EQ(all.workingAgents.size(), 1u);
  EXPECT_EQ(all.workingAgents[0].name, "a");
  ASSERT_EQ(all.runningTools.size(), 1u);  // exactly "进行中"
  EXPECT_EQ(all.runningTools[0].name, "Bash");
  // The two places count differently on purpose: the agent section lists the one that is working,
  // while the status line says 2, finished agent included.
  EXPECT_EQ(all.details.back(), "子 Agent 2 个") << "the status line counts every agent";

  // All three switches go off while the task still holds an interaction, agents and tools, so an
  // empty result can come only from the switches.
  input.showFlexibleInteractions = input.showFlexibleAgents = input.showFlexibleTools = false;
  EXPECT_FALSE(presentLiveTaskCard(input).hasSections());
  // The record carries s1, the id liveInput gives its session, and is in the Available state. With
  // the switches still off, this offer alone has to bring back the strip and the interaction
  // group, but not the agents.
  input.retryRecord = state::CodexRetryRecord{"s1", "t1", state::CodexRetryQueueState::Available, std::nullopt, kNow};
  const LiveTaskCardModel retry = presentLiveTaskCard(input);
  EXPECT_TRUE(retry.showsRetryStrip);
  EXPECT_TRUE(retry.interaction) << "a retry offer opens the interaction group";
  EXPECT_TRUE(retry.workingAgents.empty());
}

TEST(LiveTaskCardPresenterTest, ActionsRowByModeProviderAndHover) {
  // Three separate rules meet in this table. The source icon gives way whenever the actions are
  // expanded; reading aloud needs a Codex session in live mode; the jump label follows live mode
  // first and the provider's name second.
  struct Case {
    const char* name;
    // With live mode on but no session there is no provider to name, so the jump label falls back
    // to the general 打开AI 工具.
    std::optional<std::string> provider;  // none: demo card without a selected session
    bool live;
    bool expanded;
    bool showsIcon;
    bool readAloud;
    const char* jump;
  } const kCases[] = {
      {"demo at rest", std::nullopt, false, false, true, false, "模拟跳转到原工具"},
      {"demo hovered", std::nullopt, false, true, false, false, "模拟跳转到原工具"},
      {"live without a target", std::nullopt, true, false, true, false, "打开AI 工具"},
      {"live Codex hovered", "codex", true, true, false, true, "打开Codex"},
      {"Codex outside live mode", "codex", false, true, false, false, "模拟跳转到原工具"},
      {"WorkBuddy", "workbuddy", true, true, false, false, "打开WorkBuddy"},
      {"DeepSeek Harness", "deepseek", true, false, true, false, "打开DeepSeek Harness"},
  };
  for (const Case& c : kCases) {
    LiveTaskCardInput input = c.provider ? liveInput(*c.provider, AgentSessionState::Working) : demoInput();
    // Has to come after the input is built, because liveInput turns live mode on. Without this
    // line the row for Codex outside live mode would test the live case instead.
    input.isLiveMode = c.live;
    input.actionsExpanded = c.expanded;
    const TaskActionsModel actions = presentLiveTaskCard(input).actions;
    EXPECT_EQ(actions.expanded, c.expanded) << c.name;
    EXPECT_EQ(actions.showsSourceIcon, c.showsIcon) << c.name;
    EXPECT_EQ(actions.readAloud.has_value(), c.readAloud) << c.name;
    EXPECT_EQ(actions.jumpLabel, c.jump) << c.name;
  }
  LiveTaskCardInput loading = liveInput("codex", AgentSessionState::Working);
  loading.isLoadingReadAloud = true;
  // Copied out of the optional, since the model it belongs to is a temporary that is gone after
  // this statement. While a reply loads the button stays in place, disabled, and its tooltip tells
  // why.
  const ReadAloudButtonModel read = *presentLiveTaskCard(loading).actions.readAloud;
  EXPECT_FALSE(read.enabled);
  EXPECT_EQ(read.toolTip, "正在读取 Codex 回复…");
  // Loading is cleared before speaking is set, so the stop symbol and its name are checked for
  // speech alone and not for both flags at once.
  loading.isLoadingReadAloud = false;
  loading.isSpeakingReadAloud = true;
  loading.task.isPinned = true;
  const TaskActionsModel speaking = presentLiveTaskCard(loading).actions;
  EXPECT_EQ(speaking.readAloud->symbol, "stop.fill");
  EXPECT_EQ(speaking.readAloud->accessibleName, "停止朗读");
  EXPECT_EQ(speaking.pinSymbol, "pin.fill");
  EXPECT_EQ(speaking.pinLabel, "取消固定任务");
  EXPECT_TRUE(speaking.pinActive);
}

TEST(LiveTaskCardPresenterTest, FailureActionAndReason) {
  ledger::AgentSession failed = island_test_support::session("codex", "s1", AgentSessionState::Failed, "t");
  // The flag decides between the two actions of a failed session: true gives 重试, false gives 打开.
  // Without a session the action is still Open, so a failed demo card keeps a button.
  EXPECT_EQ(failureAction(failed, true, AgentSessionState::Failed)->title, "重试");
  EXPECT_EQ(failureAction(failed, false, AgentSessionState::Failed)->title, "打开");
  EXPECT_EQ(failureAction(std::nullopt, false, AgentSessionState::Failed)->kind, state::TaskFailureActionKind::Open);
  EXPECT_FALSE(failureAction(std::nullopt, false, AgentSessionState::Working));
  // The session and the passed state both leave Failed here while the flag stays true. A retry
  // flag alone must not bring up an action on a card that has not failed.
  failed.state = AgentSessionState::Completed;
  EXPECT_FALSE(failureAction(failed, true, AgentSessionState::Completed));

  state::TaskCard task;
  task.failureReason = "工具失败";
  // The reason on the task is shown as it is, but only in the Failed state: the same task yields
  // nothing while Working. A failed card with no reason of its own falls back to the general 任务失败.
  EXPECT_EQ(displayFailureReason(task, std::nullopt, AgentSessionState::Failed), "工具失败");
  EXPECT_FALSE(displayFailureReason(task, std::nullopt, AgentSessionState::Working));
  EXPECT_EQ(displayFailureReason({}, std::nullopt, AgentSessionState::Failed), "任务失败");
}

TEST(LiveTaskCardPresenterTest, ShakeOnlyOnAFreshFailure) {
  // The first argument is the state before. No earlier state counts as a fresh failure, whereas
  // Failed after Failed does not, so a refresh of a failed card does not shake it again.
  EXPECT_TRUE(shakesOnFailure(std::nullopt, AgentSessionState::Failed));
  EXPECT_TRUE(shakesOnFailure(AgentSessionState::Working, AgentSessionState::Failed));
  EXPECT_FALSE(shakesOnFailure(AgentSessionState::Failed, AgentSessionState::Failed));
  EXPECT_FALSE(shakesOnFailure(AgentSessionState::Working, AgentSessionState::Completed));
}

TEST(LiveTaskCardPresenterTest, FontSizesBorderAndVisibilityCaption) {
  EXPECT_EQ(CardFontSizes::forSetting("标准"), CardFontSizes{});
  // A setting that is not known gives the standard sizes, the same as 标准, rather than an error or
  // empty sizes.
  EXPECT_EQ(CardFontSizes::forSetting("巨大"), CardFontSizes{});
  EXPECT_DOUBLE_EQ(CardFontSizes::forSetting("紧凑").title, 13.34);
  EXPECT_DOUBLE_EQ(CardFontSizes::forSetting("紧凑").agentHeader, 10.81);
  EXPECT_DOUBLE_EQ(CardFontSizes::forSetting("大号").status, 13.92);

  const LiveTaskCardModel failed = presentLiveTaskCard(liveInput("codex", AgentSessionState::Failed));
  // The task behind this input still says Working; the colour and both opacities come from the
  // session's Failed state.
  EXPECT_EQ(failed.borderColor, Color::hex("#FB7185"));
  EXPECT_DOUBLE_EQ(failed.borderOpacity, 0.26);
  EXPECT_DOUBLE_EQ(failed.borderHoveredOpacity, 0.42);
  EXPECT_EQ(presentLiveTaskCard(liveInput("codex", AgentSessionState::Closed)).stateColor, Color::hex("#94A3B8"));

  ledger::AgentSession hidden = island_test_support::session("codex", "s", AgentSessionState::Working, "t");
  hidden.isHidden = true;
  // The flag says true, yet the hidden session makes the title offer to restore, so the session's
  // own mark wins. With no session the flag decides, and false gives the same title.
  EXPECT_EQ(TaskCardVisibilityAction::title(hidden, true), "恢复任务");
  EXPECT_EQ(TaskCardVisibilityAction::title(std::nullopt, false), "恢复任务");
}

// A live input gets a Codex session waiting for approval whatever the kind, so the question cases
// are told apart by the interaction's kind and not by the session's state. A demo input has no
// session at all.
CompactInteractionInput interactionInput(InteractionKind kind, bool live, bool canSubmit) {
  CompactInteractionInput input;
  input.interaction.kind = kind;
  input.interaction.title = "需要确认";
  input.interaction.prompt = "允许运行 Bash？";
  input.isLiveMode = live;
  input.canSubmit = canSubmit;
  if (live) input.session = island_test_support::session("codex", "s1", AgentSessionState::WaitingApproval, "t");
  return input;
}

TEST(CompactInteractionPresenterTest, DeliveryLabelSubmitAndOpenInTool) {
  // The submit button also serves as a status display: it stays after submission, confirmation or
  // expiry with another title. It disappears in the two Idle cases that cannot submit, where
  // opening the original tool is offered instead.
  struct Case {
    const char* name;
    InteractionKind kind;
    bool live;
    bool canSubmit;
    DeliveryState delivery;
    const char* label;
    bool submit;
    const char* submitTitle;
    bool openInTool;
  } const kCases[] = {
      {"live approval to answer", InteractionKind::Approval, true, true, DeliveryState::Idle, "未提交", true, "提交", false},
      {"live approval elsewhere", InteractionKind::Approval, true, false, DeliveryState::Idle, "请在原工具处理", false,
       "提交", true},
      {"submitted approval", InteractionKind::Approval, true, false, DeliveryState::Submitted, "已提交，等待确认", true,
       "等待确认", false},
      {"expired approval", InteractionKind::Approval, true, false, DeliveryState::Expired, "已过期", true, "已过期", true},
      {"live Codex question", InteractionKind::Question, true, true, DeliveryState::Idle, "等待你的回复", true, "提交",
       false},
      {"Codex question elsewhere", InteractionKind::Question, true, false, DeliveryState::Idle, "请在原工具回答", false,
       "提交", true},
      {"confirmed Codex question", InteractionKind::Question, true, false, DeliveryState::Confirmed,
       "Codex 已接收（本轮继续）", true, "已确认", false},
      {"demo plan", InteractionKind::Plan, false, true, DeliveryState::Idle, "未提交", true, "提交", false},
      {"unconfirmed demo", InteractionKind::Question, false, true, DeliveryState::Unconfirmed, "未确认送达", true,
       "需人工确认", false},
  };
  for (const Case& c : kCases) {
    CompactInteractionInput input = interactionInput(c.kind, c.live, c.canSubmit);
    input.interaction.delivery = c.delivery;
    const CompactInteractionModel model = presentCompactInteraction(input);
    EXPECT_EQ(model.deliveryLabel, c.label) << c.name;
    EXPECT_EQ(model.showsSubmit, c.submit) << c.name;
    EXPECT_EQ(model.submitTitle, c.submitTitle) << c.name;
    EXPECT_EQ(model.openInToolTitle.has_value(), c.openInTool) << c.name;
  }
  // Differs from the Codex input below only in the provider. DeepSeek gets no way to open the
  // request in its tool, even though it cannot be submitted here either.
  CompactInteractionInput deepseek = interactionInput(InteractionKind::Approval, true, false);
  deepseek.session->provider = "deepseek";
  EXPECT_FALSE(presentCompactInteraction(deepseek).openInToolTitle);
  CompactInteractionInput codex = interactionInput(InteractionKind::Approval, true, false);
  EXPECT_EQ(presentCompactInteraction(codex).openInToolTitle, "在 Codex 中查看");
}

TEST(CompactInteractionPresenterTest, ApprovalOptionsAndSubmitEnabling) {
  CompactInteractionInput input = interactionInput(InteractionKind::Approval, true, true);
  input.interaction.options = {"允许一次", "拒绝一次"};
  input.interaction.selectedOption = "拒绝一次";
  // Validity comes in from the store as its own flag; the presenter is given it in addition to the
  // selected option.
  input.storeHasValidResponse = true;
  CompactInteractionModel model = presentCompactInteraction(input);
  EXPECT_EQ(model.headerSymbol, "hand.raised.fill");
  EXPECT_EQ(model.badge, "一次性审批");
  // The choices of an approval are drawn as flat options, so there is no answer area beside them.
  EXPECT_EQ(model.answerArea, AnswerArea::None);
  ASSERT_EQ(model.flatOptions.size(), 2u);
  EXPECT_FALSE(model.flatOptions[0].selected);
  EXPECT_EQ(model.flatOptions[1].symbol, "largecircle.fill.circle");
  EXPECT_TRUE(model.flatOptions[1].enabled);
  EXPECT_TRUE(model.submitEnabled);

  // Only the delivery changes: the choice, the valid response and the permission to submit all
  // stay. Submission alone must lock the options and the button, so the same request cannot be
  // answered twice from the card.
  input.interaction.delivery = DeliveryState::Submitted;
  model = presentCompactInteraction(input);
  EXPECT_FALSE(model.flatOptions[0].enabled);
  EXPECT_FALSE(model.submitEnabled);
  EXPECT_EQ(model.deliveryColor, Color::hex("#FBBF24"));
}

TEST(CompactInteractionPresenterTest, QuestionsSecretsAndFreeText) {
  CompactInteractionInput input = interactionInput(InteractionKind::Question, true, true);
  // The flags after the options stand for several choices, a free field for another answer, and a
  // secret. This question takes several choices, hence square symbols with b already ticked; the
  // next takes one, hence circles.
  state::InteractionQuestion multi{"q1", "范围", "改哪些？", {"a", "b"}, true, true, false, {"b"}, ""};
  state::InteractionQuestion single{"q2", "方式", "怎么改？", {"x", "y"}, false, false, false, {}, ""};
  input.interaction.questions = {multi, single};
  CompactInteractionModel model = presentCompactInteraction(input);
  ASSERT_EQ(model.answerArea, AnswerArea::Questions);
  EXPECT_EQ(model.questions[0].options[1].symbol, "checkmark.square.fill");
  EXPECT_EQ(model.questions[0].options[0].symbol, "square");
  EXPECT_EQ(model.questions[1].options[0].symbol, "circle");
  EXPECT_TRUE(model.questions[0].showsOtherField);
  EXPECT_FALSE(model.questions[1].showsOtherField);
  EXPECT_TRUE(model.flatOptions.empty());

  // One secret question is enough to strip the options and the free fields from all blocks,
  // including the first, which is not secret itself. The question texts stay readable.
  input.interaction.questions[1].isSecret = true;
  model = presentCompactInteraction(input);
  for (const auto& block : model.questions) {
    EXPECT_TRUE(block.options.empty()) << block.id;
    EXPECT_FALSE(block.showsOtherField) << block.id;
    EXPECT_FALSE(block.question.empty());
  }

  // With no structured questions a live question offers nowhere to type, while a demo question
  // without them falls back to a free text field.
  CompactInteractionInput live = interactionInput(InteractionKind::Question, true, false);
  EXPECT_EQ(presentCompactInteraction(live).answerArea, AnswerArea::None) << "no text field for a live question";
  CompactInteractionInput demo = interactionInput(InteractionKind::Question, false, true);
  EXPECT_EQ(presentCompactInteraction(demo).answerArea, AnswerArea::FreeText);
  EXPECT_FALSE(presentCompactInteraction(demo).submitEnabled) << "a blank draft";
  // Surrounding blanks do not count: this draft has text between its spaces and can be sent, while
  // the next one is only spaces and a line break and counts as empty.
  demo.draft = "  改成异步  ";
  EXPECT_TRUE(presentCompactInteraction(demo).submitEnabled);
  demo.draft = " \n ";
  EXPECT_FALSE(presentCompactInteraction(demo).submitEnabled);
}

TEST(TaskStripsPresenterTest, AgentsToolsAndRetryStates) {
  // A finished agent keeps its row, so the strip shows whatever list it is given. Picking out the
  // working agents is done earlier, when the card's model is built.
  const AgentStripModel agents = presentAgentStrip({{{}, "reviewer", TaskStatus::Completed, "审查"}});
  EXPECT_EQ(agents.header, "并行子 Agent · 1");
  EXPECT_EQ(agents.rows[0].dotColor, Color::hex("#34D399"));
  EXPECT_EQ(agents.rows[0].chipColor, Color::hex("#34D399"));
  EXPECT_EQ(agents.rows[0].statusTitle, "已完成");
  // Empty statuses do not drop a tool here either, and the names keep the order of the input.
  EXPECT_EQ(presentToolStrip({{{}, "A", "", ""}, {{}, "B", "", ""}}), (std::vector<std::string>{"A", "B"}));

  struct Case {
    // Only an Available record offers the retry button. A queued one keeps the warning symbol but
    // changes its title, and a submitted one changes both, so the strip tells how far the retry
    // has come.
    state::CodexRetryQueueState state;
    const char* symbol;
    const char* title;
    bool retry;
  } const kCases[] = {
      {state::CodexRetryQueueState::Available, "exclamationmark.triangle.fill", "Codex 暂时无法继续", true},
      {state::CodexRetryQueueState::Queued, "exclamationmark.triangle.fill", "已加入空输入重试队列", false},
      {state::CodexRetryQueueState::Submitted, "arrow.triangle.2.circlepath", "Codex 已接收空输入重试", false},
  };
  for (const Case& c : kCases) {
    const RetryStripModel model = presentRetryStrip({"s", "t", c.state, std::nullopt, kNow});
    EXPECT_EQ(model.symbol, c.symbol);
    EXPECT_EQ(model.title, c.title);
    EXPECT_EQ(model.offersRetry, c.retry);
  }
}

}  // namespace
}  // namespace velmoran::island
