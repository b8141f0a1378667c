// The island's panels on the offscreen platform: placement rules as tables,
// then the real panels driven by a manual main loop and a fake pointer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QMouseEvent>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QWidget>

#include "app/app_test_support.h"
#include "app/island_panels.h"
#include "app/island_placement.h"
#include "app/shell_windows.h"
#include "island/reduce_motion.h"
#include "island/root_view.h"
#include "state/app_state.h"
#include "state/state_test_support.h"
#include "support/manual_scheduler.h"

namespace velmoran::app {
namespace {

const QRect kScreen(0, 0, 1920, 1080);
const QSize kDecoration(IslandPlacement::kDecorationWidth, IslandPlacement::kDecorationHeight);

TEST(IslandPlacementTest, FramesSitOnTheTopEdgeCentred) {
  EXPECT_EQ(IslandPlacement::compactFrame(kScreen), QRect(820, 0, 280, 36));
  EXPECT_EQ(IslandPlacement::compactFrame(QRect(1920, 0, 2560, 1440)), QRect(1920 + 1280 - 140, 0, 280, 36));
  // The content's height caps the panel, and the island height caps both.
  EXPECT_EQ(IslandPlacement::expandedFrame(kScreen, 680, 380, 500), QRect(620, 0, 680, 380));
  EXPECT_EQ(IslandPlacement::expandedFrame(kScreen, 680, 380, 200), QRect(620, 0, 680, 200));
}

// The island never leaves the screen's work area, at any scale: 1366x768 at
// twice the scale gives it 683x384 logical pixels.
TEST(IslandPlacementTest, TheExpandedIslandStaysInTheWorkArea) {
  const QRect twice(0, 0, 683, 384);
  struct Case {
    const char* name;
    QRect screen, available;
    double width, height;
    QRect frame;
  };
  const std::vector<Case> cases = {
      {"the widest island at scale 2", twice, twice, 920, 580, {0, 0, 683, 384}},
      {"above a bottom panel", twice, QRect(0, 0, 683, 354), 920, 580, {0, 0, 683, 354}},
      {"beside a dock on the left", twice, QRect(48, 0, 635, 384), 680, 380, {48, 0, 635, 380}},
      {"a narrow island beside a dock", twice, QRect(48, 0, 635, 384), 600, 300, {48, 0, 600, 300}},
      {"below a top panel it lies over", twice, QRect(0, 30, 683, 354), 600, 580, {41, 0, 600, 384}},
      {"on a second screen", QRect(1920, 0, 683, 384), QRect(1920, 0, 683, 384), 920, 380, {1920, 0, 683, 380}},
      {"room to spare", kScreen, QRect(0, 0, 1920, 1050), 920, 580, {500, 0, 920, 580}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IslandPlacement::expandedFrame(c.screen, c.width, c.height, 1000, c.available), c.frame);
    EXPECT_TRUE(c.available.united(QRect(c.available.left(), c.screen.top(), 1, 1)).contains(c.frame));
  }
}

// Our windows open below the island's whole area where they fit there at
// their minimum size, else below the pill; never past the work area.
TEST(IslandPlacementTest, WindowsOpenInTheWorkAreaOutOfTheIslandsWay) {
  const QRect island(620, 0, 680, 380);
  const QRect halfScreen(0, 0, 960, 540);  // 1920 x 1080 at scale 2
  struct Case {
    const char* name;
    QRect available;
    std::optional<QRect> reserved;
    QSize wanted, minimum;
    QRect frame;
  };
  const std::vector<Case> cases = {
      {"the timeline below the island", kScreen, island, {860, 650}, {860, 650}, {526, 388, 868, 682}},
      {"settings shrunk below the island", kScreen, island, {940, 720}, {780, 600}, {486, 388, 948, 692}},
      {"the guide below the pill", kScreen, island, {840, 700}, {840, 700}, {536, 44, 848, 732}},
      {"a work area starting lower", QRect(0, 60, 1920, 1020), island, {840, 700}, {840, 700}, {536, 60, 848, 732}},
      {"settings at scale 2", halfScreen, QRect(140, 0, 680, 380), {940, 720}, {780, 600}, {6, 44, 948, 496}},
      {"no island", halfScreen, std::nullopt, {840, 700}, {840, 700}, {56, 0, 848, 540}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IslandPlacement::windowFrame(c.available, c.reserved, c.wanted, c.minimum), c.frame) << c.name;
  }
}

TEST(IslandPlacementTest, ScreenChoiceFollowsCalibrationThenRouting) {
  const std::vector<ScreenInfo> laptopAndMonitor = {{kScreen, QStringLiteral("eDP-1")},
                                                    {QRect(1920, 0, 2560, 1440), QStringLiteral("HDMI-1")}};
  const std::vector<ScreenInfo> laptopOnly = {{kScreen, QStringLiteral("eDP-1")}};
  const std::vector<ScreenInfo> unnamed = {{kScreen, QString()}, {QRect(1920, 0, 800, 600), QStringLiteral("DP-2")}};
  struct Case {
    const char* name;
    std::vector<ScreenInfo> screens;
    std::optional<std::size_t> primary;
    const char* calibrated;
    const char* routing;
    std::optional<std::size_t> chosen;
  };
  const std::vector<Case> cases = {
      {"external calibrated and present", laptopAndMonitor, 0, "外接显示器", "自动", 1},
      {"external calibrated, none: routing decides", laptopOnly, 0, "外接显示器", "自动", 0},
      {"primary routing", laptopAndMonitor, 1, "内建视网膜显示器", "主显示器", 1},
      {"primary routing without a primary: built-in", laptopAndMonitor, std::nullopt, "内建视网膜显示器", "主显示器", 0},
      {"automatic: built-in", laptopAndMonitor, 1, "内建视网膜显示器", "自动", 0},
      {"no built-in: the primary", {{kScreen, QStringLiteral("HDMI-1")}}, 0, "内建视网膜显示器", "内建显示器", 0},
      {"unnamed screens are never the external one", unnamed, 0, "外接显示器", "自动", 1},
      {"no screens", {}, std::nullopt, "内建视网膜显示器", "自动", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IslandPlacement::selectedDisplay(c.screens, c.primary, c.calibrated, c.routing), c.chosen) << c.name;
  }
}

class IslandPanelsTest : public ::testing::Test {
 protected:
  IslandPanelsTest() {
    app_test_support::qtApplication();
    island::ReduceMotion::set(true);
  }
  ~IslandPanelsTest() override { island::ReduceMotion::set(false); }

  testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  state::AppState store{scheduler, defaults};
  QPoint pointer{960, 10};
  int settingsOpened = 0;
  std::vector<ScreenInfo> screens{{kScreen, QStringLiteral("eDP-1")}};
  std::optional<std::size_t> primary = 0;
  // One of the application's own windows, where it shows; none by default.
  std::optional<QRect> ownWindow;
  IslandPanels panels{store, scheduler,
                      IslandPanels::Options{[this] { ++settingsOpened; }, [this] { return pointer; },
                                            [this] { return screens; }, [this] { return primary; }, {},
                                            [this](const QRect& area) {
                                              return ownWindow && ownWindow->intersects(area);
                                            }}};

  ShellWindows::IslandActions islandActions() {
    return {[this] { panels.showExpanded(); }, [this] { panels.showCompact(); },
            [this](const QRect& frame) { panels.keepOff(frame); }};
  }

  bool isCompact() const { return panels.compactPanel()->isVisible() && !panels.expandedPanel()->isVisible(); }
  bool isExpanded() const { return panels.expandedPanel()->isVisible() && !panels.compactPanel()->isVisible(); }
};

TEST_F(IslandPanelsTest, InstallShowsThePillAtTheTopCentreAfterTheLaunchStep) {
  panels.install();
  EXPECT_FALSE(panels.compactPanel()->isVisible());
  scheduler.runPending();
  ASSERT_TRUE(isCompact());
  EXPECT_EQ(panels.compactPanel()->geometry(), QRect(820, 0, 280, 36));
  EXPECT_EQ(panels.compactPanel()->windowTitle(), QStringLiteral("Velmoran-island-compact"));
  EXPECT_EQ(panels.expandedPanel()->windowTitle(), QStringLiteral("Velmoran-island-expanded"));
  const Qt::WindowFlags flags = panels.compactPanel()->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
  // No window manager handles them: the application keeps them on top.
  EXPECT_TRUE(flags.testFlag(Qt::X11BypassWindowManagerHint));
  EXPECT_TRUE(panels.expandedPanel()->windowFlags().testFlag(Qt::X11BypassWindowManagerHint));
  EXPECT_TRUE(panels.expandedPanel()->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
}

// The task panel takes the keyboard only from a press on one of its text
// fields until a press elsewhere in it, or its hiding, leaves the field.
TEST_F(IslandPanelsTest, TheTaskPanelAcceptsFocusOnlyWhileATextFieldIsTypedIn) {
  store.demo().setSelectedScenario(state::SimulationScenario::Question);
  store.demo().startScenario();
  panels.install();
  scheduler.runPending();
  panels.showExpanded();
  QWidget* panel = panels.expandedPanel();
  QWindow* window = panel->windowHandle();
  ASSERT_NE(window, nullptr);
  QWidget* field = nullptr;
  ASSERT_TRUE(app_test_support::runEventsUntil([&] {
    field = panel->findChild<QWidget*>(QStringLiteral("freeTextField"));
    return field != nullptr && field->isVisible();
  }));
  const auto press = [&](QPoint at) {
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      QMouseEvent event(type, at, panel->mapToGlobal(at), Qt::LeftButton,
                        type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
      QCoreApplication::sendEvent(window, &event);
    }
  };
  const auto acceptsFocus = [&] { return !window->flags().testFlag(Qt::WindowDoesNotAcceptFocus); };

  EXPECT_FALSE(acceptsFocus());
  press(field->mapTo(panel, field->rect().center()));
  EXPECT_TRUE(acceptsFocus()) << "typing in the field";
  press(QPoint(panel->width() / 2, 4));  // the top bar
  EXPECT_FALSE(acceptsFocus()) << "the field was left";

  press(field->mapTo(panel, field->rect().center()));
  ASSERT_TRUE(acceptsFocus());
  panels.showCompact();
  app_test_support::runEventsUntil([&] { return !panel->isVisible(); }, 2000);
  EXPECT_FALSE(acceptsFocus()) << "the panel went";
}

TEST_F(IslandPanelsTest, ExpandsCollapsesAndTakesTheReportedHeight) {
  panels.install();
  scheduler.runPending();
  panels.showExpanded();
  ASSERT_TRUE(isExpanded());
  const QRect frame = panels.expandedPanel()->geometry();
  EXPECT_EQ(frame.top(), 0);
  EXPECT_EQ(frame.center().x(), 959);
  EXPECT_EQ(frame.height(), std::min(380, static_cast<int>(panels.measuredExpandedHeight())));

  // The expanded view's collapse action and a height report.
  island::RootView* root = panels.expandedRoot();
  ASSERT_NE(root, nullptr);
  store.preferences().settings().islandHeight.set(300);
  app_test_support::runEventsUntil([&] { return panels.expandedPanel()->height() <= 300; }, 2000);
  EXPECT_LE(panels.expandedPanel()->height(), 300);

  panels.showCompact();
  EXPECT_TRUE(isCompact());
  // Expanding and collapsing at once ends compact.
  panels.showExpanded();
  panels.showCompact();
  EXPECT_TRUE(isCompact());
  EXPECT_FALSE(panels.autoCollapseRunning());
}

TEST_F(IslandPanelsTest, PointerExitCollapsesOnlyAfterTheGraceAndOutsideTime) {
  panels.install();
  scheduler.runPending();
  panels.showExpanded();
  pointer = QPoint(10, 900);  // leaves at once
  scheduler.advance(1.9);
  EXPECT_TRUE(isExpanded()) << "no collapse within 2 s of expanding";
  scheduler.advance(0.3);
  EXPECT_TRUE(isCompact());

  // Back inside, then out: 0.18 s outside, sampled every 90 ms.
  panels.showExpanded();
  pointer = QPoint(960, 10);
  scheduler.advance(2.5);
  EXPECT_TRUE(isExpanded());
  pointer = QPoint(10, 900);
  scheduler.advance(0.1);
  EXPECT_TRUE(isExpanded());
  scheduler.advance(0.2);
  EXPECT_TRUE(isCompact());
}

// The answer to a shortcut press stays, with the island open, for the
// notice's whole time with the pointer away, then both go; the island
// collapsing for another reason takes the notice with it.
TEST_F(IslandPanelsTest, AShortcutsNoticeKeepsTheIslandOpenForItsTime) {
  panels.install();
  scheduler.runPending();
  pointer = QPoint(10, 900);
  ASSERT_FALSE(store.handleApprovalShortcut(true, {}, store.clock().continuousNow()));  // nothing to answer: its notice
  panels.showExpanded();
  QCoreApplication::sendPostedEvents();  // the views take the notice and time it
  const double noticeSeconds = island::RootViewPresenter::noticeMillis(*store.notice().get()) / 1000.0;
  ASSERT_GT(noticeSeconds, IslandPanels::kAutoCollapseGraceSeconds + 1);
  scheduler.advance(noticeSeconds - 0.1);
  EXPECT_TRUE(isExpanded()) << "the island closed on its notice";
  EXPECT_TRUE(store.isShortcutNoticeShown());
  scheduler.advance(0.6);
  EXPECT_EQ(store.notice().get(), std::nullopt);
  EXPECT_TRUE(isCompact());

  ASSERT_FALSE(store.handleApprovalShortcut(true, {}, store.clock().continuousNow()));
  panels.showExpanded();
  panels.showCompact();
  EXPECT_EQ(store.notice().get(), std::nullopt);
}

// Agents at work, the pointer away: a request's reminder opens the island
// on its card, which shows whole; 2 s on it shrinks into the pill, which
// names the same request; another session finishes and its reminder opens
// the island again. A press a moment after either switch answers the
// request the user has been reading all along: it never left their sight.
TEST_F(IslandPanelsTest, ARequestSeenKeepsItsTimeAsTheIslandChangesForm) {
  state::testing::RecordingResolver resolver;
  resolver.install(store);
  // The offscreen platform's own screen: a card beyond it is not seen.
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  screens = {{screen, QStringLiteral("eDP-1")}};
  panels.install();
  scheduler.runPending();
  pointer = screen.bottomLeft();
  // The request's card last of six, below what the island shows at its top.
  std::vector<ledger::AgentSession> held;
  for (const char* id : {"done", "busy1", "busy2", "busy3", "busy4", "asks"}) {
    held.push_back(state::testing::sessionFor("codex", id, ledger::AgentSessionState::Working));
  }
  store.live().restore(held);
  const auto draw = [&](QWidget* panel) {
    app_test_support::runEventsUntil([&] { return panel->windowHandle()->isExposed(); }, 2000);
    QCoreApplication::sendPostedEvents();
    panel->repaint();
  };
  const auto pressAnswers = [&] {
    resolver.calls.clear();
    const bool answered = store.handleApprovalShortcut(true, panels.islandView(), store.clock().continuousNow());
    scheduler.runPending();
    return answered && resolver.calls.size() == 1 && resolver.calls[0].requestID == "r-asks";
  };

  held[5].state = ledger::AgentSessionState::WaitingApproval;
  store.live().restore(held);
  store.live().observeEvent(state::testing::eventFor("codex", "asks", ledger::AgentEventType::ApprovalRequested,
                                                     {{"request_id", "r-asks"}, {"tool_name", "Bash"}}));
  store.reminders().presentLive(*store.live().find("codex:asks"));
  QCoreApplication::sendPostedEvents();
  ASSERT_TRUE(isExpanded());
  draw(panels.expandedPanel());
  ASSERT_EQ(panels.islandView().approvals.size(), 1u) << "the request's card is drawn whole";
  scheduler.advance(2.2);
  ASSERT_TRUE(isCompact());
  draw(panels.compactPanel());
  scheduler.advance(0.1);
  {
    // Asked again below, so nothing is sent here.
    const state::IslandView view = panels.islandView();
    ASSERT_EQ(view.approvals.size(), 1u);
    EXPECT_GE(store.clock().continuousNow() - *view.approvals[0].since, state::AppState::kApprovalSeenBeforeShortcut)
        << "the pill, 0.1 s after the island shrank into it";
  }

  held[0].state = ledger::AgentSessionState::Completed;
  store.live().restore(held);
  store.reminders().presentLive(*store.live().find("codex:done"));
  QCoreApplication::sendPostedEvents();
  ASSERT_TRUE(isExpanded());
  draw(panels.expandedPanel());
  scheduler.advance(0.1);
  EXPECT_TRUE(pressAnswers()) << "0.1 s after a finished session's reminder opened the island: "
                              << store.notice().get().value_or("");
}

// Below the pill and below the island's 380-pt area on the 1920 x 1080
// screen, as the settings window opens.
const QRect kUnderTheIsland(486, 44, 948, 692);
const QRect kBelowTheIsland(486, 388, 948, 692);

// Whatever of ours shows under the island's area, the island expands when
// asked, and from inside the window under it too.
TEST_F(IslandPanelsTest, ExpandsOverOneOfOurWindows) {
  ownWindow = kUnderTheIsland;
  panels.install();
  scheduler.runPending();
  panels.showExpanded();
  EXPECT_TRUE(isExpanded());
  panels.showCompact();
  pointer = kUnderTheIsland.center();
  panels.showExpanded();
  EXPECT_TRUE(isExpanded());
}

// With the pointer in the window the island lies over, only the island's
// own menus and sheet keep it open; the open settings window, the timeline
// and the setting to stay open keep it open only where it covers none of
// ours, as when no window shows.
TEST_F(IslandPanelsTest, OverOneOfOurWindowsOnlyTheIslandsOwnMenusKeepItOpen) {
  panels.install();
  scheduler.runPending();
  const struct {
    const char* name;
    std::function<void(bool)> hold;
    bool holdsOverAWindow;
  } holds[] = {
      {"settings open", [&](bool on) { store.setSettingsPresented(on); }, false},
      {"the timeline open", [&](bool on) { store.setTimelinePresented(on); }, false},
      {"collapse on exit off", [&](bool on) { store.preferences().setCollapseOnPointerExit(!on); }, false},
      {"a card's menu open", [&](bool on) { store.setMoreMenuPresented(on); }, true},
      {"the card columns menu open", [&](bool on) { store.setFlexibleColumnsMenuPresented(on); }, true},
      {"the demo controls open", [&](bool on) { store.setDemoControlsPresented(on); }, true},
  };
  for (const auto& hold : holds) {
    for (const QRect& window : {kUnderTheIsland, kBelowTheIsland}) {
      SCOPED_TRACE(std::string(hold.name) + (window == kUnderTheIsland ? ", under the island" : ", below it"));
      ownWindow = window;
      hold.hold(true);
      pointer = QPoint(960, 10);
      panels.showExpanded();
      ASSERT_TRUE(isExpanded());
      pointer = window.center();
      scheduler.advance(2.5);
      EXPECT_EQ(isExpanded(), window == kBelowTheIsland || hold.holdsOverAWindow);
      hold.hold(false);
      panels.showCompact();
    }
  }
}

// A window that comes under the open island (moved there, or the island
// grown over it) takes the hold away from then on.
TEST_F(IslandPanelsTest, AWindowThatComesUnderTheOpenIslandCollapsesIt) {
  panels.install();
  scheduler.runPending();
  store.setSettingsPresented(true);
  ownWindow = kBelowTheIsland;
  panels.showExpanded();
  pointer = kBelowTheIsland.center();
  scheduler.advance(5);
  ASSERT_TRUE(isExpanded());
  ownWindow = kUnderTheIsland;
  scheduler.advance(0.3);
  EXPECT_TRUE(isCompact());
}

// A reminder expands the island over the settings window it covers, and
// the island goes back to the pill as it would with no window open: 2 s
// after expanding, once the pointer is off it. Where it covers none, the
// open settings window keeps it open.
TEST_F(IslandPanelsTest, AReminderOverOneOfOurWindowsDoesNotStayThere) {
  panels.install();
  scheduler.runPending();
  store.setSettingsPresented(true);
  pointer = QPoint(10, 900);
  for (const QRect& window : {kUnderTheIsland, kBelowTheIsland}) {
    SCOPED_TRACE(window == kUnderTheIsland ? "under the island" : "below it");
    ownWindow = window;
    store.reminders().show(state::IslandReminder{.title = "Codex 等待处理", .detail = {}});
    ASSERT_TRUE(app_test_support::runEventsUntil([&] { return isExpanded(); }, 2000));
    scheduler.advance(1.9);
    EXPECT_TRUE(isExpanded()) << "shown for the first 2 s";
    scheduler.advance(0.4);
    EXPECT_EQ(isExpanded(), window == kBelowTheIsland);
    store.reminders().dismiss();
    panels.showCompact();
  }
}

TEST_F(IslandPanelsTest, StaysOpenWhileSettingsAreOpenAndCountsAgainAfter) {
  panels.install();
  scheduler.runPending();
  ShellWindows windows(store, defaults, islandActions());
  windows.showSettings();
  ASSERT_TRUE(isExpanded());
  ASSERT_NE(windows.settingsWindow(), nullptr);
  EXPECT_EQ(windows.settingsWindow()->windowTitle(), QStringLiteral("Velmoran设置"));
  // At most its own size, within the (800 x 600 offscreen) screen's work area.
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(windows.settingsWindow()->size(), QSize(940, 720).boundedTo(available.size() - kDecoration));
  EXPECT_TRUE(available.contains(windows.settingsWindow()->frameGeometry()));
  pointer = QPoint(10, 900);
  scheduler.advance(5);
  EXPECT_TRUE(isExpanded());

  // Opening again only fronts the same window.
  QWidget* first = windows.settingsWindow();
  windows.showSettings();
  EXPECT_EQ(windows.settingsWindow(), first);

  // The close button: the flag goes and the island collapses.
  windows.settingsWindow()->close();
  EXPECT_FALSE(store.isSettingsPresented().get());
  EXPECT_TRUE(isCompact());
  EXPECT_FALSE(first->isVisible());

  windows.showSettings();
  windows.closeSettings();
  EXPECT_FALSE(store.isSettingsPresented().get());
  EXPECT_TRUE(isCompact());
}

// A window that opens or comes forward under the island's area comes
// first: the island shows collapsed, and expands over it only when asked.
// Without that area the island expands above settings, as they open.
TEST_F(IslandPanelsTest, AWindowOpenedUnderTheIslandsAreaShowsWithTheIslandCollapsed) {
  panels.install();
  scheduler.runPending();
  ShellWindows windows(store, defaults, islandActions());
  // The offscreen screen (800 x 600) has room for no window below it.
  std::optional<QRect> area = panels.reservedArea();
  windows.setIslandArea([&] { return area; });
  panels.showExpanded();
  windows.showSettings();
  EXPECT_TRUE(isCompact()) << "opened";
  panels.showExpanded();
  EXPECT_TRUE(isExpanded()) << "asked for";
  windows.showSettings();
  EXPECT_TRUE(isCompact()) << "fronted";
  panels.showExpanded();
  windows.showWelcome();
  EXPECT_TRUE(isCompact()) << "the guide";

  windows.closeSettings();
  area.reset();
  windows.showSettings();
  EXPECT_TRUE(isExpanded());
}

// Closed and shown again, the settings window goes where the island's area
// leaves room then, at the size that room allows, not where it was left.
TEST_F(IslandPanelsTest, SettingsShownAgainArePlacedByTheIslandsAreaThen) {
  ShellWindows windows(store, defaults, {});
  std::optional<QRect> area;
  windows.setIslandArea([&] { return area; });
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  const auto placed = [&] {
    return IslandPlacement::windowFrame(available, area, {940, 720}, {780, 600});
  };
  windows.showSettings();
  QWidget* settings = windows.settingsWindow();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->pos(), placed().topLeft());

  settings->move(available.topLeft() + QPoint(40, 30));
  windows.closeSettings();
  area = QRect(available.center().x() - 340, available.top(), 680, 100);
  windows.showSettings();
  EXPECT_EQ(settings->pos(), placed().topLeft());
  EXPECT_EQ(settings->size(), placed().size() - kDecoration);

  // Fronted while it shows, it stays where the user put it.
  settings->move(available.topLeft() + QPoint(40, 30));
  windows.showSettings();
  EXPECT_EQ(settings->pos(), available.topLeft() + QPoint(40, 30));
}

TEST_F(IslandPanelsTest, FirstRunGuideCountsAsCompletedWhenClosed) {
  app_test_support::qtApplication();
  ShellWindows windows(store, defaults, {});
  EXPECT_FALSE(windows.welcomeCompleted());
  windows.showWelcome();
  ASSERT_NE(windows.welcomeWindow(), nullptr);
  EXPECT_EQ(windows.welcomeWindow()->windowTitle(), QStringLiteral("欢迎使用Velmoran"));
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(windows.welcomeWindow()->size(), QSize(840, 700).boundedTo(available.size() - kDecoration));
  windows.welcomeWindow()->close();
  EXPECT_TRUE(windows.welcomeCompleted());

  MemoryUserDefaults fresh;
  ShellWindows other(store, fresh, {});
  other.showWelcome();
  other.finishWelcome();
  EXPECT_TRUE(other.welcomeCompleted());
  EXPECT_EQ(other.welcomeWindow(), nullptr);
}


TEST_F(IslandPanelsTest, ThePanelsMoveToTheScreenTheSettingsChoose) {
  const QRect monitor(1920, 0, 2560, 1440);
  screens = {{kScreen, QStringLiteral("eDP-1")}, {monitor, QStringLiteral("HDMI-1")}};
  primary = 1;
  panels.install();
  scheduler.runPending();
  ASSERT_TRUE(isCompact());
  EXPECT_EQ(panels.compactPanel()->geometry(), IslandPlacement::compactFrame(kScreen)) << "automatic: the built-in one";

  state::SettingsState& settings = store.preferences().settings();
  const struct {
    const char* routing;
    const char* calibrated;
    QRect screen;
  } steps[] = {
      {"自动", "外接显示器", monitor},
      {"内建显示器", "内建视网膜显示器", kScreen},
      {"主显示器", "内建视网膜显示器", monitor},
      {"自动", "内建视网膜显示器", kScreen},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.routing) + " / " + step.calibrated);
    settings.displayRouting.set(step.routing);
    settings.calibratedDisplay.set(step.calibrated);
    EXPECT_TRUE(app_test_support::runEventsUntil(
        [&] { return panels.compactPanel()->geometry() == IslandPlacement::compactFrame(step.screen); }, 2000))
        << "the pill stays at " << panels.compactPanel()->geometry().x();
  }

  // The expanded panel follows too, at the island's width.
  panels.showExpanded();
  ASSERT_TRUE(isExpanded());
  settings.calibratedDisplay.set("外接显示器");
  EXPECT_TRUE(app_test_support::runEventsUntil(
      [&] {
        const QRect frame = panels.expandedPanel()->geometry();
        return frame.top() == 0 && frame.width() == 680 && frame.center().x() == monitor.center().x();
      },
      2000))
      << panels.expandedPanel()->geometry().x();
}

TEST_F(IslandPanelsTest, TheExpandedPanelTakesANewWidthCentred) {
  panels.install();
  scheduler.runPending();
  panels.showExpanded();
  ASSERT_TRUE(isExpanded());
  for (const double width : {800.0, 600.0, 920.0}) {
    SCOPED_TRACE(width);
    store.preferences().settings().setIslandWidth(width);
    EXPECT_TRUE(app_test_support::runEventsUntil(
        [&] { return panels.expandedPanel()->width() == static_cast<int>(width); }, 2000))
        << panels.expandedPanel()->width();
    EXPECT_EQ(panels.expandedPanel()->x(), (kScreen.width() - static_cast<int>(width)) / 2);
  }
}

// At twice the scale on a 1366x768 screen with a bottom panel, the widest
// and tallest island lies inside the work area, and its content is laid out
// in the panel it has: the top bar's settings button and the cards' right
// edges show.
TEST_F(IslandPanelsTest, TheWidestIslandAtTwiceTheScaleStaysOnASmallScreen) {
  const QRect screen(0, 0, 683, 384);
  const QRect workArea(0, 0, 683, 369);
  screens = {{screen, QStringLiteral("eDP-1"), workArea}};
  pointer = {340, 10};
  store.preferences().settings().setIslandWidth(920);
  store.preferences().settings().setIslandHeight(580);
  std::vector<ledger::AgentSession> sessions;
  for (int i = 0; i < 8; ++i) {
    sessions.push_back(app_test_support::session("codex", "s" + std::to_string(i), ledger::AgentSessionState::Working));
  }
  store.live().restore(sessions);
  panels.install();
  scheduler.runPending();
  panels.showExpanded();
  QWidget* panel = panels.expandedPanel();
  ASSERT_TRUE(app_test_support::runEventsUntil([&] { return panel->height() == workArea.height(); }, 3000))
      << panel->height();
  EXPECT_TRUE(workArea.contains(panel->geometry())) << panel->geometry().x() << "," << panel->geometry().y() << " "
                                                    << panel->width() << "x" << panel->height();
  const auto inside = [&](const char* name) {
    const auto* widget = panel->findChild<QWidget*>(QString::fromLatin1(name));
    if (widget == nullptr) return false;
    const QRect box(widget->mapTo(panel, QPoint(0, 0)), widget->size());
    return panel->rect().contains(box);
  };
  EXPECT_TRUE(inside("islandScroll"));
  EXPECT_TRUE(inside("islandTopBar"));
  EXPECT_TRUE(inside("liveCard:codex:s0"));
  for (const int ratio : {1, 2}) {
    QImage image(panel->size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    panel->render(&image);
    const std::filesystem::path saved =
        std::filesystem::path(VELMORAN_SCREENSHOT_DIR) / ("widest-island-at-683x384@" + std::to_string(ratio) + "x.png");
    std::filesystem::create_directories(saved.parent_path());
    EXPECT_TRUE(image.save(QString::fromStdString(saved.string())));
  }

  // A dock on the left takes the screen's edge: the island moves beside it.
  screens = {{screen, QStringLiteral("eDP-1"), QRect(48, 0, 635, 384)}};
  panels.repositionVisible();
  EXPECT_TRUE(app_test_support::runEventsUntil([&] { return panel->geometry() == QRect(48, 0, 635, 384); }, 3000))
      << panel->geometry().x() << " " << panel->width() << "x" << panel->height();
  EXPECT_TRUE(inside("islandTopBar"));
}

TEST_F(IslandPanelsTest, WithCollapseOnExitOffThePanelStaysOpenAfterThePointerLeaves) {
  store.preferences().setCollapseOnPointerExit(false);
  panels.install();
  scheduler.runPending();
  panels.showExpanded();
  pointer = QPoint(10, 900);
  scheduler.advance(5);
  EXPECT_TRUE(isExpanded());
  // Switched on again, the pointer outside counts from the next sample.
  store.preferences().setCollapseOnPointerExit(true);
  scheduler.advance(0.5);
  EXPECT_TRUE(isCompact());
}

}  // namespace
}  // namespace velmoran::app
