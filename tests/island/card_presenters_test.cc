// The small presenters of the placeholder cards, the reminder toast, the
// hidden-task card and the demo control sheet.
#include <gtest/gtest.h>

#include "island/demo_controls_presenter.h"
#include "island/hidden_task_card_presenter.h"
#include "island/placeholder_card_presenter.h"
#include "island/reminder_toast_presenter.h"

namespace velmoran::island {
namespace {

using Action = PlaceholderButton::Action;

// Sets the delivery state alone and leaves the other fields at their defaults, since the demo
// controls are tested by delivery.
state::CardInteraction interactionWith(state::DeliveryState delivery) {
  state::CardInteraction interaction;
  interaction.delivery = delivery;
  return interaction;
}

// Expected while Codex is connected but Antigravity is not. It mentions the trust step in Codex
// and points to the buttons that connect the others.
constexpr const char* kCodexFirst =
    "Codex Hook 已写入本机（首次需在 /hooks 审阅信任）；WorkBuddy 与 Antigravity 本机会话目录已自动监听，"
    "也可点击下方按钮一键启用工具级 Hook。";
// Expected when no flag is set at all, so it lists what can be connected.
constexpr const char* kSupported =
    "本机已支持 Codex、WorkBuddy、Antigravity 与 DeepSeek Harness。发起对话或前往设置启用 Hook 后即可实时追踪任务。";
// Expected once something is connected and the Codex advice does not apply.
constexpr const char* kReady =
    "本地监听已就绪；在 Codex、WorkBuddy、Antigravity 或 DeepSeek Harness 中发起对话后，实时任务卡会立即在此呈现。";

// The Codex text depends on a combination of flags: Codex alone gives it, and adding WorkBuddy
// changes nothing, but with Antigravity as well the message becomes the ready one. WorkBuddy or
// DeepSeek Harness alone goes straight to ready.
TEST(PlaceholderCardPresenterTest, WaitingMessageByHookFlags) {
  struct Case {
    const char* name;
    ConnectorFlags flags;
    const char* want;
  } const kCases[] = {
      {"none installed", {}, kSupported},
      {"only DeepSeek Harness", {.deepSeek = true}, kReady},
      {"Codex and WorkBuddy, not Antigravity", {.codex = true, .workBuddy = true}, kCodexFirst},
      {"Codex alone", {.codex = true}, kCodexFirst},
      {"WorkBuddy alone", {.workBuddy = true}, kReady},
      {"all three", {.codex = true, .workBuddy = true, .antigravity = true}, kReady},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(waitingMessage(c.flags), c.want);
  }
}

TEST(PlaceholderCardPresenterTest, WaitingCardOffersToConnectOnlyWhatIsNotConnected) {
  // Keeps titles in display order, so the comparisons below also fail when buttons change places.
  const auto titles = [](const ConnectorFlags& flags) {
    std::vector<std::string> out;
    for (const auto& button : presentWaitingCard(flags).buttons) out.push_back(button.title);
    return out;
  };
  using Titles = std::vector<std::string>;
  // Collapse stays first and settings last; only the connect buttons between them come and go. The
  // settings button therefore moves from index 3 to 2 and then to 1.
  EXPECT_EQ(titles({}), (Titles{"收起灵动岛", "连接 WorkBuddy", "连接 Antigravity", "连接器设置"}));
  EXPECT_EQ(titles({.workBuddy = true}), (Titles{"收起灵动岛", "连接 Antigravity", "连接器设置"}));
  EXPECT_EQ(titles({.workBuddy = true, .antigravity = true}), (Titles{"收起灵动岛", "连接器设置"}));
  // Built without flags so that all four buttons exist, which the fixed indexes below rely on.
  const WaitingCardModel model = presentWaitingCard({});
  EXPECT_EQ(model.buttons[1], (PlaceholderButton{"连接 WorkBuddy", true, Action::ConnectWorkBuddy}));
  EXPECT_EQ(model.buttons[3], (PlaceholderButton{"连接器设置", false, Action::OpenSettings}));
}

// Both cards come from one function and differ by kind. The collapse button is worded differently
// on each, and the paddings differ by one, 15 against 14, so neither value can be shared.
TEST(PlaceholderCardPresenterTest, EmptyCardsDifferInTextsColoursAndPadding) {
  const EmptyCardModel live = presentEmptyCard(EmptyCardModel::Kind::LiveSessions);
  EXPECT_EQ(live.symbol, "checkmark.seal.fill");
  EXPECT_EQ(live.title, "暂无进行中的会话");
  EXPECT_EQ(live.buttons[0].title, "收起灵动岛");
  EXPECT_EQ(live.verticalPadding, 15);
  const EmptyCardModel ignored = presentEmptyCard(EmptyCardModel::Kind::IgnoredSessions);
  EXPECT_EQ(ignored.symbol, "eye.slash.circle.fill");
  EXPECT_EQ(ignored.subtitle, "已忽略的会话可在设置中随时恢复");
  EXPECT_EQ(ignored.buttons[0], (PlaceholderButton{"收起", false, Action::Collapse}));
  EXPECT_EQ(ignored.buttons[1], (PlaceholderButton{"打开设置", true, Action::OpenSettings}));
  EXPECT_EQ(ignored.verticalPadding, 14);
}

TEST(ReminderToastPresenterTest, TintAndSymbolByKind) {
  using Kind = state::IslandReminderKind;
  // Question, approval and plan share one amber tint, so the symbol alone tells them apart.
  const std::tuple<Kind, const char*, const char*> kCases[] = {
      {Kind::Completion, "#34D399", "checkmark.circle.fill"},
      {Kind::Failure, "#FB7185", "exclamationmark.triangle.fill"},
      {Kind::Question, "#FBBF24", "questionmark.bubble.fill"},
      {Kind::Approval, "#FBBF24", "hand.raised.fill"},
      {Kind::Plan, "#FBBF24", "list.bullet.clipboard.fill"},
  };
  for (const auto& [kind, hex, symbol] : kCases) {
    SCOPED_TRACE(symbol);
    state::IslandReminder reminder;
    reminder.kind = kind;
    const ReminderToastModel model = presentReminderToast(reminder);
    EXPECT_EQ(model.tint, Color::hex(hex));
    EXPECT_EQ(model.symbol, symbol);
  }
  // A tint name that is not known falls back to that same amber and does not fail.
  EXPECT_EQ(reminderTint("purple"), Color::hex("#FBBF24"));
}

TEST(HiddenTaskCardPresenterTest, StatusColourTitleAndProgress) {
  using state::TaskStatus;
  // Idle and cancelled share the grey, which leaves the title as the only difference between them.
  const std::tuple<TaskStatus, const char*, const char*> kCases[] = {
      {TaskStatus::Working, "#38BDF8", "工作中"},  {TaskStatus::Waiting, "#FBBF24", "等待处理"},
      {TaskStatus::Completed, "#34D399", "已完成"}, {TaskStatus::Failed, "#FB7185", "失败"},
      {TaskStatus::Idle, "#94A3B8", "待开始"},      {TaskStatus::Cancelled, "#94A3B8", "已取消"},
  };
  for (const auto& [status, hex, title] : kCases) {
    SCOPED_TRACE(title);
    state::TaskCard task;
    task.status = status;
    // The same 0.4 must come through unchanged for each status. A completed task is not raised to
    // 1, and a failed one keeps its bar.
    task.progress = 0.4;
    const HiddenTaskCardModel model = presentHiddenTaskCard(task, false);
    EXPECT_EQ(model.statusColor, Color::hex(hex));
    EXPECT_EQ(model.statusTitle, title);
    EXPECT_TRUE(model.showsProgress);
    EXPECT_EQ(model.progress, 0.4);
  }
  EXPECT_FALSE(presentHiddenTaskCard({}, true).showsProgress) << "no progress bar in live mode";
}

TEST(DemoControlsPresenterTest, OutcomeButtonsFollowTheDelivery) {
  using state::DeliveryState;
  using Outcome = DemoControlsModel::Outcome;
  // An empty argument means that there is no interaction at all, which is not the same as an idle
  // one: the first offers no outcome, the second offers expiry.
  const auto outcomes = [](std::optional<DeliveryState> delivery) {
    std::optional<state::CardInteraction> interaction;
    if (delivery) interaction = interactionWith(*delivery);
    std::vector<Outcome> out;
    for (const auto& button : presentDemoControls(false, true, interaction).outcomes) out.push_back(button.outcome);
    return out;
  };
  using Outcomes = std::vector<Outcome>;
  EXPECT_EQ(outcomes(std::nullopt), Outcomes{});
  EXPECT_EQ(outcomes(DeliveryState::Idle), Outcomes{Outcome::Expire});
  // Only a submitted answer can be confirmed, rejected or left unconfirmed. The order counts,
  // because the label test below reads these buttons by index.
  EXPECT_EQ(outcomes(DeliveryState::Submitted),
            (Outcomes{Outcome::Confirm, Outcome::Unconfirmed, Outcome::Reject, Outcome::Expire}));
  // Once settled, nothing more can be simulated. Unconfirmed belongs to these states, so it does
  // not lead back to a choice between confirming and rejecting.
  for (const DeliveryState settled : {DeliveryState::Confirmed, DeliveryState::Rejected, DeliveryState::Expired,
                                      DeliveryState::Unconfirmed}) {
    EXPECT_EQ(outcomes(settled), Outcomes{});
  }
}

TEST(DemoControlsPresenterTest, LabelsFollowPlaybackAndVisibility) {
  // The first argument says whether the demo is playing, the second whether the task is visible.
  // Each label names what a press will do, not the present state: a visible task offers hiding, a
  // hidden one restoring.
  const DemoControlsModel resting = presentDemoControls(false, true, std::nullopt);
  EXPECT_EQ(resting.autoPlayTitle, "自动演示");
  EXPECT_EQ(resting.visibilityTitle, "隐藏任务");
  const DemoControlsModel playing = presentDemoControls(true, false, std::nullopt);
  EXPECT_EQ(playing.autoPlayTitle, "停止自动演示");
  EXPECT_EQ(playing.visibilityTitle, "恢复任务");
  // Submitted is the state that offers all four outcomes, so the indexes 0 to 3 below exist only
  // with it.
  const DemoControlsModel submitted =
      presentDemoControls(false, true, interactionWith(state::DeliveryState::Submitted));
  EXPECT_EQ(submitted.outcomes[0].title, "模拟确认");
  EXPECT_EQ(submitted.outcomes[1].title, "未确认");
  EXPECT_EQ(submitted.outcomes[2].title, "模拟拒绝");
  EXPECT_EQ(submitted.outcomes[3].title, "模拟过期");
}

}  // namespace
}  // namespace velmoran::island
