// The application's own windows beside the island on a private X display,
// read as the X server holds them: where the guide, the settings window and
// the work timeline open, with 3 and with 300 sessions on the island, under
// openbox and bare, at scale 1 and 2; which of them comes forward when
// chosen again; the island's context menu above the expanding island; and
// the island beside them, expanding whenever asked and going once the
// pointer is in the window under it. Screenshots of the screen at each
// step are kept with the build.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <QtGui/QImage>

#include "app/settings_app_fixture.h"
#include "app/x_window_stack.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using app_process::waitUntil;
using namespace settings_app_fixture;
using x_window_stack::Shown;

const QString kCompact = QStringLiteral("Velmoran-island-compact");
const QString kOwnWindows[] = {kGuide, kSettings, kTimeline};

std::string describe(const std::vector<Shown>& shown) {
  std::ostringstream text;
  for (const Shown& window : shown) {
    text << "\n  \"" << window.title.toStdString() << "\" (" << window.windowClass << ") frame "
         << window.frame.x() << "," << window.frame.y() << " " << window.frame.width() << "x" << window.frame.height()
         << " client " << window.client.x() << "," << window.client.y() << " " << window.client.width() << "x"
         << window.client.height() << (window.overrideRedirect ? " override-redirect" : "");
  }
  return text.str();
}

// Keeps the screen of `display` as shown, for a person to look at.
void saveScreenOf(const std::string& display, const std::string& name) {
  const QImage screen = x_window_stack::captureWindow(display, "");
  const std::filesystem::path saved = std::filesystem::path(VELMORAN_SCREENSHOT_DIR) / (name + ".png");
  std::filesystem::create_directories(saved.parent_path());
  EXPECT_TRUE(screen.save(QString::fromStdString(saved.string())));
  std::printf("screenshot: %s\n", saved.c_str());
}

// One way to show the windows: the window manager, the sessions on the
// island, Qt's scale factor.
struct Layout {
  bool openbox;
  int sessions;
  int scale;
};

std::string layoutName(const ::testing::TestParamInfo<Layout>& info) {
  return std::string(info.param.openbox ? "Openbox" : "Bare") + std::to_string(info.param.sessions) + "SessionsScale" +
         std::to_string(info.param.scale);
}

class ShellWindowsTest : public SettingsAppTest, public ::testing::WithParamInterface<Layout> {
 protected:
  bool windowManager() const override { return GetParam().openbox; }
  void SetUp() override {
    SettingsAppTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(startTray()) << "trayer never showed";
  }

  std::unique_ptr<app_process::AppProcess> start() {
    return startApplication({{"QT_SCALE_FACTOR", std::to_string(GetParam().scale)}, {"LANG", "zh_CN.UTF-8"}});
  }

  // Every window of ours that shows lies on the screen, clear of every
  // island panel that shows: nothing of it under the island.
  static bool clearOfTheIsland(const std::vector<Shown>& shown, const QRect& screen) {
    for (const Shown& window : shown) {
      if (std::ranges::find(kOwnWindows, window.title) == std::end(kOwnWindows)) continue;
      if (!screen.contains(window.frame)) return false;
      for (const Shown& panel : shown) {
        if ((panel.title == kIsland || panel.title == kCompact) && panel.client.intersects(window.frame)) return false;
      }
    }
    return true;
  }

  // Waits until the windows titled `titles` show, clear of the island.
  void expectClear(const char* step, std::initializer_list<QString> titles) {
    const QRect screen(0, 0, 1920, 1080);
    std::vector<Shown> shown;
    EXPECT_TRUE(waitUntil(
        [&] {
          shown = x_window_stack::shownWindows(desktop_->display);
          return std::ranges::all_of(titles, [&](const QString& title) {
                   return x_window_stack::stackIndex(shown, title).has_value();
                 }) &&
                 clearOfTheIsland(shown, screen);
        },
        15s))
        << step << ":" << describe(shown);
  }

  // Presses a row of the open tray panel through the accessibility tree,
  // whose boxes are in Qt's scaled units; the panel then hides.
  bool chooseRow(const QString& title) {
    return accessibility_->press(kApplication, kPanel, kButton, title) && gone(kPanel, kButton, title);
  }

  void saveScreen(const std::string& name) { saveScreenOf(desktop_->display, name); }
};

TEST_P(ShellWindowsTest, NoWindowOfOursOpensOffTheScreenOrUnderTheIsland) {
  app_ = start();
  sendSessions(GetParam().sessions);
  if (HasFatalFailure()) return;
  // The first start's guide.
  expectClear("the guide", {kGuide});

  // The timeline from the tray panel, which expands the island first.
  ASSERT_TRUE(openPanel()) << app_->log();
  ASSERT_TRUE(chooseRow(QStringLiteral("查看工作记录"))) << app_->log();
  ASSERT_TRUE(shows(kTimeline, kButton, QStringLiteral("刷新"))) << app_->log();
  expectClear("the timeline", {kGuide, kTimeline});

  // Settings from the panel's header.
  ASSERT_TRUE(openPanel()) << app_->log();
  ASSERT_TRUE(chooseRow(QStringLiteral("打开设置"))) << app_->log();
  ASSERT_TRUE(shows(kSettings, QStringLiteral("list"), QStringLiteral("设置页面"))) << app_->log();
  expectClear("settings", {kGuide, kTimeline, kSettings});

  // The guide goes (pressed wherever its page is scrolled); the pointer
  // rests on the pill and the island expands. Where the windows lie below
  // the island's whole area it expands above them; where they lie below
  // the pill it goes once the pointer moves into one of them.
  ASSERT_TRUE(waitUntil([&] { return accessibility_->press(kApplication, kGuide, kButton, QStringLiteral("稍后设置")); }))
      << app_->log();
  ASSERT_TRUE(gone(kGuide, kButton, QStringLiteral("稍后设置"))) << app_->log();
  desktop_session::outputOf({"xdotool", "mousemove", "960", "18"}, environment_);
  EXPECT_TRUE(shows(kIsland, kButton, QStringLiteral("打开设置"))) << app_->log();
  if (GetParam().scale == 2) {
    const auto shown = x_window_stack::shownWindows(desktop_->display);
    const auto settings = x_window_stack::stackIndex(shown, kSettings);
    ASSERT_TRUE(settings) << describe(shown);
    const QPoint inside = shown[*settings].client.bottomLeft() + QPoint(40, -40);
    desktop_session::outputOf({"xdotool", "mousemove", std::to_string(inside.x()), std::to_string(inside.y())},
                              environment_);
  }
  expectClear("the hovered island", {kTimeline, kSettings});
  ASSERT_TRUE(openPanel()) << app_->log();
  expectClear("the tray panel", {kTimeline, kSettings});
  saveScreen(std::string("own-windows-settings-") + layoutName({GetParam(), 0}));
  // Chosen again, the timeline comes forward over settings.
  ASSERT_TRUE(chooseRow(QStringLiteral("查看工作记录"))) << app_->log();
  ASSERT_TRUE(waitUntil([&] {
    const auto shown = x_window_stack::shownWindows(desktop_->display);
    return x_window_stack::stackIndex(shown, kTimeline) > x_window_stack::stackIndex(shown, kSettings);
  }));
  expectClear("the timeline in front", {kTimeline, kSettings});
  saveScreen(std::string("own-windows-timeline-") + layoutName({GetParam(), 0}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, ShellWindowsTest,
                         ::testing::Values(Layout{true, 3, 1}, Layout{true, 300, 1}, Layout{false, 3, 1},
                                           Layout{false, 300, 1}, Layout{true, 3, 2}, Layout{false, 3, 2}),
                         layoutName);

// Bare X: the tray docks itself and every window goes where it asks, so
// the stacking order is the application's own.
class ShellWindowsStackTest : public SettingsAppTest {
 protected:

  std::vector<Shown> shown() const { return x_window_stack::shownWindows(desktop_->display); }
  // Whether `upper` shows above `lower`.
  bool above(const QString& upper, const QString& lower) const {
    const auto windows = shown();
    const auto top = x_window_stack::stackIndex(windows, upper);
    const auto bottom = x_window_stack::stackIndex(windows, lower);
    return top && bottom && *top > *bottom;
  }
};

// The timeline chosen again while another window lies above it comes
// forward, from the tray panel and from the island's menu.
TEST_F(ShellWindowsStackTest, ChoosingTheTimelineAgainBringsItForward) {
  ASSERT_TRUE(startTray()) << "trayer never showed";
  startPastTheGuide();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(openPanel()) << app_->log();
  ASSERT_TRUE(clickRow(QStringLiteral("查看工作记录"))) << app_->log();
  ASSERT_TRUE(shows(kTimeline, kButton, QStringLiteral("刷新"))) << app_->log();
  ASSERT_TRUE(openPanel()) << app_->log();
  ASSERT_TRUE(clickRow(QStringLiteral("打开设置"))) << app_->log();
  ASSERT_TRUE(waitUntil([&] { return above(kSettings, kTimeline); })) << describe(shown());

  ASSERT_TRUE(openPanel()) << app_->log();
  ASSERT_TRUE(clickRow(QStringLiteral("查看工作记录"))) << app_->log();
  EXPECT_TRUE(waitUntil([&] { return above(kTimeline, kSettings); }, 10s)) << "from the tray" << describe(shown());

  // Settings comes forward again; then the expanded island's menu.
  ASSERT_TRUE(openPanel()) << app_->log();
  ASSERT_TRUE(clickRow(QStringLiteral("打开设置"))) << app_->log();
  ASSERT_TRUE(waitUntil([&] { return above(kSettings, kTimeline); })) << describe(shown());
  EXPECT_TRUE(chooseFirstIslandMenuItem(QPoint(960, 18), [&] { return above(kTimeline, kSettings); }))
      << "from the island's menu" << describe(shown());
}

// Right-clicking the pill opens its menu while the resting pointer expands
// the island: the menu stays above the expanded island.
TEST_F(ShellWindowsStackTest, TheIslandsMenuStaysAboveTheExpandingIsland) {
  startPastTheGuide();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(waitUntil([&] { return x_window_stack::stackIndex(shown(), kCompact).has_value(); })) << app_->log();
  const auto menuIndex = [](const std::vector<Shown>& windows) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < windows.size(); ++i) {
      // The island's panels are override-redirect too.
      if (windows[i].overrideRedirect && windows[i].windowClass == "Velmoran" &&
          !windows[i].title.startsWith(QStringLiteral("Velmoran-island-"))) {
        return i;
      }
    }
    return std::nullopt;
  };
  desktop_session::outputOf({"xdotool", "mousemove", "960", "18", "click", "3"}, environment_);
  std::vector<Shown> windows;
  ASSERT_TRUE(waitUntil([&] {
    windows = shown();
    return menuIndex(windows) && x_window_stack::stackIndex(windows, kIsland);
  })) << describe(windows) << app_->log();
  // The island's fade ends with the pill unmapped; the order is read after.
  ASSERT_TRUE(waitUntil([&] {
    windows = shown();
    return !x_window_stack::stackIndex(windows, kCompact) && menuIndex(windows) &&
           x_window_stack::stackIndex(windows, kIsland);
  })) << describe(windows);
  EXPECT_GT(*menuIndex(windows), *x_window_stack::stackIndex(windows, kIsland)) << describe(windows);
  desktop_session::outputOf({"xdotool", "key", "Escape"}, environment_);
}

// The island beside our windows as a user meets it: it expands whenever the
// pointer rests on the pill, whatever window of ours lies under its area,
// and goes once the pointer is in that window, so none of the window's
// controls stays under it. Read from the X server (what shows where) and
// the accessibility tree (the controls).
class IslandOverOurWindowsTest : public SettingsAppTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool windowManager() const override { return GetParam(); }

  std::vector<Shown> shown() const { return x_window_stack::shownWindows(desktop_->display); }

  // The island shows expanded, the pill gone; its frame.
  std::optional<QRect> expanded() const {
    const auto windows = shown();
    const auto island = x_window_stack::stackIndex(windows, kIsland);
    if (!island || x_window_stack::stackIndex(windows, kCompact)) return std::nullopt;
    return windows[*island].client;
  }

  // Rests the pointer on the pill until the island shows expanded.
  ::testing::AssertionResult expandsOnThePill() {
    restOnThePill();
    if (waitUntil([&] { return expanded().has_value(); }, 10s) &&
        shows(kIsland, kButton, QStringLiteral("打开设置"))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the island stays a pill:" << describe(shown()) << app_->log();
  }

  // The island shows as the pill alone.
  bool collapsed() const {
    const auto windows = shown();
    return x_window_stack::stackIndex(windows, kCompact) && !x_window_stack::stackIndex(windows, kIsland);
  }

  // Moves the pointer into the window titled `title`, near its lower left
  // corner (below and beside the island's area), once the X server shows
  // it: the accessibility tree may show it while its window manager is
  // still mapping it. False when it never shows.
  bool pointInto(const QString& title) {
    std::optional<QRect> client;
    if (!waitUntil([&] {
          const auto windows = shown();
          const auto window = x_window_stack::stackIndex(windows, title);
          if (window) client = windows[*window].client;
          return window.has_value();
        })) {
      return false;
    }
    const QPoint inside = client->bottomLeft() + QPoint(40, -40);
    desktop_session::outputOf({"xdotool", "mousemove", std::to_string(inside.x()), std::to_string(inside.y())},
                              environment_);
    return true;
  }

  // The controls of the window titled `title` that show under an island
  // panel, one "role name" line each; the window's own boxes (its panes,
  // its scroll areas) are no controls.
  std::string underTheIsland(const QString& title) {
    static const std::set<QString> kContainers = {QStringLiteral("filler"), QStringLiteral("panel"),
                                                  QStringLiteral("scroll pane"), QStringLiteral("layered pane"),
                                                  QStringLiteral("frame"), QStringLiteral("window")};
    const auto windows = shown();
    const auto window = x_window_stack::stackIndex(windows, title);
    if (!window) return "no window " + title.toStdString();
    std::string under;
    for (const auto& element : accessibility_->shown(kApplication, title)) {
      if (kContainers.contains(element.role)) continue;
      const QRect box = element.box & windows[*window].client;
      for (const Shown& panel : windows) {
        if ((panel.title == kIsland || panel.title == kCompact) && panel.client.intersects(box)) {
          under += "\n  " + element.role.toStdString() + " " + element.name.toStdString();
          break;
        }
      }
    }
    return under;
  }

  void saveScreen(const std::string& name) {
    saveScreenOf(desktop_->display, name + (GetParam() ? "-openbox" : "-bare"));
  }

  // Waits until none of the controls of the window titled `title` shows
  // under the island; false with what lies under it.
  ::testing::AssertionResult clearOfTheIsland(const QString& title) {
    std::string under;
    if (waitUntil([&] { return (under = underTheIsland(title)).empty(); }, 10s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "under the island:" << under << describe(shown());
  }
};

// On a first start the guide opens below the pill, where the expanded
// island lies over its top.
TEST_P(IslandOverOurWindowsTest, TheIslandExpandsBesideTheGuideOnAFirstStart) {
  app_ = startApplication();
  ASSERT_TRUE(waitUntil([&] {
    const auto windows = shown();
    return x_window_stack::stackIndex(windows, kGuide) && x_window_stack::stackIndex(windows, kCompact);
  })) << describe(shown()) << app_->log();
  EXPECT_TRUE(expandsOnThePill());
  saveScreen("island-over-the-guide");

  ASSERT_TRUE(pointInto(kGuide));
  EXPECT_TRUE(clearOfTheIsland(kGuide));
  // The island shrinks into the pill before it goes.
  EXPECT_TRUE(waitUntil([&] { return collapsed(); }, 10s)) << describe(shown());
  saveScreen("island-gone-from-the-guide");
}

// Settings open from the island, on 界面, with the island full of sessions:
// the slider's End key takes the island's height to its 580-pt maximum,
// over the settings window, and the island goes while the user works
// there. Closed with Escape and opened again, the window is placed by the
// new height: below the pill.
TEST_P(IslandOverOurWindowsTest, TheLargestIslandHeightLeavesTheSettingsControlsClear) {
  startPastTheGuide();
  if (HasFatalFailure()) return;
  sendSessions(24);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(openSettings()) << app_->log();
  ASSERT_TRUE(openPage(QStringLiteral("界面"))) << app_->log();
  ASSERT_TRUE(focusSlider(QStringLiteral("最大高度"))) << app_->log();
  // The least height first: the island open above the window, held open
  // by it, with the pointer in it.
  desktop_session::outputOf({"xdotool", "key", "Home"}, environment_);
  ASSERT_TRUE(shows(kSettings, kLabel, QStringLiteral("300 pt"))) << app_->log();
  ASSERT_TRUE(expandsOnThePill());
  ASSERT_TRUE(pointInto(kSettings));
  EXPECT_TRUE(clearOfTheIsland(kSettings));

  desktop_session::outputOf({"xdotool", "key", "End"}, environment_);
  ASSERT_TRUE(shows(kSettings, kLabel, QStringLiteral("580 pt"))) << app_->log();
  EXPECT_TRUE(waitUntil([&] { return collapsed(); }, 10s)) << describe(shown());
  EXPECT_TRUE(clearOfTheIsland(kSettings));
  saveScreen("settings-at-the-largest-island-height");
  // The sessions fill the island's new height.
  restOnThePill();
  EXPECT_TRUE(waitUntil([&] { return expanded() && expanded()->height() == 580; })) << describe(shown());
  saveScreen("the-largest-island-over-settings");
  ASSERT_TRUE(pointInto(kSettings));
  EXPECT_TRUE(clearOfTheIsland(kSettings));

  desktop_session::outputOf({"xdotool", "key", "Escape"}, environment_);
  ASSERT_TRUE(waitUntil([&] { return !x_window_stack::stackIndex(shown(), kSettings); })) << describe(shown());
  ASSERT_TRUE(openSettings()) << app_->log();
  const auto windows = shown();
  const auto settings = x_window_stack::stackIndex(windows, kSettings);
  ASSERT_TRUE(settings) << describe(windows);
  EXPECT_EQ(windows[*settings].frame.top(), 44) << describe(windows);
  ASSERT_TRUE(pointInto(kSettings));
  EXPECT_TRUE(clearOfTheIsland(kSettings));
  saveScreen("settings-opened-again-below-the-pill");
}

// The ways a user closes the settings window.
enum class CloseWay { Escape, OwnCloseButton, WindowManager };

std::string closeWayName(const ::testing::TestParamInfo<CloseWay>& info) {
  switch (info.param) {
    case CloseWay::Escape: return "Escape";
    case CloseWay::OwnCloseButton: return "OwnCloseButton";
    case CloseWay::WindowManager: return "WindowManager";
  }
  return "";
}

// Under openbox with the tray at the top: settings opened from the island,
// the island's height changed on 界面 (which moves where the window goes),
// closed one way and opened again, lands where the placement puts its
// frame, title bar and all: below the island's area where the window fits
// there, else below the pill, and inside the work area.
class SettingsShownAgainTest : public SettingsAppTest, public ::testing::WithParamInterface<CloseWay> {
 protected:
  bool windowManager() const override { return true; }

  std::optional<Shown> settingsShown() const {
    const auto windows = x_window_stack::shownWindows(desktop_->display);
    const auto settings = x_window_stack::stackIndex(windows, kSettings);
    if (!settings) return std::nullopt;
    return windows[*settings];
  }

  // Closes settings this test's way; the focus is in the window.
  void close() {
    switch (GetParam()) {
      case CloseWay::Escape: desktop_session::outputOf({"xdotool", "key", "Escape"}, environment_); break;
      case CloseWay::OwnCloseButton:
        ASSERT_TRUE(click(kSettings, kButton, QStringLiteral("关闭设置"))) << app_->log();
        break;
      case CloseWay::WindowManager:
        ASSERT_TRUE(x_window_stack::closeByWindowManager(desktop_->display, kSettings));
        break;
    }
  }
};

TEST_P(SettingsShownAgainTest, LandsWhereItsFrameIsPlaced) {
  ASSERT_TRUE(startTray()) << "trayer never showed";
  startPastTheGuide();
  if (HasFatalFailure()) return;
  // The tray's strut keeps the work area below its 28 px; the pill takes
  // the top 36 px of the screen, and a window keeps 8 px off the island.
  const QRect workArea(0, 28, 1920, 1080 - 28);
  struct Step {
    const char* key;
    const char* shown;
    int frameTop;
  };
  // 580 pt: 940 x 600 at least, with its frame, has no room below the
  // island's area, so it goes below the pill. 300 pt: it goes below the area.
  const Step steps[] = {{"End", "580 pt", 36 + 8}, {"Home", "300 pt", 300 + 8}, {"End", "580 pt", 36 + 8}};
  ASSERT_TRUE(openSettings()) << app_->log();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.shown);
    ASSERT_TRUE(openPage(QStringLiteral("界面"))) << app_->log();
    ASSERT_TRUE(focusSlider(QStringLiteral("最大高度"))) << app_->log();
    desktop_session::outputOf({"xdotool", "key", step.key}, environment_);
    ASSERT_TRUE(shows(kSettings, kLabel, QString::fromUtf8(step.shown))) << app_->log();
    close();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitUntil([&] { return !settingsShown(); })) << app_->log();
    ASSERT_TRUE(openSettings()) << app_->log();
    std::optional<Shown> again;
    // Shown and framed; then where the window manager put it.
    ASSERT_TRUE(waitUntil([&] { return (again = settingsShown()) && again->frame != again->client; }));
    EXPECT_TRUE(waitUntil([&] { return (again = settingsShown()) && again->frame.top() == step.frameTop; }, 5s))
        << describe({*again});
    EXPECT_TRUE(workArea.contains(again->frame)) << describe({*again});
  }
  saveScreenOf(desktop_->display, "settings-shown-again-" + closeWayName({GetParam(), 0}));
}

INSTANTIATE_TEST_SUITE_P(CloseWays, SettingsShownAgainTest,
                         ::testing::Values(CloseWay::Escape, CloseWay::OwnCloseButton, CloseWay::WindowManager),
                         closeWayName);

class IslandOverOurWindowsOnASmallScreenTest : public IslandOverOurWindowsTest {
 protected:
  std::string screen() const override { return "1366x768x24"; }
};

// On 1366 x 768 every window of ours opens below the pill.
TEST_P(IslandOverOurWindowsOnASmallScreenTest, TheIslandExpandsOverSettingsAndGoesOnceThePointerIsInThem) {
  startPastTheGuide();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(openSettings()) << app_->log();
  ASSERT_TRUE(pointInto(kSettings));
  ASSERT_TRUE(clearOfTheIsland(kSettings));

  EXPECT_TRUE(expandsOnThePill());
  saveScreen("island-over-settings-1366x768");
  ASSERT_TRUE(pointInto(kSettings));
  EXPECT_TRUE(clearOfTheIsland(kSettings));
}

// The island under openbox while the application's turns come late: the
// window manager closes, minimises and maps windows in between. Whatever
// comes in whatever order, once things settle exactly one of the pill and
// the expanded island shows, mapped, normal (not minimised) and opaque,
// and the other is unmapped. Read from the X server.
class IslandAlwaysShowsTest : public SettingsAppTest {
 protected:
  bool windowManager() const override { return true; }

  std::optional<x_window_stack::Client> panel(const QString& title) const {
    return x_window_stack::clientTitled(desktop_->display, title);
  }

  static bool showsWhole(const std::optional<x_window_stack::Client>& window) {
    // No window manager handles the panels, so they carry no WM_STATE;
    // one that did would have to keep them Normal.
    return window && window->viewable && window->wmState.value_or(1u) == 1u && window->opacity == 0xFFFFFFFF;
  }

  // Exactly one panel shows whole and the other is unmapped.
  bool oneShows() const {
    const auto pill = panel(kCompact);
    const auto island = panel(kIsland);
    const bool pillShows = showsWhole(pill);
    const bool islandShows = showsWhole(island);
    return pillShows != islandShows && !(pillShows ? island && island->viewable : pill && pill->viewable);
  }

  std::string describePanels() const {
    std::ostringstream text;
    for (const QString& title : {kCompact, kIsland}) {
      const auto window = panel(title);
      text << "\n  " << title.toStdString() << ": ";
      if (!window) {
        text << "no window";
        continue;
      }
      text << (window->viewable ? "viewable" : "unmapped") << ", WM_STATE "
           << (window->wmState ? std::to_string(*window->wmState) : std::string("none")) << ", opacity 0x" << std::hex
           << window->opacity << std::dec;
    }
    return text.str();
  }

  // Waits until things settle with one panel shown; false with what shows.
  ::testing::AssertionResult settlesWithOnePanel() {
    if (waitUntil([&] { return oneShows(); }, 15s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the island's panels:" << describePanels() << describe(shown());
  }

  std::vector<Shown> shown() const { return x_window_stack::shownWindows(desktop_->display); }

  void movePointer(QPoint to) {
    desktop_session::outputOf({"xdotool", "mousemove", std::to_string(to.x()), std::to_string(to.y())}, environment_);
  }
};

// One thing that happens around the panels.
enum class Happening {
  PointerOnThePill,
  PointerAway,
  OpenTimeline,       // from the tray's panel
  RaiseTimeline,      // a pager brings it forward
  CloseTimeline,      // its title bar's close
  ClosePanel,         // a window manager's close on a panel
  MinimisePanel,      // a pager minimises a panel
  UnmapPanel,         // something unmaps a panel
  Starve,             // the application's turns stop a while
};

constexpr Happening kHappenings[] = {
    Happening::PointerOnThePill, Happening::PointerAway,   Happening::OpenTimeline,
    Happening::RaiseTimeline,    Happening::CloseTimeline, Happening::ClosePanel,
    Happening::MinimisePanel,    Happening::UnmapPanel,    Happening::Starve};

// What can happen while the application's turns are stopped: nothing that
// waits for its answer.
constexpr Happening kWhileStarved[] = {Happening::PointerOnThePill, Happening::PointerAway,
                                       Happening::CloseTimeline,    Happening::ClosePanel,
                                       Happening::MinimisePanel,    Happening::UnmapPanel};

class IslandPanelsInAnyOrderTest : public IslandAlwaysShowsTest {
 protected:
  void SetUp() override {
    IslandAlwaysShowsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(startTray()) << "trayer never showed";
  }

  std::string happen(Happening happening, std::mt19937& random) {
    const auto panelNamed = [&] { return std::uniform_int_distribution<int>(0, 1)(random) == 0 ? kCompact : kIsland; };
    switch (happening) {
      case Happening::PointerOnThePill:
        restOnThePill();
        return "pointer on the pill";
      case Happening::PointerAway:
        movePointer({100, 1000});
        return "pointer away";
      case Happening::OpenTimeline:
        // The panel's rows show once the application answers; a row the
        // tray panel did not show is not chosen.
        if (openPanel()) clickRow(QStringLiteral("查看工作记录"));
        return "timeline from the tray";
      case Happening::RaiseTimeline:
        if (const auto timeline = panel(kTimeline)) {
          x_window_stack::askWindowManager(desktop_->display, timeline->id, "_NET_ACTIVE_WINDOW", {2, 0, 0, 0, 0});
        }
        return "timeline raised";
      case Happening::CloseTimeline:
        if (const auto timeline = panel(kTimeline)) {
          x_window_stack::closeThroughWindowManager(desktop_->display, timeline->id);
        }
        return "timeline closed";
      case Happening::ClosePanel: {
        const QString title = panelNamed();
        if (const auto window = panel(title)) x_window_stack::closeThroughWindowManager(desktop_->display, window->id);
        return "close " + title.toStdString();
      }
      case Happening::MinimisePanel: {
        const QString title = panelNamed();
        if (const auto window = panel(title)) x_window_stack::minimiseThroughWindowManager(desktop_->display, window->id);
        return "minimise " + title.toStdString();
      }
      case Happening::UnmapPanel: {
        const QString title = panelNamed();
        if (const auto window = panel(title)) x_window_stack::unmap(desktop_->display, window->id);
        return "unmap " + title.toStdString();
      }
      case Happening::Starve: {
        const auto stopped = std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 1500)(random));
        app_->signal(SIGSTOP);
        const Happening meanwhile =
            kWhileStarved[std::uniform_int_distribution<std::size_t>(0, std::size(kWhileStarved) - 1)(random)];
        const std::string what = happen(meanwhile, random);
        // The stimulus is the time the application does not run.
        std::this_thread::sleep_for(stopped);
        app_->signal(SIGCONT);
        return "stopped " + std::to_string(stopped.count()) + " ms around " + what;
      }
    }
    return {};
  }
};

// Rounds of happenings in a seeded random order with random gaps; after
// each round, once the application has caught up, one panel shows.
TEST_F(IslandPanelsInAnyOrderTest, OnePanelAlwaysShowsWhateverTheWindowManagerDoes) {
  startPastTheGuide();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(settlesWithOnePanel());
  constexpr std::uint32_t kSeeds[] = {51, 1729, 86400};
  constexpr int kRoundsPerSeed = 4;
  constexpr int kHappeningsPerRound = 6;
  for (const std::uint32_t seed : kSeeds) {
    std::mt19937 random(seed);
    for (int round = 0; round < kRoundsPerSeed; ++round) {
      std::string steps;
      for (int i = 0; i < kHappeningsPerRound; ++i) {
        const Happening happening =
            kHappenings[std::uniform_int_distribution<std::size_t>(0, std::size(kHappenings) - 1)(random)];
        steps += "\n  " + happen(happening, random);
        // The stimulus is the gap between two happenings.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
      }
      ASSERT_TRUE(settlesWithOnePanel()) << "seed " << seed << ", round " << round << ":" << steps << app_->log();
    }
  }
}

// The steps of a user on a busy machine (twelve busy loops beside the
// application, three working sessions): the work timeline opened from the
// island's menu, the pointer away for three seconds, the timeline closed by
// the window manager, the pointer back on the pill. The island
// expands there, every time.
TEST_F(IslandAlwaysShowsTest, TheIslandExpandsAfterTheWindowManagerClosesTheTimelineOnABusyMachine) {
  std::vector<std::unique_ptr<desktop_session::Child>> busy;
  for (int i = 0; i < 12; ++i) {
    busy.push_back(std::make_unique<desktop_session::Child>(
        std::vector<std::string>{"sh", "-c", "while :; do :; done"}, environment_));
  }
  startPastTheGuide();
  if (HasFatalFailure()) return;
  sendSessions(3);
  if (HasFatalFailure()) return;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(chooseFirstIslandMenuItem(pill(), [&] { return x_window_stack::stackIndex(shown(), kTimeline).has_value(); }))
        << describePanels() << describe(shown()) << app_->log();
    // Read as assistive tools read it.
    EXPECT_FALSE(accessibility_->shown(kApplication, kTimeline).empty());
    movePointer({100, 1000});
    // The user's pause; the open timeline keeps the island open meanwhile.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(settlesWithOnePanel());
    const auto timeline = panel(kTimeline);
    ASSERT_TRUE(timeline);
    x_window_stack::closeThroughWindowManager(desktop_->display, timeline->id);
    ASSERT_TRUE(waitUntil([&] { return !x_window_stack::stackIndex(shown(), kTimeline); }))
        << describe(shown()) << app_->log();
    restOnThePill();
    EXPECT_TRUE(waitUntil([&] { return showsWhole(panel(kIsland)); }, 15s)) << describePanels() << describe(shown());
    ASSERT_TRUE(settlesWithOnePanel());
  }
}

std::string managerName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Openbox" : "Bare"; }

INSTANTIATE_TEST_SUITE_P(Managers, IslandOverOurWindowsTest, ::testing::Bool(), managerName);
INSTANTIATE_TEST_SUITE_P(Managers, IslandOverOurWindowsOnASmallScreenTest, ::testing::Bool(), managerName);

}  // namespace
}  // namespace velmoran
