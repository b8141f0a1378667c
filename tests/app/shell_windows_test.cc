// The application's own windows beside the island on a private X display,
// read as the X server holds them: where the guide, the settings window and
// the work timeline open, with 3 and with 300 sessions on the island, under
// openbox and bare, at scale 1 and 2; which of them comes forward when
// chosen again; and the island's context menu above the expanding island.
// A screenshot of the screen with the island expanded above the windows and
// the tray panel open is kept with the build.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <future>
#include <sstream>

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

  // `count` working sessions, each through the real hook helper.
  void sendSessions(int count) {
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(paths_.socketPath()); })) << app_->log();
    const auto send = [&](int first, int step) {
      int failed = 0;
      for (int i = first; i < count; i += step) {
        const std::string hook = nlohmann::json{{"session_id", "s-" + std::to_string(i)},
                                                {"turn_id", "t1"},
                                                {"hook_event_name", "UserPromptSubmit"},
                                                {"cwd", "/home/me/project-" + std::to_string(i)}}
                                     .dump();
        failed += child_process::run(home_.path(), {{"--codex-hook"}, hook, child_process::StdoutMode::pipe, {}})
                      .exitStatus != 0;
      }
      return failed;
    };
    std::vector<std::future<int>> senders;
    for (int lane = 0; lane < 6; ++lane) senders.push_back(std::async(std::launch::async, send, lane, 6));
    for (auto& sender : senders) EXPECT_EQ(sender.get(), 0);
    ASSERT_TRUE(waitUntil([&] {
      return app_process::queryLedger(paths_.ledgerPath(), "SELECT count(*) FROM sessions") == std::to_string(count);
    })) << app_->log();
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

  void saveScreen(const std::string& name) {
    const QImage screen = x_window_stack::captureWindow(desktop_->display, "");
    const std::filesystem::path saved = std::filesystem::path(VELMORAN_SCREENSHOT_DIR) / (name + ".png");
    std::filesystem::create_directories(saved.parent_path());
    EXPECT_TRUE(screen.save(QString::fromStdString(saved.string())));
    std::printf("screenshot: %s\n", saved.c_str());
  }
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

  // The guide goes; the pointer rests on the pill. Where the windows lie
  // below the island's whole area it expands above them, else it stays a pill.
  // Pressed wherever the guide's page is scrolled.
  ASSERT_TRUE(waitUntil([&] { return accessibility_->press(kApplication, kGuide, kButton, QStringLiteral("稍后设置")); }))
      << app_->log();
  ASSERT_TRUE(gone(kGuide, kButton, QStringLiteral("稍后设置"))) << app_->log();
  desktop_session::outputOf({"xdotool", "mousemove", "960", "18"}, environment_);
  if (GetParam().scale == 1) {
    EXPECT_TRUE(shows(kIsland, kButton, QStringLiteral("打开设置"))) << app_->log();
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
      if (windows[i].overrideRedirect && windows[i].windowClass == "Velmoran") return i;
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

}  // namespace
}  // namespace velmoran
