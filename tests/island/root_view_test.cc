// The island's root: what it lists and overlays (a table of store states),
// and the view itself rendered offscreen at ratios 1 and 2, with its timers,
// hover expansion, height reports and self-expansion on the store's
// ManualScheduler.
#include <gtest/gtest.h>

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtGui/QTextLayout>
#include <QtGui/QEnterEvent>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include "island/compact_interaction.h"
#include "island/compact_island.h"
#include "island/demo_control_bar.h"
#include "island/island_menu.h"
#include "island/island_test_support.h"
#include "island/live_task_card.h"
#include "island/root_view.h"
#include "state/companion_preferences.h"
#include "state/app_state.h"
#include "state/state_test_support.h"
#include "support/manual_scheduler.h"

namespace velmoran::island {
namespace {

using island_test_support::child;
using island_test_support::near;
using island_test_support::pixel;
using island_test_support::renderBoth;
using island_test_support::settle;
using ledger::AgentSessionState;
using state::TaskStatus;
using Cards = RootViewModel::Cards;
using Overlay = RootViewModel::Overlay;

// The confirmation after "连接 WorkBuddy", wider than any island.
constexpr std::string_view kWorkBuddyConnected =
    "WorkBuddy 本地 Hook 已配置（已写入本地配置）。本机会话目录实时同步已同时启用；新会话或重启 WorkBuddy "
    "后还将接收工具级细分事件。";

std::vector<ledger::AgentSession> sessions(int count, AgentSessionState state = AgentSessionState::Completed) {
  std::vector<ledger::AgentSession> made;
  for (int i = 0; i < count; ++i) {
    made.push_back(island_test_support::session("codex", "s" + std::to_string(i), state, "任务 " + std::to_string(i)));
  }
  return made;
}

// Runs the event loop for `millis`, as the application would while nothing happens.
void runEventLoopFor(int millis) {
  QEventLoop loop;
  QTimer::singleShot(millis, &loop, &QEventLoop::quit);
  loop.exec();
}

ledger::AgentSession hiddenSession(const char* id) {
  auto made = island_test_support::session("codex", id, AgentSessionState::Working, "隐藏");
  made.isHidden = true;
  return made;
}

TEST(RootViewPresenterTest, CardsFollowTheModeFlags) {
  const auto shown = island_test_support::session("codex", "a", AgentSessionState::Working, "a");
  struct Case {
    const char* name;
    bool demo, live, visible, ignored;
    std::vector<ledger::AgentSession> sessions;
    Cards cards;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {"neither mode, even with sessions", false, false, true, false, {shown}, Cards::WaitingForProvider, 0},
      {"live wins over demo", true, true, true, false, {shown}, Cards::LiveRows, 1},
      {"live, hidden ones left out", false, true, true, false, {hiddenSession("h"), shown}, Cards::LiveRows, 1},
      {"live, every session hidden", false, true, true, false, {hiddenSession("h")}, Cards::EmptyLiveSessions, 0},
      {"demo, task visible", true, false, true, false, {}, Cards::DemoTask, 0},
      {"demo, task ignored", true, false, false, true, {}, Cards::EmptyIgnoredSessions, 0},
      {"demo, task hidden", true, false, false, false, {}, Cards::HiddenTask, 0},
  };
  for (const auto& c : cases) {
    RootViewInput input;
    input.isDemoMode = c.demo;
    input.isLiveMode = c.live;
    input.isTaskVisible = c.visible;
    input.isTaskIgnored = c.ignored;
    input.liveRootSessions = c.sessions;
    const RootViewModel model = RootViewPresenter::present(input);
    EXPECT_EQ(model.cards, c.cards) << c.name;
    EXPECT_EQ(model.liveRows.size(), c.rows) << c.name;
  }
}

TEST(RootViewPresenterTest, OverlayPrefersTheToastAndHidesNoticesOverAnOutcome) {
  struct Case {
    const char* name;
    TaskStatus status;
    bool ignored;
    bool reminder;
    std::optional<std::string> notice;
    bool speaking;
    Overlay overlay;
    bool shortcut = false;  // the notice answers a shortcut press
  };
  const std::vector<Case> cases = {
      {"reminder and notice: only the toast", TaskStatus::Working, false, true, "已提交", false,
       Overlay::ReminderToast},
      {"reminder over a completed task: no toast", TaskStatus::Completed, false, true, std::nullopt, false,
       Overlay::None},
      {"reminder while the task is ignored", TaskStatus::Working, true, true, std::nullopt, false, Overlay::None},
      {"notice over an outcome is hidden", TaskStatus::Completed, false, false, "模拟任务已完成", false,
       Overlay::None},
      {"a read-aloud notice shows even then", TaskStatus::Completed, false, false, "正在朗读最新回复", false,
       Overlay::NoticeBanner},
      {"a reading notice too", TaskStatus::Failed, false, false, "读取失败", false, Overlay::NoticeBanner},
      {"any notice while speaking", TaskStatus::Idle, false, false, "好了", true, Overlay::NoticeBanner},
      {"a notice while working", TaskStatus::Working, false, false, "已提交", false, Overlay::NoticeBanner},
      {"nothing", TaskStatus::Working, false, false, std::nullopt, false, Overlay::None},
      {"a shortcut's notice over a reminder", TaskStatus::Working, false, true, "当前没有可以处理的一次性审批", false,
       Overlay::NoticeBanner, true},
      {"a shortcut's notice over a waiting card's outcome", TaskStatus::Waiting, false, true,
       "这条一次性审批已提交，正在等待工具确认", false, Overlay::NoticeBanner, true},
  };
  for (const auto& c : cases) {
    RootViewInput input;
    input.taskStatus = c.status;
    input.isTaskIgnored = c.ignored;
    input.hasReminder = c.reminder;
    input.notice = c.notice;
    input.isSpeakingReadAloud = c.speaking;
    input.noticeAnswersShortcut = c.shortcut;
    const RootViewModel model = RootViewPresenter::present(input);
    EXPECT_EQ(model.overlay, c.overlay) << c.name;
    if (c.overlay == Overlay::NoticeBanner) {
      EXPECT_EQ(model.noticeText, *c.notice) << c.name;
    }
  }
  // Collapsed, the demo task's outcome does not hide a notice.
  RootViewInput collapsed;
  collapsed.taskStatus = TaskStatus::Completed;
  collapsed.isPanelExpanded = false;
  collapsed.notice = "模拟任务已完成";
  EXPECT_EQ(RootViewPresenter::present(collapsed).overlay, Overlay::NoticeBanner);
}

TEST(RootViewPresenterTest, HeightAndSelfExpansion) {
  EXPECT_EQ(RootViewPresenter::reportedHeight(250, 380), 250);
  EXPECT_EQ(RootViewPresenter::reportedHeight(250, 380, 60), 310) << "room for a toast below the cards";
  EXPECT_EQ(RootViewPresenter::reportedHeight(350, 380, 60), 380);
  EXPECT_EQ(RootViewPresenter::reportedHeight(700, 380), 380);
  EXPECT_EQ(RootViewPresenter::reportedHeight(RootViewPresenter::kInitialContentHeight, 380), 380);
  EXPECT_TRUE(RootViewPresenter::expandsOnTaskStatus(TaskStatus::Waiting, false));
  EXPECT_FALSE(RootViewPresenter::expandsOnTaskStatus(TaskStatus::Waiting, true));
  EXPECT_FALSE(RootViewPresenter::expandsOnTaskStatus(TaskStatus::Completed, false));
  EXPECT_TRUE(RootViewPresenter::expandsOnReminder(true, false));
  EXPECT_FALSE(RootViewPresenter::expandsOnReminder(false, false));
  EXPECT_FALSE(RootViewPresenter::expandsOnReminder(true, true));
}

TEST(RootViewPresenterTest, ANoticeStaysLongEnoughToReadIt) {
  struct Case {
    const char* name;
    std::string text;
    int millis;
  };
  const std::vector<Case> cases = {
      {"a few characters keep the 3 s floor", "另一条", 3000},
      {"twelve characters read in 3 s", "本地状态服务启动失败：磁", 3000},
      {"fifteen characters take longer", "本地状态服务启动失败：磁盘已满", 3750},
      {"the WorkBuddy confirmation, 77 characters", std::string(kWorkBuddyConnected), 19250},
      {"Latin letters count alike", "Codex Hook OK", 3250},
      {"a text that runs on still goes", std::string(200, 'x'), 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RootViewPresenter::noticeMillis(c.text), c.millis);
  }
}

class RootViewTest : public ::testing::Test {
 protected:
  testing::ManualScheduler scheduler{Instant::fromMillis(1'740'816'930'250)};
  MemoryUserDefaults defaults;
  state::AppState store{scheduler, defaults};
  int expanded = 0;
  int collapsed = 0;
  std::vector<double> heights;
  int routings = 0;
  int settingsOpened = 0;
  int welcomesOpened = 0;

  RootView::Actions actions() {
    return RootView::Actions{[this] { ++expanded; }, [this] { ++collapsed; }, [this] { ++settingsOpened; },
                             [this](double height) { heights.push_back(height); }, [this] { ++routings; },
                             [this] { ++welcomesOpened; }};
  }
  void fitToReport(RootView& view) {
    settle();
    view.resize(view.sizeHint());
    settle();
  }
  // Shows `view`, lets it take the height it reports, and draws a frame.
  void showAndDraw(RootView& view) {
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    for (int turn = 0; turn < 3; ++turn) fitToReport(view);
    view.repaint();
  }
};

TEST_F(RootViewTest, ExpandedIslandListsTheLiveCardsUnderTheTopBar) {
  store.live().restore({
      island_test_support::session("codex", "a", AgentSessionState::Working, "为结算服务补齐边界测试"),
      island_test_support::session("codex", "b", AgentSessionState::WaitingApproval, "清理旧的迁移脚本"),
      hiddenSession("c"),
  });
  RootView view(store, scheduler, RootView::Presentation::Expanded, actions());
  view.show();
  fitToReport(view);
  ASSERT_EQ(view.model().cards, Cards::LiveRows);
  EXPECT_EQ(view.findChildren<LiveTaskCard*>().size(), 2u);
  EXPECT_NE(view.findChild<QWidget*>(QStringLiteral("liveCard:codex:a")), nullptr);
  EXPECT_EQ(view.findChild<QWidget*>(QStringLiteral("liveCard:codex:c")), nullptr);
  ASSERT_FALSE(heights.empty());
  EXPECT_EQ(heights.back(), std::min(view.measuredContentHeight(), 380.0));
  EXPECT_EQ(view.width(), 680);

  const QImage image = renderBoth(view, "root-expanded-live");
  // Black at the top corners, a faint sky-blue glow at the top centre, and
  // the rounded bottom corner letting the backdrop through.
  EXPECT_TRUE(near(pixel(image, 4, 2), QColor(0, 0, 0), 4));
  const QColor glow = pixel(image, 340, 2);
  EXPECT_GT(glow.blue(), glow.red() + 8);
  EXPECT_TRUE(near(pixel(image, 0.5, view.height() - 0.5), QColor(0x08, 0x0B, 0x12), 3));
}

TEST_F(RootViewTest, ShortContentMakesAShortIslandAndTallContentScrolls) {
  // Demo task hidden: one small card.
  store.setDemoMode(true);
  store.live().toggleVisibility();
  RootView view(store, scheduler, RootView::Presentation::Expanded, actions());
  view.show();
  fitToReport(view);
  ASSERT_EQ(view.model().cards, Cards::HiddenTask);
  EXPECT_LT(view.measuredContentHeight(), 380);
  auto* scroll = child<QScrollArea>(view, "islandScroll");
  EXPECT_EQ(scroll->height(), view.measuredContentHeight()) << "the whole list shows";
  // Hiding the task leaves a notice, which the island makes room for below the list.
  ASSERT_NE(view.overlay(), nullptr);
  EXPECT_EQ(heights.back(), view.height());
  EXPECT_LT(scroll->geometry().bottom(), view.overlayRect().top());
  EXPECT_EQ(view.overlayRect().bottom(), view.height() - 17) << "16 px below the banner";
  renderBoth(view, "root-expanded-hidden-task");

  std::vector<ledger::AgentSession> many;
  for (int i = 0; i < 8; ++i) {
    many.push_back(island_test_support::session("codex", "s" + std::to_string(i), AgentSessionState::Working,
                                                "任务 " + std::to_string(i)));
  }
  store.live().restore(many);
  fitToReport(view);
  EXPECT_GT(view.measuredContentHeight(), 380);
  EXPECT_EQ(heights.back(), 380);
  EXPECT_LT(scroll->geometry().bottom(), view.overlayRect().top());
  store.clearNotice();
  settle();
  EXPECT_EQ(scroll->height(), 380);
  const std::size_t reports = heights.size();
  store.preferences().settings().islandWidth.set(720);
  settle();
  EXPECT_EQ(heights.size(), reports + 1) << "a new width reports the height once";
}

TEST_F(RootViewTest, ACardsAnswerControlsScrollIntoViewWhole) {
  state::testing::RecordingResolver resolver;
  resolver.install(store);
  const auto asking = state::testing::sessionFor("codex", "q", AgentSessionState::WaitingQuestion);
  store.live().restore({asking});
  store.live().observeEvent(
      state::testing::eventFor("codex", "q", ledger::AgentEventType::QuestionRequested, {{"request_id", "d1"}}));
  // One Codex desktop question of two options.
  store.interactions().receiveCodexDesktopQuestion(
      {"q", "d1", {{"scope", "范围", "这次要覆盖哪些模块？", {"登录与会话", "结算"}, false, false, false}}});
  RootView view(store, scheduler, RootView::Presentation::Expanded, actions());
  view.show();
  fitToReport(view);
  QWidget* submit = nullptr;
  for (QWidget* found : view.findChildren<QWidget*>(QStringLiteral("submitButton"))) {
    if (found->isVisibleTo(&view)) submit = found;
  }
  ASSERT_NE(submit, nullptr);
  EXPECT_EQ(submit->accessibleName(), QStringLiteral("提交交互"));
  auto* scroll = child<QScrollArea>(view, "islandScroll");
  const QRect shown(scroll->viewport()->mapTo(&view, QPoint()), scroll->viewport()->size());
  const QRect button(submit->mapTo(&view, QPoint()), submit->size());
  renderBoth(view, "root-expanded-codex-question");
  EXPECT_TRUE(shown.contains(button)) << "button " << button.top() << "-" << button.bottom() << " in "
                                      << shown.top() << "-" << shown.bottom();
  EXPECT_TRUE(view.rect().contains(button));
  EXPECT_GT(view.measuredContentHeight(), view.height()) << "the card is taller than the island";
}

// Sessions waiting on approvals, "codex:<id>" asking request "r-<id>".
void holdApprovals(state::AppState& store, const std::vector<std::string>& ids) {
  std::vector<ledger::AgentSession> asking;
  for (const std::string& id : ids) {
    asking.push_back(state::testing::sessionFor("codex", id, AgentSessionState::WaitingApproval));
  }
  store.live().restore(asking);
  for (const std::string& id : ids) {
    store.live().observeEvent(state::testing::eventFor("codex", id, ledger::AgentEventType::ApprovalRequested,
                                                       {{"request_id", "r-" + id}, {"tool_name", "Bash"}}));
  }
}

std::vector<std::string> sessionsOf(const std::vector<state::ShownApproval>& approvals) {
  std::vector<std::string> sessions;
  for (const auto& each : approvals) sessions.push_back(each.session);
  return sessions;
}

// The view tells what the user has seen of the approvals: the cards whose
// title, request and "允许一次" / "拒绝一次" lie whole in the list's
// viewport, each with the request as painted and the instant of the frame
// that painted it so; the cards showing only part of that; and the card a
// press of a mouse button landed in since the island showed.
TEST_F(RootViewTest, ItReportsTheApprovalsDrawnWholeAndSinceWhen) {
  state::testing::RecordingResolver resolver;
  resolver.install(store);
  holdApprovals(store, {"a", "b", "c"});
  store.preferences().settings().islandHeight.set(300);
  RootView view(store, scheduler, RootView::Presentation::Expanded, actions());
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  fitToReport(view);
  view.repaint();
  const auto clock = [this] { return scheduler.fakeClock().continuousNow(); };
  // The views catch up with the store, and a frame is drawn.
  const auto frame = [&view] {
    settle();
    view.repaint();
  };
  const auto paintedAt = clock();
  const std::string first = "codex:" + view.model().liveRows[0].sessionID;
  const std::string second = "codex:" + view.model().liveRows[1].sessionID;
  renderBoth(view, "root-expanded-approvals-top");
  state::IslandView seen = view.islandView();
  EXPECT_EQ(seen.form, state::IslandForm::Expanded);
  ASSERT_EQ(sessionsOf(seen.approvals), std::vector<std::string>{first});
  EXPECT_EQ(seen.approvals[0].requestID, "r-" + first.substr(6));
  EXPECT_EQ(seen.approvals[0].since, paintedAt);
  EXPECT_EQ(seen.picked, std::nullopt);
  scheduler.fakeClock().advance(0.7);
  EXPECT_EQ(view.islandView().approvals.at(0).since, paintedAt) << "the time counts from the frame that drew it";

  auto* scroll = child<QScrollArea>(view, "islandScroll");
  QWidget* firstCard = view.findChild<QWidget*>(QString::fromStdString("liveCard:" + first));
  QWidget* secondCard = view.findChild<QWidget*>(QString::fromStdString("liveCard:" + second));
  ASSERT_NE(firstCard, nullptr);
  ASSERT_NE(secondCard, nullptr);
  const auto choicesOf = [&](QWidget* card) {
    const auto* controls = card->findChild<CompactInteraction*>();
    const QRect box = controls->approvalChoicesBox();
    return QRect(controls->mapTo(card->parentWidget(), box.topLeft()), box.size());
  };
  struct Case {
    const char* name;
    std::function<int()> scrollTo;  // the list's scroll value
    std::string card;               // shows its choices, not whole
  };
  const Case cases[] = {
      {"the first card's top scrolled off, its choices in view", [&] { return firstCard->y() + 12; }, first},
      {"the second card's choices clipped by the viewport's lower edge",
       [&] { return choicesOf(secondCard).center().y() - scroll->viewport()->height(); }, second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answer controls that come into view are followed once: scrolled until it stays.
    for (int turn = 0; turn < 5 && scroll->verticalScrollBar()->value() != c.scrollTo(); ++turn) {
      scroll->verticalScrollBar()->setValue(c.scrollTo());
      settle();
    }
    ASSERT_EQ(scroll->verticalScrollBar()->value(), c.scrollTo());
    seen = view.islandView();
    EXPECT_EQ(std::ranges::count(sessionsOf(seen.approvals), c.card), 0);
    EXPECT_EQ(std::ranges::count(sessionsOf(seen.partlyShown), c.card), 1);
    renderBoth(view, std::string("root-expanded-approvals-") + (c.card == first ? "title-off" : "clipped"));
  }

  // Back in whole view, the first card counts from the frame that draws it
  // again: not yet drawn, not seen.
  scroll->verticalScrollBar()->setValue(0);
  scheduler.fakeClock().advance(0.1);
  EXPECT_EQ(view.islandView().approvals.at(0).since, std::nullopt);
  frame();
  const auto backAt = clock();
  scheduler.fakeClock().advance(0.2);
  EXPECT_EQ(view.islandView().approvals.at(0).since, backAt);

  // A new request on the card: until the card draws it, the view reports
  // the request painted; then the new one, from the frame that drew it.
  store.live().observeEvent(state::testing::eventFor("codex", first.substr(6), ledger::AgentEventType::ApprovalRequested,
                                                     {{"request_id", "r-new"}, {"tool_name", "Bash"}}));
  EXPECT_EQ(view.islandView().approvals.at(0).requestID, "r-" + first.substr(6));
  frame();
  const auto newAt = clock();
  scheduler.fakeClock().advance(0.3);
  seen = view.islandView();
  EXPECT_EQ(seen.approvals.at(0).requestID, "r-new");
  EXPECT_EQ(seen.approvals.at(0).since, newAt);

  // A click in the first card, near the top, picks it, even scrolled away,
  // until the island hides; shown again, nothing in it has been seen.
  QTest::mouseClick(view.windowHandle(), Qt::LeftButton, {}, firstCard->mapTo(&view, QPoint(40, 12)));
  EXPECT_EQ(view.islandView().picked, first);
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  settle();
  EXPECT_EQ(view.pickedCard(), first);
  view.hide();
  scheduler.fakeClock().advance(1);
  view.show();
  EXPECT_EQ(view.pickedCard(), std::nullopt);
  seen = view.islandView();
  ASSERT_EQ(sessionsOf(seen.approvals), std::vector<std::string>{first}) << "shown again at the top";
  EXPECT_EQ(seen.approvals[0].since, std::nullopt);
}

// Collapsed, the view reports the approval the pill names, as it drew it:
// a newer request elsewhere, stored but not drawn yet, changes nothing
// until the pill draws it.
TEST_F(RootViewTest, ThePillReportsTheApprovalItDrew) {
  holdApprovals(store, {"a"});
  store.live().restore({state::testing::sessionFor("codex", "a", AgentSessionState::WaitingApproval),
                        state::testing::sessionFor("codex", "b", AgentSessionState::Working)});
  RootView view(store, scheduler, RootView::Presentation::Compact, actions());
  view.resize(280, 36);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  settle();
  const auto drawnAt = scheduler.fakeClock().continuousNow();
  scheduler.fakeClock().advance(2);
  state::IslandView seen = view.islandView();
  EXPECT_EQ(seen.form, state::IslandForm::Collapsed);
  ASSERT_EQ(seen.approvals.size(), 1u);
  EXPECT_EQ(seen.approvals[0], (state::ShownApproval{"codex:a", "r-a", drawnAt}));

  auto later = state::testing::sessionFor("codex", "b", AgentSessionState::WaitingApproval);
  later.lastActivityAt = Instant::fromMillis(later.lastActivityAt.millis + 60'000);
  store.live().restore({state::testing::sessionFor("codex", "a", AgentSessionState::WaitingApproval), later});
  store.live().observeEvent(state::testing::eventFor("codex", "b", ledger::AgentEventType::ApprovalRequested,
                                                     {{"request_id", "r-b"}, {"tool_name", "Bash"}}));
  EXPECT_EQ(view.islandView().approvals.at(0), (state::ShownApproval{"codex:a", "r-a", drawnAt}));
  settle();
  view.repaint();
  const auto redrawnAt = scheduler.fakeClock().continuousNow();
  scheduler.fakeClock().advance(0.1);
  EXPECT_EQ(view.islandView().approvals.at(0), (state::ShownApproval{"codex:b", "r-b", redrawnAt}));
  renderBoth(view, "root-compact-approval");
}

// Another program's window over part of the island hides what lies under
// it: a card or the pill there is reported covered, with no time, and once
// the window goes counts from the next frame that draws it, not from before.
TEST_F(RootViewTest, WhatAnotherWindowCoversIsNotSeenUntilTheFrameAfterItGoes) {
  state::testing::RecordingResolver resolver;
  resolver.install(store);
  holdApprovals(store, {"a", "b"});
  store.preferences().settings().islandHeight.set(state::SettingsState::kMaxIslandHeight);
  RootView view(store, scheduler, RootView::Presentation::Expanded, actions());
  showAndDraw(view);
  if (HasFatalFailure()) return;
  const auto clock = [this] { return scheduler.fakeClock().continuousNow(); };
  const auto drawnAt = clock();
  state::IslandView seen = view.islandView();
  ASSERT_EQ(seen.approvals.size(), 2u) << "both cards whole";
  const std::string first = seen.approvals[0].session;
  const std::string second = seen.approvals[1].session;
  QWidget* firstCard = view.findChild<QWidget*>(QString::fromStdString("liveCard:" + first));
  ASSERT_NE(firstCard, nullptr);
  scheduler.fakeClock().advance(2);

  // A pop-up over the first card's lower half.
  const QRect card(firstCard->mapTo(&view, QPoint()), firstCard->size());
  view.setCoveredArea(QRegion(card.adjusted(40, card.height() / 2, -40, 0)));
  view.repaint();  // frames drawn under it count for nothing
  seen = view.islandView();
  ASSERT_EQ(seen.approvals.size(), 2u);
  EXPECT_EQ(seen.approvals[0], (state::ShownApproval{first, "r-" + first.substr(6), std::nullopt, true}));
  EXPECT_EQ(seen.approvals[1], (state::ShownApproval{second, "r-" + second.substr(6), drawnAt, false}))
      << "a card beside the window stays seen";
  scheduler.fakeClock().advance(2);
  view.setCoveredArea({});
  EXPECT_EQ(view.islandView().approvals.at(0).since, std::nullopt) << "uncovered, not drawn yet";
  settle();
  const auto uncoveredAt = clock();
  scheduler.fakeClock().advance(0.3);
  EXPECT_EQ(view.islandView().approvals.at(0), (state::ShownApproval{first, "r-" + first.substr(6), uncoveredAt}))
      << "the frame after the window went starts its time";

  // The pill, under a window and after it.
  RootView pill(store, scheduler, RootView::Presentation::Compact, actions());
  pill.resize(280, 36);
  pill.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&pill));
  settle();
  pill.repaint();
  const auto pillDrawnAt = clock();
  scheduler.fakeClock().advance(1);
  ASSERT_EQ(pill.islandView().approvals.size(), 1u);
  const state::ShownApproval named = pill.islandView().approvals[0];
  EXPECT_EQ(named.since, pillDrawnAt);
  pill.setCoveredArea(QRegion(200, 0, 80, 10));
  pill.repaint();
  EXPECT_TRUE(pill.islandView().approvals.at(0).covered);
  EXPECT_EQ(pill.islandView().approvals.at(0).since, std::nullopt);
  scheduler.fakeClock().advance(1);
  pill.setCoveredArea({});
  EXPECT_EQ(pill.islandView().approvals.at(0).since, std::nullopt);
  settle();
  EXPECT_EQ(pill.islandView().approvals.at(0), (state::ShownApproval{named.session, named.requestID, clock()}));
}

// A notice takes room at the island's bottom: a card that stays whole
// where it was keeps its time through the new layout; a card that moves
// (scrolled, still whole) counts again from the frame that draws it there.
TEST_F(RootViewTest, ACardKeepsItsTimeWhereItStaysAndStartsAgainWhereItMoves) {
  const auto clock = [this] { return scheduler.fakeClock().continuousNow(); };
  for (const int cards : {1, 3}) {
    SCOPED_TRACE(std::to_string(cards) + " cards waiting");
    state::AppState live{scheduler, defaults};
    state::testing::RecordingResolver resolver;
    resolver.install(live);
    holdApprovals(live, cards == 1 ? std::vector<std::string>{"a"} : std::vector<std::string>{"a", "b", "c"});
    live.preferences().settings().islandHeight.set(340);
    RootView view(live, scheduler, RootView::Presentation::Expanded, actions());
    showAndDraw(view);
    if (HasFatalFailure()) return;
    const auto drawnAt = clock();
    ASSERT_EQ(view.islandView().approvals.size(), 1u);
    const std::string first = view.islandView().approvals[0].session;
    scheduler.fakeClock().advance(0.3);

    // A refused press's notice: the list ends above its banner a moment
    // (the card shows in part), then the panel grows to make room for it.
    ASSERT_FALSE(live.handleApprovalShortcut(true, view.islandView(), live.clock().continuousNow()));
    settle();
    ASSERT_EQ(view.model().overlay, Overlay::NoticeBanner);
    view.repaint();
    for (int turn = 0; turn < 3; ++turn) fitToReport(view);
    view.repaint();
    scheduler.fakeClock().advance(0.3);
    const state::IslandView seen = view.islandView();
    ASSERT_EQ(sessionsOf(seen.approvals), std::vector<std::string>{first}) << "still whole";
    EXPECT_EQ(seen.approvals[0].since, drawnAt) << "the notice started its time again";
    if (cards == 1) continue;

    // Scrolled a little, still whole: it moved.
    auto* scroll = child<QScrollArea>(view, "islandScroll");
    const int from = scroll->verticalScrollBar()->value();
    const int to = from >= 4 ? from - 4 : from + 4;
    // Answer controls that come into view are followed once: scrolled until it stays.
    for (int turn = 0; turn < 5 && scroll->verticalScrollBar()->value() != to; ++turn) {
      scroll->verticalScrollBar()->setValue(to);
      settle();
    }
    ASSERT_EQ(scroll->verticalScrollBar()->value(), to);
    const auto movedAt = clock();
    scheduler.fakeClock().advance(0.2);
    ASSERT_EQ(view.islandView().approvals.at(0).session, first);
    EXPECT_EQ(view.islandView().approvals[0].since, movedAt) << "it counts from the frame that drew it there";
  }
}

// The island just tall enough for a card's choices when a refused press's
// notice comes: its banner takes room at the list's bottom, so for a
// moment the card lies in part where it was, until the panel grows by the
// banner's room and it is whole there again. It keeps its time, whether a
// frame drew it in part meanwhile or none did.
TEST_F(RootViewTest, ACardKeptWhereItLayThroughANoticeKeepsItsTime) {
  for (const bool drawnInPart : {false, true}) {
    SCOPED_TRACE(drawnInPart ? "a frame drew it in part" : "no frame drew it in part");
    state::AppState live{scheduler, defaults};
    state::testing::RecordingResolver resolver;
    resolver.install(live);
    holdApprovals(live, {"a"});
    live.preferences().settings().islandHeight.set(state::SettingsState::kMaxIslandHeight);
    RootView view(live, scheduler, RootView::Presentation::Expanded, actions());
    showAndDraw(view);
    if (HasFatalFailure()) return;
    ASSERT_EQ(view.islandView().approvals.size(), 1u);
    const std::string first = view.islandView().approvals[0].session;
    const auto* controls = view.findChild<QWidget*>(QString::fromStdString("liveCard:" + first))
                               ->findChild<CompactInteraction*>();
    ASSERT_NE(controls, nullptr);
    const int choicesEnd = controls->mapTo(&view, controls->approvalChoicesBox().bottomLeft()).y();
    view.resize(view.width(), choicesEnd + 8);
    settle();
    view.repaint();
    const state::IslandView before = view.islandView();
    ASSERT_EQ(sessionsOf(before.approvals), std::vector<std::string>{first}) << "whole at the island's lower edge";
    ASSERT_TRUE(before.approvals[0].since.has_value());
    scheduler.fakeClock().advance(0.3);

    ASSERT_FALSE(live.handleApprovalShortcut(true, view.islandView(), live.clock().continuousNow()));
    settle();
    ASSERT_EQ(view.model().overlay, Overlay::NoticeBanner);
    ASSERT_TRUE(view.islandView().approvals.empty()) << "the banner's room left the card whole";
    if (drawnInPart) view.repaint();
    view.resize(view.width(), view.height() + static_cast<int>(view.overlayRect().height()) + 24);
    settle();
    view.repaint();
    scheduler.fakeClock().advance(0.3);
    const state::IslandView after = view.islandView();
    ASSERT_EQ(sessionsOf(after.approvals), std::vector<std::string>{first}) << "whole again";
    EXPECT_EQ(after.approvals[0].since, before.approvals[0].since) << "the notice started its time again";
  }
}

// With reminders off, a request that turns the selected card to waiting
// expands the island on that card, whole, however many older requests
// wait above it with their own choices.
TEST_F(RootViewTest, WithoutRemindersTheExpansionForARequestShowsItsCardWhole) {
  for (const int older : {2, 4}) {
    SCOPED_TRACE(std::to_string(older) + " older requests waiting");
    testing::ManualScheduler main{Instant::fromMillis(1'740'816'930'250)};
    state::AppState live{main, defaults};
    live.preferences().setReminderEnabled(false);
    std::vector<ledger::AgentSession> sessions;
    for (int i = 0; i < older; ++i) {
      sessions.push_back(
          state::testing::sessionFor("codex", "old" + std::to_string(i), AgentSessionState::WaitingApproval));
    }
    sessions.push_back(state::testing::sessionFor("codex", "new", AgentSessionState::Working));
    live.live().restore(sessions);
    for (int i = 0; i < older; ++i) {
      const std::string id = "old" + std::to_string(i);
      live.live().observeEvent(state::testing::eventFor("codex", id, ledger::AgentEventType::ApprovalRequested,
                                                        {{"request_id", "r-" + id}, {"tool_name", "Bash"}}));
    }
    live.live().select("codex:new");
    RootView view(live, main, RootView::Presentation::Expanded, actions());
    view.show();
    for (int turn = 0; turn < 4; ++turn) fitToReport(view);
    // The selected session, working, asks.
    sessions.back() = state::testing::sessionFor("codex", "new", AgentSessionState::WaitingApproval);
    live.live().restore(sessions);
    live.live().observeEvent(state::testing::eventFor("codex", "new", ledger::AgentEventType::ApprovalRequested,
                                                      {{"request_id", "r-new"}, {"tool_name", "Bash"}}));
    for (int turn = 0; turn < 4; ++turn) fitToReport(view);
    EXPECT_FALSE(live.reminders().shown().get().has_value());
    ASSERT_EQ(live.task().get().status, TaskStatus::Waiting);
    EXPECT_EQ(std::ranges::count(sessionsOf(view.islandView().approvals), "codex:new"), 1)
        << "shown whole: " << ::testing::PrintToString(sessionsOf(view.islandView().approvals));
  }
}

// A reminder of a request expands the island on that request's card,
// whole, whatever number of other cards wait with their own choices, and
// keeps it there while it lasts.
TEST_F(RootViewTest, AReminderShowsTheCardItIsForWhole) {
  for (const int older : {2, 4}) {
    SCOPED_TRACE(std::to_string(older) + " older requests waiting");
    testing::ManualScheduler main{Instant::fromMillis(1'740'816'930'250)};
    state::AppState live{main, defaults};
    std::vector<std::string> ids;
    for (int i = 0; i < older; ++i) ids.push_back("old" + std::to_string(i));
    ids.push_back("new");
    holdApprovals(live, ids);
    live.reminders().presentLive(*live.live().find("codex:new"));
    RootView view(live, main, RootView::Presentation::Expanded, actions());
    view.show();
    for (int turn = 0; turn < 4; ++turn) fitToReport(view);
    EXPECT_EQ(std::ranges::count(sessionsOf(view.islandView().approvals), "codex:new"), 1)
        << "shown whole: " << ::testing::PrintToString(sessionsOf(view.islandView().approvals));
    renderBoth(view, "root-expanded-reminder-" + std::to_string(older));

    // Another card's request changes meanwhile; the reminder's card stays.
    live.live().observeEvent(state::testing::eventFor("codex", "old0", ledger::AgentEventType::ApprovalRequested,
                                                      {{"request_id", "r-again"}, {"tool_name", "Bash"}}));
    for (int turn = 0; turn < 4; ++turn) fitToReport(view);
    EXPECT_EQ(std::ranges::count(sessionsOf(view.islandView().approvals), "codex:new"), 1);
  }
}

// The card shown answered, whole or in part, is not what an expansion is
// for: alpha's approval allowed and confirmed, beta working, gamma starts,
// and the island opens at its top, its top bar in view. Heights from one
// where alpha's outcome lies whole to ones where it is cut at the bottom.
TEST_F(RootViewTest, AnExpansionAfterAnAnsweredRequestOpensAtItsTop) {
  for (const int islandHeight : {240, 300, 380, 460}) {
    SCOPED_TRACE("island " + std::to_string(islandHeight) + " px high");
    testing::ManualScheduler main{Instant::fromMillis(1'740'816'930'250)};
    state::AppState live{main, defaults};
    state::testing::RecordingResolver resolver;
    resolver.install(live);
    live.preferences().settings().islandHeight.set(islandHeight);
    std::vector<ledger::AgentSession> held{state::testing::sessionFor("codex", "beta", AgentSessionState::Working),
                                           state::testing::sessionFor("codex", "alpha", AgentSessionState::Working)};
    live.live().restore(held);
    live.live().select("codex:alpha");
    RootView view(live, main, RootView::Presentation::Expanded, actions());
    held.back().state = AgentSessionState::WaitingApproval;
    live.live().restore(held);
    live.live().observeEvent(state::testing::eventFor("codex", "alpha", ledger::AgentEventType::ApprovalRequested,
                                                      {{"request_id", "r-alpha"}, {"tool_name", "Bash"}}));
    live.reminders().presentLive(*live.live().find("codex:alpha"));
    showAndDraw(view);
    // Answered with its own buttons, then confirmed by the tool's start.
    const auto alpha = *live.live().find("codex:alpha");
    live.interactions().selectOption("允许一次", alpha, "r-alpha");
    live.interactions().submit(alpha, "r-alpha");
    main.runPending();
    held.back().state = AgentSessionState::Working;
    live.live().restore(held);
    live.live().observeEvent(state::testing::eventFor("codex", "alpha", ledger::AgentEventType::ToolStarted,
                                                      {{"tool_name", "Bash"}}));
    ASSERT_EQ(live.interactions().live().get().at("codex:alpha").delivery, state::DeliveryState::Confirmed);
    view.hide();
    settle();

    held.push_back(state::testing::sessionFor("codex", "gamma", AgentSessionState::Working));
    live.live().restore(held);
    showAndDraw(view);
    auto* topBar = view.findChild<QWidget*>(QStringLiteral("islandTopBar"));
    ASSERT_NE(topBar, nullptr);
    EXPECT_EQ(child<QScrollArea>(view, "islandScroll")->verticalScrollBar()->value(), 0);
    EXPECT_GE(topBar->mapTo(&view, QPoint()).y(), 0);
  }
}

// The user answers alpha with its own "允许一次" and "提交", the pointer
// stays on the island, and gamma's request comes with its reminder: one
// press 1 s after gamma's card is drawn whole allows gamma. The click on
// alpha was for alpha's request only.
TEST_F(RootViewTest, AfterAnsweringACardWithItsButtonsOnePressAllowsTheNextRequest) {
  state::testing::RecordingResolver resolver;
  resolver.install(store);
  std::vector<ledger::AgentSession> held{state::testing::sessionFor("codex", "beta", AgentSessionState::Working),
                                         state::testing::sessionFor("codex", "alpha", AgentSessionState::WaitingApproval)};
  store.live().restore(held);
  store.live().observeEvent(state::testing::eventFor("codex", "alpha", ledger::AgentEventType::ApprovalRequested,
                                                     {{"request_id", "r-alpha"}, {"tool_name", "Bash"}}));
  RootView view(store, scheduler, RootView::Presentation::Expanded, actions());
  showAndDraw(view);
  auto* alpha = view.findChild<QWidget*>(QStringLiteral("liveCard:codex:alpha"));
  ASSERT_NE(alpha, nullptr);
  const auto click = [&](QWidget* button) {
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(view.windowHandle(), Qt::LeftButton, {}, button->mapTo(&view, button->rect().center()));
    settle();
  };
  QWidget* allow = nullptr;
  for (auto* option : alpha->findChildren<QAbstractButton*>(QStringLiteral("flatOption"))) {
    if (option->text() == QStringLiteral("允许一次") && option->isVisibleTo(&view)) allow = option;
  }
  click(allow);
  click(alpha->findChild<QWidget*>(QStringLiteral("submitButton")));
  scheduler.runPending();
  ASSERT_EQ(resolver.calls.size(), 1u);
  EXPECT_EQ(view.pickedCard(), "codex:alpha");

  held.push_back(state::testing::sessionFor("codex", "gamma", AgentSessionState::WaitingApproval));
  store.live().restore(held);
  store.live().observeEvent(state::testing::eventFor("codex", "gamma", ledger::AgentEventType::ApprovalRequested,
                                                     {{"request_id", "r-gamma"}, {"tool_name", "Bash"}}));
  store.reminders().presentLive(*store.live().find("codex:gamma"));
  for (int turn = 0; turn < 3; ++turn) fitToReport(view);
  view.repaint();
  ASSERT_EQ(std::ranges::count(sessionsOf(view.islandView().approvals), "codex:gamma"), 1)
      << "shown whole: " << ::testing::PrintToString(sessionsOf(view.islandView().approvals));
  scheduler.fakeClock().advance(1);
  resolver.calls.clear();
  EXPECT_TRUE(store.handleApprovalShortcut(true, view.islandView(), store.clock().continuousNow()))
      << store.notice().get().value_or("");
  scheduler.runPending();
  ASSERT_EQ(resolver.calls.size(), 1u);
  EXPECT_EQ(resolver.calls[0].sessionID + "/" + resolver.calls[0].requestID, "codex:gamma/r-gamma");
}

// Agents' events reorder the list while the user reads the request the
// reminder opened the island on: a session from below it moves to the top.
// The card stays where it is read, the list moving around it, and keeps
// the time it has been seen there.
TEST_F(RootViewTest, AFollowedCardStaysPutAsTheListReordersAroundIt) {
  state::testing::RecordingResolver resolver;
  resolver.install(store);
  std::vector<ledger::AgentSession> held{state::testing::sessionFor("codex", "asks", AgentSessionState::WaitingApproval)};
  for (const char* id : {"b", "c", "d", "e", "f", "g"}) {
    held.push_back(state::testing::sessionFor("codex", id, AgentSessionState::Working));
  }
  store.live().restore(held);
  store.live().observeEvent(state::testing::eventFor("codex", "asks", ledger::AgentEventType::ApprovalRequested,
                                                     {{"request_id", "r-asks"}, {"tool_name", "Bash"}}));
  store.reminders().presentLive(*store.live().find("codex:asks"));
  RootView view(store, scheduler, RootView::Presentation::Expanded, actions());
  showAndDraw(view);
  auto* card = view.findChild<QWidget*>(QStringLiteral("liveCard:codex:asks"));
  ASSERT_NE(card, nullptr);
  const QPoint at = card->mapToGlobal(QPoint());
  const auto seen = view.islandView();
  ASSERT_EQ(sessionsOf(seen.approvals), std::vector<std::string>{"codex:asks"});
  scheduler.fakeClock().advance(0.3);

  for (const char* mover : {"g", "c", "f"}) {
    SCOPED_TRACE(std::string(mover) + " moves to the top");
    std::ranges::rotate(held, std::ranges::find_if(held, [&](const auto& s) { return s.sessionID == mover; }));
    store.live().restore(held);
    for (int turn = 0; turn < 3; ++turn) fitToReport(view);
    view.repaint();
    ASSERT_EQ(store.live().rootSessions().front().sessionID, mover);
    EXPECT_EQ(card->mapToGlobal(QPoint()), at);
    const auto now = view.islandView();
    ASSERT_EQ(sessionsOf(now.approvals), std::vector<std::string>{"codex:asks"});
    EXPECT_EQ(now.approvals[0].since, seen.approvals[0].since);
  }
}

// A card followed to show its request whole is followed while that request
// waits, in the expansion it was made for. The selected card turning to
// waiting (no reminders), answered with its buttons: sessions coming in
// above it show with the top bar, the list no longer scrolling on with it.
// A reminder's card: the island collapsed and opened again within the
// reminder's time opens at its top.
TEST_F(RootViewTest, ACardIsFollowedOnlyWhileItsRequestWaitsInItsExpansion) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered while shown" : "shown again");
    testing::ManualScheduler main{Instant::fromMillis(1'740'816'930'250)};
    state::AppState live{main, defaults};
    state::testing::RecordingResolver resolver;
    resolver.install(live);
    live.preferences().setReminderEnabled(!answered);
    std::vector<ledger::AgentSession> held;
    for (const char* id : {"b", "c", "d", "e", "f"}) {
      held.push_back(state::testing::sessionFor("codex", id, AgentSessionState::Working));
    }
    // First on the list, or last, below what shows at the top.
    const auto at = answered ? held.begin() : held.end();
    held.insert(at, state::testing::sessionFor("codex", "alpha", AgentSessionState::Working));
    live.live().restore(held);
    live.live().select("codex:alpha");
    RootView view(live, main, RootView::Presentation::Expanded, actions());
    if (answered) showAndDraw(view);
    auto& alpha = *std::ranges::find_if(held, [](const auto& s) { return s.sessionID == "alpha"; });
    alpha.state = AgentSessionState::WaitingApproval;
    live.live().restore(held);
    live.live().observeEvent(state::testing::eventFor("codex", "alpha", ledger::AgentEventType::ApprovalRequested,
                                                      {{"request_id", "r-alpha"}, {"tool_name", "Bash"}}));
    if (!answered) live.reminders().presentLive(*live.live().find("codex:alpha"));
    showAndDraw(view);
    ASSERT_EQ(sessionsOf(view.islandView().approvals), std::vector<std::string>{"codex:alpha"});
    QScrollBar* bar = child<QScrollArea>(view, "islandScroll")->verticalScrollBar();
    if (answered) {
      live.interactions().selectOption("允许一次", alpha, "r-alpha");
      live.interactions().submit(alpha, "r-alpha");
      main.runPending();
      for (const char* id : {"g", "h"}) {
        held.insert(held.begin(), state::testing::sessionFor("codex", id, AgentSessionState::Working));
        live.live().restore(held);
        for (int turn = 0; turn < 3; ++turn) fitToReport(view);
      }
    } else {
      ASSERT_GT(bar->value(), 0) << "the reminder's card lies below the top";
      view.hide();
      settle();
      showAndDraw(view);
      ASSERT_TRUE(live.reminders().shown().get().has_value());
    }
    EXPECT_EQ(bar->value(), 0);
  }
}

TEST_F(RootViewTest, ToastAndNoticeFloatAtTheBottomAndTimeOut) {
  store.setDemoMode(true);
  store.live().restore({island_test_support::session("codex", "a", AgentSessionState::Working, "整理")});
  RootView view(store, scheduler, RootView::Presentation::Expanded, actions());
  view.show();
  fitToReport(view);

  store.setBackendNotice("本地状态服务启动失败：磁盘已满");
  fitToReport(view);  // the panel takes the height that makes room for the banner
  ASSERT_EQ(view.model().overlay, Overlay::NoticeBanner);
  ASSERT_NE(view.overlay(), nullptr);
  EXPECT_EQ(view.overlay()->findChild<QLabel*>(QStringLiteral("noticeText"))->textFormat(), Qt::PlainText);
  EXPECT_LE(view.overlay()->geometry().bottom(), view.height());
  renderBoth(view, "root-expanded-notice");
  // A different notice after 2 s gets a full 3 s of its own.
  scheduler.advance(2);
  store.setBackendNotice("另一条");
  settle();
  scheduler.advance(2);
  EXPECT_EQ(store.notice().get(), "另一条");
  scheduler.advance(1.01);
  settle();
  EXPECT_FALSE(store.notice().get().has_value());
  EXPECT_EQ(view.model().overlay, Overlay::None);

  auto waiting = island_test_support::session("codex", "a", AgentSessionState::WaitingApproval, "整理");
  store.reminders().presentLive(waiting);
  fitToReport(view);
  ASSERT_EQ(view.model().overlay, Overlay::ReminderToast);
  EXPECT_NE(view.findChild<QWidget*>(QStringLiteral("reminderToast")), nullptr);
  renderBoth(view, "root-expanded-toast");
  scheduler.advance(6.01);
  settle();
  EXPECT_FALSE(store.reminders().shown().get().has_value());
}

// Whether `label` shows all of its text at its size: on one line that
// fits, or wrapped (anywhere, as CJK text breaks) into lines that all fit.
bool showsWhole(const QLabel& label) {
  const QRect box = label.contentsRect();
  const QFontMetricsF metrics(label.font());
  if (!label.wordWrap()) return metrics.horizontalAdvance(label.text()) <= box.width();
  QTextLayout layout(label.text(), label.font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  int lines = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(box.width());
    ++lines;
  }
  layout.endLayout();
  return lines * metrics.height() <= box.height() + 0.5;
}

// The island with no sessions, after "连接 WorkBuddy": the confirmation,
// wider than the island, wraps whole inside its banner at every island
// width, and stays until it can be read.
TEST_F(RootViewTest, ALongNoticeWrapsWholeInsideItsBannerAndStaysToBeRead) {
  store.setDemoMode(false);
  for (const double width : {600.0, 680.0, 920.0}) {
    SCOPED_TRACE(width);
    store.clearNotice();
    store.preferences().settings().setIslandWidth(width);
    RootView view(store, scheduler, RootView::Presentation::Expanded, actions());
    view.show();
    fitToReport(view);
    store.setBackendNotice(std::string(kWorkBuddyConnected));
    fitToReport(view);
    ASSERT_EQ(view.model().overlay, Overlay::NoticeBanner);
    ASSERT_NE(view.overlay(), nullptr);
    const auto* text = view.overlay()->findChild<QLabel*>(QStringLiteral("noticeText"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    EXPECT_EQ(text->text().toStdString(), std::string(kWorkBuddyConnected));
    EXPECT_TRUE(showsWhole(*text)) << text->width() << "x" << text->height();
    // The text lies inside the banner's body, and the banner inside the island.
    const QRect body = view.overlayRect();
    const QRect textBox(text->mapTo(&view, QPoint(0, 0)), text->size());
    EXPECT_TRUE(body.contains(textBox)) << body.x() << "," << body.y() << " " << body.width() << "x"
                                        << body.height() << " text " << textBox.x() << "," << textBox.y() << " "
                                        << textBox.width() << "x" << textBox.height();
    EXPECT_TRUE(view.rect().contains(body));
    renderBoth(view, "root-expanded-long-notice-" + std::to_string(static_cast<int>(width)));
  }
  // Shown for the time reading it takes, not the 3 s of a short one.
  RootView view(store, scheduler, RootView::Presentation::Expanded, actions());
  view.show();
  fitToReport(view);
  scheduler.advance(3.01);
  settle();
  EXPECT_EQ(store.notice().get(), std::optional<std::string>(std::string(kWorkBuddyConnected)));
  scheduler.advance(19.25 - 3.01 + 0.01);
  settle();
  EXPECT_FALSE(store.notice().get().has_value());
}

TEST_F(RootViewTest, AQuietIslandMeasuresNothing) {
  struct Case {
    const char* name;
    int sessions;
    bool shown;
  };
  for (const Case& c : {Case{"no sessions, the panel hidden", 0, false}, Case{"no sessions, shown", 0, true},
                        Case{"finished sessions, shown", 3, true}}) {
    store.live().restore(sessions(c.sessions));
    RootView view(store, scheduler, RootView::Presentation::Expanded, actions());
    if (c.shown) {
      view.show();
      fitToReport(view);
    }
    // What showing the cards asks for comes first; on a loaded machine it
    // can take longer than a tenth of a second to run its course.
    int settled = -1;
    for (int round = 0; round < 20 && settled != view.measurePasses(); ++round) {
      settled = view.measurePasses();
      runEventLoopFor(100);
    }
    settled = view.measurePasses();
    runEventLoopFor(1000);
    EXPECT_EQ(view.measurePasses(), settled) << c.name;
  }
}

TEST_F(RootViewTest, NoButtonOrTextLiesUnderTheNoticeOrToast) {
  struct Case {
    const char* name;
    int sessions;  // none: neither mode, the first start
    bool toast;
    bool scrolledToTheEnd;
  };
  const std::vector<Case> cases = {
      {"first start, waiting for a provider", 0, false, false},
      {"one card", 1, false, false},
      {"four cards and a reminder", 4, true, false},
      {"a long list and a reminder", 12, true, false},
      {"a long list scrolled to its end", 12, true, true},
  };
  for (const Case& c : cases) {
    if (c.sessions == 0) store.setDemoMode(false);
    store.live().restore(sessions(c.sessions, AgentSessionState::Working));
    store.clearNotice();
    store.reminders().dismiss();
    RootView view(store, scheduler, RootView::Presentation::Expanded, actions());
    view.show();
    fitToReport(view);
    if (c.toast) {
      auto waiting = store.live().rootSessions().front();
      waiting.state = AgentSessionState::WaitingApproval;
      store.reminders().presentLive(waiting);
    } else {
      store.setBackendNotice("本地状态服务启动失败：磁盘已满");
    }
    fitToReport(view);
    auto* scroll = child<QScrollArea>(view, "islandScroll");
    if (c.scrolledToTheEnd) {
      for (int i = 0; i < 4; ++i) {
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        settle();
      }
    }
    ASSERT_NE(view.overlay(), nullptr) << c.name;
    const QRect covered = view.overlayRect();
    EXPECT_LE(covered.bottom(), view.height()) << c.name;
    EXPECT_LE(view.height(), 380) << c.name;
    renderBoth(view, std::string("root-overlay-") + std::to_string(&c - cases.data()));

    const QRect viewport(scroll->viewport()->mapTo(&view, QPoint(0, 0)), scroll->viewport()->size());
    int checked = 0;
    for (QWidget* widget : scroll->widget()->findChildren<QWidget*>()) {
      const bool text = qobject_cast<QLabel*>(widget) != nullptr || widget->objectName() == QLatin1String("statusLine");
      if (!widget->isVisible() || (!text && qobject_cast<QAbstractButton*>(widget) == nullptr)) continue;
      const QRect shown = QRect(widget->mapTo(&view, QPoint(0, 0)), widget->size()) & viewport;
      if (shown.isEmpty()) continue;
      ++checked;
      EXPECT_FALSE(shown.intersects(covered))
          << c.name << ": " << widget->metaObject()->className() << " " << widget->objectName().toStdString();
    }
    EXPECT_GT(checked, 3) << c.name;
  }
}

TEST_F(RootViewTest, FiveHundredSessionsBuildOnlyTheCardsThatCanShow) {
  store.live().restore(sessions(500));
  RootView view(store, scheduler, RootView::Presentation::Expanded, actions());
  settle();
  // Hidden, the panel holds what it shows first, no more.
  const auto hiddenCards = view.findChildren<LiveTaskCard*>().size();
  EXPECT_GT(hiddenCards, 2u);
  EXPECT_LE(hiddenCards, 14u);

  view.show();
  fitToReport(view);
  auto* scroll = child<QScrollArea>(view, "islandScroll");
  const auto cards = view.findChildren<LiveTaskCard*>();
  EXPECT_LE(cards.size(), 14u);
  EXPECT_GT(view.measuredContentHeight(), 500 * 50) << "the list scrolls through every session";
  EXPECT_EQ(scroll->verticalScrollBar()->maximum(), view.measuredContentHeight() - scroll->viewport()->height());
  renderBoth(view, "root-expanded-many");
}

TEST_F(RootViewTest, ScrollingToTheEndShowsTheLastSessions) {
  store.live().restore(sessions(500));
  RootView view(store, scheduler, RootView::Presentation::Expanded, actions());
  view.show();
  fitToReport(view);
  auto* scroll = child<QScrollArea>(view, "islandScroll");
  QScrollBar* bar = scroll->verticalScrollBar();
  // Cards built on the way in measure themselves, which may move the end.
  for (int i = 0; i < 4 && bar->value() != bar->maximum(); ++i) {
    bar->setValue(bar->maximum());
    settle();
  }
  bar->setValue(bar->maximum());
  settle();
  const std::string last = store.live().rootSessions().back().id();
  const std::string first = store.live().rootSessions().front().id();
  auto* card = view.findChild<LiveTaskCard*>(QString::fromStdString("liveCard:" + last));
  ASSERT_NE(card, nullptr);
  const QRect inViewport(card->mapTo(scroll->viewport(), QPoint(0, 0)), card->size());
  EXPECT_TRUE(scroll->viewport()->rect().contains(inViewport)) << "the last card shows whole";
  EXPECT_EQ(view.findChild<LiveTaskCard*>(QString::fromStdString("liveCard:" + first)), nullptr);
  EXPECT_LE(view.findChildren<LiveTaskCard*>().size(), 14u);
  renderBoth(view, "root-expanded-many-end");

  // Scrolling back up finds the first card again, at the top.
  bar->setValue(0);
  settle();
  auto* top = view.findChild<LiveTaskCard*>(QString::fromStdString("liveCard:" + first));
  ASSERT_NE(top, nullptr);
  EXPECT_TRUE(top->isVisible());
  EXPECT_LT(top->mapTo(scroll->viewport(), QPoint(0, 0)).y(), 80);
}

TEST_F(RootViewTest, OneSessionsChangeRedrawsOnlyItsCard) {
  std::vector<ledger::AgentSession> list = sessions(500);
  store.live().restore(list);
  RootView view(store, scheduler, RootView::Presentation::Expanded, actions());
  view.show();
  fitToReport(view);
  std::map<LiveTaskCard*, int> before;
  for (LiveTaskCard* card : view.findChildren<LiveTaskCard*>()) before[card] = card->refreshes();
  const std::string changed = store.live().rootSessions()[1].id();
  ASSERT_NE(view.findChild<LiveTaskCard*>(QString::fromStdString("liveCard:" + changed)), nullptr);

  for (auto& session : list) {
    if (session.id() == changed) session.state = AgentSessionState::Failed;
  }
  // And one more session, at the end of the list, far below what shows.
  list.push_back(island_test_support::session("codex", "late", AgentSessionState::Completed, "新任务"));
  list.back().lastActivityAt = Instant::fromMillis(1'740'000'000'000);
  store.live().restore(list);
  settle();
  settle();

  std::map<LiveTaskCard*, int> after;
  for (LiveTaskCard* card : view.findChildren<LiveTaskCard*>()) after[card] = card->refreshes();
  ASSERT_EQ(after.size(), before.size()) << "no card built or let go";
  for (const auto& [card, count] : before) {
    ASSERT_TRUE(after.contains(card)) << "card rebuilt: " << card->objectName().toStdString();
    if (card->objectName().toStdString() == "liveCard:" + changed) {
      EXPECT_GT(after[card], count);
      EXPECT_EQ(card->model().state, AgentSessionState::Failed);
    } else {
      EXPECT_EQ(after[card], count) << card->objectName().toStdString() << " redrew";
    }
  }
}

TEST_F(RootViewTest, EveryExpansionStartsAtTheTop) {
  store.live().restore(sessions(30));
  RootView view(store, scheduler, RootView::Presentation::Expanded, actions());
  view.show();
  fitToReport(view);
  QScrollBar* bar = child<QScrollArea>(view, "islandScroll")->verticalScrollBar();
  bar->setValue(bar->maximum());
  settle();
  ASSERT_GT(bar->value(), 0);
  const std::string last = store.live().rootSessions().back().id();
  ASSERT_NE(view.findChild<LiveTaskCard*>(QString::fromStdString("liveCard:" + last)), nullptr);
  view.hide();
  settle();
  EXPECT_EQ(view.findChild<LiveTaskCard*>(QString::fromStdString("liveCard:" + last)), nullptr)
      << "hidden, the island keeps only what it shows first";
  view.show();
  settle();
  EXPECT_EQ(bar->value(), 0);
  EXPECT_NE(view.findChild<LiveTaskCard*>(QString::fromStdString("liveCard:" + store.live().rootSessions().front().id())),
            nullptr);
}

TEST_F(RootViewTest, CompactPillExpandsOnHoverAfterTheDelayOnly) {
  RootView view(store, scheduler, RootView::Presentation::Compact, actions());
  view.resize(280, 36);
  view.show();
  settle();
  EXPECT_NE(view.findChild<CompactIsland*>(), nullptr);
  const QImage image = renderBoth(view, "root-compact");
  EXPECT_TRUE(near(pixel(image, 140, 3), Qt::black, 8));

  QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(&view, &enter);
  scheduler.advance(0.1);
  QCoreApplication::sendEvent(&view, &leave);
  scheduler.advance(1);
  EXPECT_EQ(expanded, 0) << "left before the 0.15 s delay";

  QCoreApplication::sendEvent(&view, &enter);
  scheduler.advance(0.2);
  EXPECT_EQ(expanded, 1);

  auto preferences = state::CompanionPreferences::capture(store);
  preferences.hoverExpandEnabled = false;
  preferences.apply(store);
  QCoreApplication::sendEvent(&view, &leave);
  QCoreApplication::sendEvent(&view, &enter);
  scheduler.advance(1);
  EXPECT_EQ(expanded, 1) << "hover expansion switched off";
}

TEST_F(RootViewTest, CompactPillExpandsForAWaitingTaskAndANewReminderOnly) {
  store.setDemoMode(true);
  RootView compact(store, scheduler, RootView::Presentation::Compact, actions());
  int expandedByExpanded = 0;
  RootView::Actions other = actions();
  other.onExpand = [&] { ++expandedByExpanded; };
  RootView expandedView(store, scheduler, RootView::Presentation::Expanded, other);
  settle();
  store.demo().setSelectedScenario(state::SimulationScenario::Question);
  store.demo().startScenario();
  settle();
  ASSERT_EQ(store.task().get().status, TaskStatus::Waiting);
  EXPECT_GE(expanded, 1);
  EXPECT_EQ(expandedByExpanded, 0);

  const int before = expanded;
  store.reminders().dismiss();
  settle();
  EXPECT_EQ(expanded, before) << "a reminder's removal does not expand";
  store.reminders().presentLive(island_test_support::session("codex", "a", AgentSessionState::WaitingApproval, "x"));
  settle();
  EXPECT_EQ(expanded, before + 1);
}

TEST_F(RootViewTest, RoutingChangesAskForRepositioningOnce) {
  RootView view(store, scheduler, RootView::Presentation::Compact, actions());
  settle();
  store.preferences().settings().displayRouting.set("主显示器");
  settle();
  EXPECT_EQ(routings, 1);
  store.preferences().settings().calibratedDisplay.set("外接显示器");
  settle();
  EXPECT_EQ(routings, 2);
}

TEST_F(RootViewTest, DemoControlsSheetOpensOverTheIslandAndDismissesItsFlag) {
  store.setDemoMode(true);
  RootView view(store, scheduler, RootView::Presentation::Expanded, actions());
  view.show();
  fitToReport(view);
  store.setDemoControlsPresented(true);
  settle();
  ASSERT_NE(view.demoSheet(), nullptr);
  view.resize(680, 380);
  settle();
  renderBoth(view, "root-expanded-demo-sheet");
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(view.demoSheet(), &escape);
  settle();
  EXPECT_FALSE(store.isDemoControlsPresented().get());
  EXPECT_EQ(view.demoSheet(), nullptr);
}

// The demo controls show whole on the narrowest and shortest island, and
// stay where they are while the island's height changes under them.
TEST_F(RootViewTest, TheDemoControlsShowWholeAndStayPut) {
  store.setDemoMode(true);
  store.preferences().settings().setIslandWidth(600);
  store.live().toggleVisibility();  // the hidden card: a short island
  RootView view(store, scheduler, RootView::Presentation::Expanded, actions());
  view.show();
  fitToReport(view);
  const int shortHeight = view.height();
  store.setDemoControlsPresented(true);
  fitToReport(view);
  ASSERT_NE(view.demoSheet(), nullptr);
  auto* bar = view.demoSheet()->findChild<DemoControlBar*>();
  ASSERT_NE(bar, nullptr);
  const auto place = [&] { return QRect(bar->mapTo(&view, QPoint()), bar->size()); };
  EXPECT_EQ(bar->size(), QSize(620 + 48, 150 + 48));
  EXPECT_TRUE(view.rect().contains(place())) << view.width() << "x" << view.height() << " from " << shortHeight;
  EXPECT_TRUE(view.rect().contains(QRect(child<QWidget>(*bar, "resetButton")->mapTo(&view, QPoint()),
                                         child<QWidget>(*bar, "resetButton")->size())));
  renderBoth(view, "root-demo-sheet-short-island");

  // The card comes back, a notice takes room below it, the height changes.
  const QRect first = place();
  const std::vector<std::function<void()>> changes = {
      [&] { store.live().toggleVisibility(); },
      [&] { store.setBackendNotice("已重置模拟任务"); },
      [&] { store.preferences().settings().setIslandHeight(300); },
      [&] { store.preferences().settings().setIslandHeight(580); },
  };
  for (const auto& change : changes) {
    change();
    fitToReport(view);
    EXPECT_EQ(place(), first) << view.height();
  }
  renderBoth(view, "root-demo-sheet-tall-island");

  store.setDemoControlsPresented(false);
  fitToReport(view);
  EXPECT_EQ(view.width(), 600) << "the island's own width again";
}

TEST_F(RootViewTest, ACustomHoverDelayIsTheOneWaitedFor) {
  RootView view(store, scheduler, RootView::Presentation::Compact, actions());
  view.resize(280, 36);
  view.show();
  settle();
  QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
  QEvent leave(QEvent::Leave);
  for (const double delay : {0.6, 0.0}) {
    SCOPED_TRACE(delay);
    const int before = expanded;
    store.preferences().setHoverExpandDelay(delay);
    QCoreApplication::sendEvent(&view, &leave);
    QCoreApplication::sendEvent(&view, &enter);
    if (delay > 0) {
      scheduler.advance(delay - 0.05);
      EXPECT_EQ(expanded, before);
    }
    scheduler.advance(0.1);
    EXPECT_EQ(expanded, before + 1);
  }
}

// Where the desktop's tray shows no item the island's menus are the way to
// the application's entries: the pill's, the empty island's and a card's
// offer them, each following the mode as the tray's panel does.
TEST_F(RootViewTest, TheIslandsMenusOfferTheApplicationsEntries) {
  const auto titles = [](QMenu& menu) {
    std::vector<std::string> out;
    for (QAction* action : menu.actions()) out.push_back(action->isSeparator() ? "—" : action->text().toStdString());
    return out;
  };
  const auto trigger = [](QMenu& menu, const char* name) {
    QAction* action = menu.findChild<QAction*>(QString::fromLatin1(name));
    ASSERT_NE(action, nullptr) << name;
    action->trigger();
  };

  // The demo, from the pill: expanding comes first; the timeline expands too.
  store.setDemoMode(true);
  RootView pill(store, scheduler, RootView::Presentation::Compact, actions());
  std::unique_ptr<QMenu> menu(pill.makeContextMenu());
  EXPECT_NE(qobject_cast<IslandMenu*>(menu.get()), nullptr);
  EXPECT_EQ(titles(*menu), (std::vector<std::string>{"展开灵动岛面板", "工作记录", "打开演示控制", "重置模拟任务",
                                                     "打开应用设置", "首次连接引导", "—", "退出Velmoran"}));
  trigger(*menu, "timelineAction");
  EXPECT_TRUE(store.isTimelinePresented().get());
  EXPECT_EQ(expanded, 1);
  trigger(*menu, "welcomeAction");
  trigger(*menu, "settingsAction");
  EXPECT_EQ(welcomesOpened, 1);
  EXPECT_EQ(settingsOpened, 1);
  store.demo().advanceSimulation();
  const state::TaskCard advanced = store.task().get();
  trigger(*menu, "resetDemoAction");
  EXPECT_NE(store.task().get(), advanced) << "the demo starts over";

  // Live with no card to click on: the expanded island's own menu, without
  // the demo's entries and without expanding what is open.
  store.setDemoMode(false);
  store.live().restore({island_test_support::session("codex", "a", AgentSessionState::Completed, "a")});
  store.live().setHidden("codex:a", true);
  ASSERT_TRUE(store.live().isLiveMode().get());
  RootView island(store, scheduler, RootView::Presentation::Expanded, actions());
  menu.reset(island.makeContextMenu());
  EXPECT_EQ(titles(*menu),
            (std::vector<std::string>{"工作记录", "打开应用设置", "首次连接引导", "—", "退出Velmoran"}));
  expanded = 0;
  trigger(*menu, "timelineAction");
  EXPECT_EQ(expanded, 0);

  // A card's menu: its own list, the same live and in the demo, the demo
  // controls included.
  const std::vector<std::string> cardMenu{"隐藏任务", "工作记录", "打开演示控制", "打开应用设置", "收起灵动岛",
                                          "—", "退出Velmoran"};
  store.live().setHidden("codex:a", false);
  island.show();
  fitToReport(island);
  auto* card = island.findChild<LiveTaskCard*>();
  ASSERT_NE(card, nullptr);
  menu.reset(card->makeContextMenu());
  EXPECT_EQ(titles(*menu), cardMenu);
  trigger(*menu, "demoControlsAction");
  EXPECT_TRUE(store.isDemoControlsPresented().get());
  store.setDemoControlsPresented(false);
  trigger(*menu, "settingsAction");
  EXPECT_EQ(settingsOpened, 2);
  menu.reset();  // before the card that parents it

  MemoryUserDefaults demoDefaults;
  state::AppState demoStore(scheduler, demoDefaults);
  demoStore.setDemoMode(true);
  RootView demo(demoStore, scheduler, RootView::Presentation::Expanded, actions());
  demo.show();
  fitToReport(demo);
  card = demo.findChild<LiveTaskCard*>();
  ASSERT_NE(card, nullptr);
  menu.reset(card->makeContextMenu());
  EXPECT_EQ(titles(*menu), cardMenu);
  menu.reset();
}

}  // namespace
}  // namespace velmoran::island
