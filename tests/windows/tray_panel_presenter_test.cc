/*
 * Checks the model behind the tray panel: subtitle, dot, menu rows, current card box and tool
 * pills. Small builders fill a TrayPanelInput, presentTrayPanel turns it into a model, and the
 * tables compare the parts one test is about. The last test fills the input from a real AppState
 * through TrayPanelInput::from, so reading the state is checked apart from the display rules.
 * Tests that set no field rely on the input's defaults, which give the look of a fresh launch.
 */
#include "windows/tray_panel_presenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/state_test_support.h"
#include "support/manual_scheduler.h"

namespace velmoran::windows {
namespace {

using island::Color;
using ledger::AgentSession;
using ledger::AgentSessionState;
using state::TaskStatus;
using state::testing::sessionFor;
using enum AgentSessionState;

// Expected dot colours: slate when nothing is active, sky for work, amber when a live session
// waits for the user, green for a demo task that is waiting or completed. Sky is also the tint of
// a card that is showing.
const Color kSlate = Color::hex("#64748B");
const Color kSky = Color::hex("#38BDF8");
const Color kGreen = Color::hex("#34D399");
const Color kAmber = Color::hex("#FBBF24");

// Works on its own copy, so one session can appear visible in one table row and hidden in another.
AgentSession hidden(AgentSession session) {
  session.isHidden = true;
  return session;
}

// The selection is independent of the roots: nothing is selected for the caller, and the tables
// use that to pair a listed session with an empty selection.
TrayPanelInput live(std::vector<AgentSession> roots, std::optional<AgentSession> selected) {
  TrayPanelInput input;
  input.isLiveMode = true;
  input.liveRootSessions = std::move(roots);
  input.selectedLiveSession = std::move(selected);
  return input;
}

// Leaves the task visible, which is the input's default; tests for the collapsed card clear
// isTaskVisible themselves.
TrayPanelInput demo(TaskStatus status) {
  TrayPanelInput input;
  input.isDemoMode = true;
  input.taskStatus = status;
  return input;
}

// Keeps the order of the rows, so comparing the result checks both which rows are present and
// where they stand. Quit is a separate field of the model and is not in this list.
std::vector<std::string> titles(const TrayPanelModel& model) {
  std::vector<std::string> out;
  for (const TrayRow& row : model.rows) out.push_back(row.title);
  return out;
}

// Active roots are the working and the waiting ones; detected and completed sessions don't count.
// Two working and one waiting for approval give 3 active, and the single wait is enough to turn
// the dot amber. With no active root the subtitle falls back to the selected session's tool, and
// without a selection to the idle text.
TEST(TrayPanelPresenterTest, SubtitleAndDotFollowTheModeAndTheActiveRoots) {
  const AgentSession working = sessionFor("codex", "w", Working);
  const AgentSession approval = sessionFor("codex", "a", WaitingApproval);
  const AgentSession done = sessionFor("deepseek", "d", Completed);
  // Neither mode flag is set here, so the subtitle keeps the listening text while the dot already
  // reacts to the waiting question.
  TrayPanelInput listeningButBusy;
  listeningButBusy.liveRootSessions = {working, sessionFor("codex", "q", WaitingQuestion)};
  const struct {
    const char* name;
    TrayPanelInput input;
    std::string subtitle;
    Color dot;
  } cases[] = {
      {"fresh launch", TrayPanelInput{}, "本机监听已就绪 · 等待事件", kSlate},
      {"demo working", demo(TaskStatus::Working), "本地演示 · 工作中", kSky},
      {"demo waiting", demo(TaskStatus::Waiting), "本地演示 · 等待处理", kGreen},
      {"demo completed", demo(TaskStatus::Completed), "本地演示 · 已完成", kGreen},
      {"two working, one waiting", live({working, working, approval}, working), "3 个会话活跃中", kAmber},
      {"a question waits", live({sessionFor("codex", "q", WaitingQuestion)}, std::nullopt), "1 个会话活跃中", kAmber},
      {"a plan waits", live({sessionFor("codex", "p", WaitingPlan), done}, done), "1 个会话活跃中", kAmber},
      {"only working", live({working, working}, std::nullopt), "2 个会话活跃中", kSky},
      {"all finished, one selected", live({done, sessionFor("codex", "c", Completed)}, done),
       "DeepSeek Harness · 最近会话", kSlate},
      {"nothing selected, nothing active", live({done}, std::nullopt), "暂无进行中的会话", kSlate},
      {"detected only", live({sessionFor("codex", "n", Detected)}, std::nullopt), "暂无进行中的会话", kSlate},
      // A hidden root is not listed, so neither its work nor its wait counts.
      {"hidden roots", live({hidden(working), hidden(approval)}, std::nullopt), "暂无进行中的会话", kSlate},
      {"hidden waiting beside a working one", live({working, hidden(approval)}, working), "1 个会话活跃中", kSky},
      // Outside the demo the dot follows the sessions whatever the mode says.
      {"listening, sessions busy", listeningButBusy, "本机监听已就绪 · 等待事件", kAmber},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrayPanelModel model = presentTrayPanel(c.input);
    EXPECT_EQ(model.title, "Velmoran");
    EXPECT_EQ(model.subtitle, c.subtitle);
    EXPECT_EQ(model.dot, c.dot);
  }
}

// The row that collapses or restores the card appears only when there is a card: in the demo, or
// live with a selection. Demo controls are offered at fresh launch and in the demo but not live,
// and the reset row only in the demo.
TEST(TrayPanelPresenterTest, RowsAppearOnlyWhereTheyApplyAndQuitComesLast) {
  const AgentSession working = sessionFor("workbuddy", "w", Working);
  TrayPanelInput collapsedDemo = demo(TaskStatus::Working);
  // Collapsing the card must not remove its row, or there would be no way back from this menu;
  // only the title changes.
  collapsedDemo.isTaskVisible = false;
  const struct {
    const char* name;
    TrayPanelInput input;
    std::vector<std::string> rows;
  } cases[] = {
      {"fresh launch", TrayPanelInput{},
       {"展开灵动岛面板", "查看工作记录", "应用设置与连接器", "打开演示控制", "首次连接引导"}},
      {"demo, card shown", demo(TaskStatus::Working),
       {"展开灵动岛面板", "查看工作记录", "收起当前任务", "应用设置与连接器", "打开演示控制", "重置模拟任务",
        "首次连接引导"}},
      {"demo, card collapsed", collapsedDemo,
       {"展开灵动岛面板", "查看工作记录", "恢复当前任务", "应用设置与连接器", "打开演示控制", "重置模拟任务",
        "首次连接引导"}},
      {"live, one selected", live({working}, working),
       {"展开灵动岛面板", "查看工作记录", "收起当前任务", "应用设置与连接器", "首次连接引导"}},
      {"live, none selected", live({}, std::nullopt),
       {"展开灵动岛面板", "查看工作记录", "应用设置与连接器", "首次连接引导"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrayPanelModel model = presentTrayPanel(c.input);
    EXPECT_EQ(titles(model), c.rows);
    // Quit is the one destructive entry, so the ordinary rows must all have the flag cleared.
    for (const TrayRow& row : model.rows) EXPECT_FALSE(row.destructive) << row.title;
    EXPECT_EQ(model.quit, (TrayRow{TrayAction::Quit, "退出Velmoran", "power", Color::hex("#FB7185"), true}));
  }
}

TEST(TrayPanelPresenterTest, EachRowCarriesItsActionSymbolAndTint) {
  // The demo with a working task is used because it shows all seven ordinary rows at once, so one
  // comparison covers their actions, symbols and tints.
  TrayPanelInput input = demo(TaskStatus::Working);
  const std::vector<TrayRow> want = {
      {TrayAction::ExpandIsland, "展开灵动岛面板", "menubar.dock.rectangle", Color::hex("#38BDF8"), false},
      {TrayAction::OpenTimeline, "查看工作记录", "clock.arrow.circlepath", Color::hex("#818CF8"), false},
      {TrayAction::ToggleTaskVisibility, "收起当前任务", "eye.slash", Color::hex("#34D399"), false},
      {TrayAction::OpenSettings, "应用设置与连接器", "slider.horizontal.3", Color::hex("#A78BFA"), false},
      {TrayAction::OpenDemoControls, "打开演示控制", "play.rectangle", Color::hex("#FBBF24"), false},
      {TrayAction::ResetDemoTask, "重置模拟任务", "arrow.counterclockwise", Color::hex("#94A3B8"), false},
      {TrayAction::OpenWelcome, "首次连接引导", "sparkles", Color::hex("#22D3EE"), false},
  };
  EXPECT_EQ(presentTrayPanel(input).rows, want);
  input.isTaskVisible = false;
  // Index 2 is the visibility row. Its title and symbol change with the state, while action and
  // tint stay the same.
  EXPECT_EQ(presentTrayPanel(input).rows[2],
            (TrayRow{TrayAction::ToggleTaskVisibility, "恢复当前任务", "eye", Color::hex("#34D399"), false}));
}

// The demo card is labelled as Codex and carries progress; the live card takes its provider from
// the selected session and has no progress. Both take their title from the task, and markup in it
// is kept as plain characters.
TEST(TrayPanelPresenterTest, TheCurrentCardBoxShowsTheShownCard) {
  const AgentSession selected = sessionFor("antigravity", "g", Completed);
  TrayPanelInput demoInput = demo(TaskStatus::Working);
  demoInput.taskTitle = "修复 <b>登录</b> 流程";
  demoInput.taskProgress = 0.42;
  TrayPanelInput collapsed = demoInput;
  collapsed.isTaskVisible = false;
  // Progress is capped at the full bar: 1.7 comes out as 1.0.
  TrayPanelInput overfull = demoInput;
  overfull.taskProgress = 1.7;
  TrayPanelInput liveInput = live({selected}, selected);
  liveInput.taskTitle = "整理发布说明";
  // Set on purpose although the live card must not show it: the expected progress is still
  // nullopt.
  liveInput.taskProgress = 0.5;
  // A selection left over outside live mode must not bring up a card, so only the mode flag is
  // cleared here.
  TrayPanelInput notLive = live({selected}, selected);
  notLive.isLiveMode = false;
  const struct {
    const char* name;
    TrayPanelInput input;
    std::optional<TrayCurrentCard> card;
  } cases[] = {
      {"demo, shown", demoInput, TrayCurrentCard{"codex", "修复 <b>登录</b> 流程", "显示中", kSky, 0.42}},
      {"demo, collapsed", collapsed,
       TrayCurrentCard{"codex", "修复 <b>登录</b> 流程", "已收起", Color::hex("#94A3B8"), 0.42}},
      {"demo, progress past the end", overfull, TrayCurrentCard{"codex", "修复 <b>登录</b> 流程", "显示中", kSky, 1.0}},
      {"live, selected", liveInput, TrayCurrentCard{"antigravity", "整理发布说明", "显示中", kSky, std::nullopt}},
      {"live, nothing selected", live({selected}, std::nullopt), std::nullopt},
      {"selected but not live", notLive, std::nullopt},
      {"fresh launch", TrayPanelInput{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(presentTrayPanel(c.input).card, c.card);
  }
}

// A pill lights when either source is set, so a Codex session and a WorkBuddy hook light the first
// two together.
TEST(TrayPanelPresenterTest, PillsLightForAnInstalledHookOrAHeldSession) {
  const struct {
    const char* name;
    // The four places follow the pill order Codex, WorkBuddy, Antigravity, DeepSeek. The received
    // flags cover only the first three, which is why sessions alone leave the fourth pill dark.
    std::array<bool, 4> hooks;
    ReceivedProviders received;
    std::array<bool, 4> active;
  } cases[] = {
      {"nothing", {}, {}, {false, false, false, false}},
      {"every hook", {true, true, true, true}, {}, {true, true, true, true}},
      {"sessions only", {}, {true, true, true}, {true, true, true, false}},
      {"deepseek hook only", {false, false, false, true}, {}, {false, false, false, true}},
      {"codex session, workbuddy hook", {false, true, false, false}, {true, false, false}, {true, true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayPanelInput input;
    input.hookInstalled = c.hooks;
    input.received = c.received;
    const TrayPanelModel model = presentTrayPanel(input);
    const char* names[] = {"Codex", "WorkBuddy", "Antigravity", "DeepSeek"};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(model.pills[i], (TrayPill{names[i], c.active[i]}));
  }
}

// The same rules read from a real state: what it holds, hides and selects.
TEST(TrayPanelPresenterTest, ReadsTheStateWithHiddenSessionsLightingPillsButNotCounting) {
  // The state is built from the scheduler and the defaults, so both must be declared before it and
  // outlive it.
  testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  state::AppState store{scheduler, defaults};
  store.setDemoMode(false);
  // The hidden session is working and the visible one is finished. If hidden sessions were
  // counted, the subtitle would report an active session instead of the recent one.
  AgentSession workBuddy = sessionFor("workbuddy", "wb", Working);
  workBuddy.isHidden = true;
  AgentSession harness = sessionFor("deepseek", "ds", Completed);
  store.live().restore({workBuddy, harness});
  store.live().select(harness.id());
  // The subtitle and card checks below only make sense in live mode, so the test stops here if
  // leaving the demo and restoring sessions did not lead to it.
  ASSERT_TRUE(store.live().isLiveMode().get());

  TrayPanelModel model = presentTrayPanel(TrayPanelInput::from(store));
  EXPECT_EQ(model.subtitle, "DeepSeek Harness · 最近会话") << "the hidden working session does not count";
  EXPECT_EQ(model.dot, kSlate);
  EXPECT_EQ(model.pills[0], (TrayPill{"Codex", false}));
  EXPECT_EQ(model.pills[1], (TrayPill{"WorkBuddy", true})) << "a hidden session still lights its tool";
  EXPECT_EQ(model.pills[3], (TrayPill{"DeepSeek", false})) << "only the hook lights DeepSeek";
  // Guards the dereferences that follow.
  ASSERT_TRUE(model.card.has_value());
  EXPECT_EQ(model.card->provider, "deepseek");
  // The expected title is read from the store rather than written out, so this check does not
  // depend on how the state words a task.
  EXPECT_EQ(model.card->title, store.task().get().title);
  EXPECT_EQ(model.card->progress, std::nullopt);

  store.connections().setInstalled("deepseek", true, false);
  // The input is read from the state again after the hook is installed, and the fourth pill, dark
  // a moment ago with only a session present, now lights.
  EXPECT_EQ(presentTrayPanel(TrayPanelInput::from(store)).pills[3], (TrayPill{"DeepSeek", true}));
}

}  // namespace
}  // namespace velmoran::windows
