// The settings window, the first-run guide and the tray panel of the
// running application where the screen gives them less than they ask for,
// on a private X display of 1366x768: settings tiled by i3 beside other
// programs, at the normal and twice the scale, the guide and the tray panel
// at twice the scale. Every control is read from the accessibility tree
// and clicked where it shows, as a user would reach it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtGui/QImage>

#include "app/settings_app_fixture.h"
#include "app/x_window_stack.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using app_process::waitUntil;
using namespace settings_app_fixture;

const QString kCheckBox = QStringLiteral("check box");
const QString kBridgeSwitch = QStringLiteral("连接 Codex Desktop IPC");

// The client box of the window titled `title` as the X server shows it
// (i3's frames are override-redirect, so that says nothing here).
std::optional<QRect> clientBox(const std::string& display, const QString& title) {
  for (const x_window_stack::Shown& window : x_window_stack::shownWindows(display)) {
    if (window.title == title) return window.client;
  }
  return std::nullopt;
}

// Keeps the screen of `display` as shown, for a person to look at.
void saveScreenOf(const std::string& display, const std::string& name) {
  const QImage screen = x_window_stack::captureWindow(display, "");
  const std::filesystem::path saved = std::filesystem::path(VELMORAN_SCREENSHOT_DIR) / (name + ".png");
  std::filesystem::create_directories(saved.parent_path());
  EXPECT_TRUE(screen.save(QString::fromStdString(saved.string())));
}

std::string describe(const QRect& box) {
  std::ostringstream text;
  text << box.x() << "," << box.y() << " " << box.width() << "x" << box.height();
  return text.str();
}

// i3 tiles the settings window beside another program's window: half the
// screen, less than the 780 px the window asks for.
class SettingsTiledBesideAnotherWindowTest : public SettingsAppTest {
 protected:
  bool windowManager() const override { return true; }
  std::string windowManagerName() const override { return "i3"; }
  std::string screen() const override { return "1366x768x24"; }
};

// Every part of the AI tools page lies within the tiled window, and the
// Codex Desktop IPC switch, scrolled to, takes a click where it shows.
TEST_F(SettingsTiledBesideAnotherWindowTest, TheToolsPageFitsAndItsDesktopSwitchTakesAClick) {
  startPastTheGuide();
  if (HasFatalFailure()) return;
  desktop_session::Child beside({"xmessage", "-name", "beside", "another program"}, environment_);
  ASSERT_TRUE(waitUntil([&] {
    return !desktop_session::outputOf({"xdotool", "search", "--onlyvisible", "--classname", "beside"}, environment_)
                .empty();
  }));
  ASSERT_TRUE(openSettings()) << app_->log();
  std::optional<QRect> window;
  ASSERT_TRUE(waitUntil([&] { return (window = clientBox(desktop_->display, kSettings)).has_value(); }));
  ASSERT_LT(window->width(), 780) << "tiled " << describe(*window);
  // Tiled at the top of the screen, the window lies under the expanded
  // island until the pointer leaves it.
  desktop_session::outputOf({"xdotool", "mousemove", std::to_string(window->center().x()),
                             std::to_string(window->bottom() - 40)},
                            environment_);
  ASSERT_TRUE(gone(kIsland, kButton, QStringLiteral("打开设置"))) << app_->log();
  // Not openPage(): i3's frames are override-redirect, which its look for
  // an open menu takes for one.
  ASSERT_TRUE(click(kSettings, QStringLiteral("list item"), QStringLiteral("AI 工具"))) << app_->log();
  ASSERT_TRUE(shows(kSettings, kCheckBox, kBridgeSwitch)) << app_->log();
  saveScreenOf(desktop_->display, "settings-tiled-tools-page");

  std::vector<std::string> past;
  for (const auto& part : accessibility_->shown(kApplication, kSettings)) {
    if (part.box.right() > window->right()) {
      past.push_back(part.role.toStdString() + " \"" + part.name.toStdString() + "\" at " + describe(part.box));
    }
  }
  EXPECT_TRUE(past.empty()) << past.size() << " parts past the right edge of " << describe(*window) << ", first "
                            << past.front();

  ASSERT_TRUE(bringIntoView(kCheckBox, kBridgeSwitch)) << app_->log();
  const auto box = find(kSettings, kCheckBox, kBridgeSwitch);
  ASSERT_TRUE(box);
  EXPECT_TRUE(window->contains(*box)) << describe(*box) << " in " << describe(*window);
  saveScreenOf(desktop_->display, "settings-tiled-desktop-switch");
  ASSERT_TRUE(click(kSettings, kCheckBox, kBridgeSwitch));
  EXPECT_TRUE(waitUntil([&] { return accessibility_->checked(kApplication, kSettings, kCheckBox, kBridgeSwitch) == true; }))
      << app_->log();

  app_->signal(SIGTERM);
  EXPECT_EQ(app_->waitExit(5000ms), 0);
}

// The first-run guide at twice the scale, placed by the application below
// the pill on a screen of 683x384 logical pixels.
class GuideAtTwiceTheScaleTest : public SettingsAppTest {
 protected:
  std::string screen() const override { return "1366x768x24"; }
};

// Both of its buttons show whole inside the window, and "进入Velmoran" takes
// a click where it shows.
TEST_F(GuideAtTwiceTheScaleTest, ItsButtonsShowInTheWindowAndTakeAClick) {
  constexpr int kScale = 2;
  app_ = startApplication({{"QT_SCALE_FACTOR", std::to_string(kScale)}});
  const QString finish = QStringLiteral("进入Velmoran");
  ASSERT_TRUE(shows(kGuide, kButton, finish)) << app_->log();
  std::optional<QRect> window;
  ASSERT_TRUE(waitUntil([&] { return (window = clientBox(desktop_->display, kGuide)).has_value(); }));
  saveScreenOf(desktop_->display, "guide-at-twice-the-scale");
  // The tree gives boxes in Qt's scaled units, the server in the screen's.
  std::optional<QRect> finishBox;
  for (const QString& name : {QStringLiteral("稍后设置"), finish}) {
    SCOPED_TRACE(name.toStdString());
    const auto box = find(kGuide, kButton, name);
    ASSERT_TRUE(box);
    const QRect onScreen(box->topLeft() * kScale, box->size() * kScale);
    EXPECT_TRUE(window->contains(onScreen)) << describe(onScreen) << " in " << describe(*window);
    finishBox = onScreen;
  }
  desktop_session::outputOf({"xdotool", "mousemove", std::to_string(finishBox->center().x()),
                             std::to_string(finishBox->center().y()), "click", "1"},
                            environment_);
  EXPECT_TRUE(gone(kGuide, kButton, finish)) << app_->log();

  app_->signal(SIGTERM);
  EXPECT_EQ(app_->waitExit(5000ms), 0);
  EXPECT_NE(child_process::readFile(paths_.userDefaultsPath()).find("velmoran.welcome.completed.v1"),
            std::string::npos);
}

// The tree gives boxes in Qt's scaled units, the server in the screen's.
constexpr int kTwice = 2;
QRect onScreen(const QRect& box) { return {box.topLeft() * kTwice, box.size() * kTwice}; }

// At twice the scale, i3 tiles the settings window beside other programs:
// a third of the screen, then half of it.
class SettingsTiledAtTwiceTheScaleTest : public SettingsTiledBesideAnotherWindowTest {
 protected:
  // A program's window beside the settings; a new one tiles beside the last.
  void openBeside(const std::string& name) {
    beside_.push_back(std::make_unique<desktop_session::Child>(
        std::vector<std::string>{"xmessage", "-name", name, "another program"}, environment_));
    ASSERT_TRUE(waitUntil([&] {
      return !desktop_session::outputOf({"xdotool", "search", "--onlyvisible", "--classname", name}, environment_)
                  .empty();
    }));
  }
  std::optional<QRect> scaledFind(const QString& role, const QString& name) {
    const auto box = find(kSettings, role, name);
    return box ? std::optional<QRect>(onScreen(*box)) : std::nullopt;
  }
  std::vector<std::unique_ptr<desktop_session::Child>> beside_;
};

// In a third of the screen (226 logical pixels) the page and its close
// button show beside the narrowed sidebar; in half of it (340) the Codex
// Desktop IPC switch, scrolled to, shows clear of the scroll bars and takes
// a click where it shows.
TEST_F(SettingsTiledAtTwiceTheScaleTest, ThePageStaysInReachAndItsDesktopSwitchTakesAClick) {
  startPastTheGuide({{"QT_SCALE_FACTOR", std::to_string(kTwice)}});
  if (HasFatalFailure()) return;
  openBeside("beside");
  openBeside("further");
  if (HasFatalFailure()) return;
  desktop_session::outputOf({"xdotool", "mousemove", std::to_string(pill().x()), std::to_string(pill().y())},
                            environment_);
  ASSERT_TRUE(waitUntil([&] {
    return accessibility_->press(kApplication, kIsland, kButton, QStringLiteral("打开设置"));
  })) << app_->log();
  ASSERT_TRUE(shows(kSettings, QStringLiteral("list"), QStringLiteral("设置页面"))) << app_->log();
  std::optional<QRect> window;
  ASSERT_TRUE(waitUntil([&] {
    return (window = clientBox(desktop_->display, kSettings)).has_value() && window->width() < 500;
  })) << (window ? describe(*window) : std::string("no window"));
  desktop_session::outputOf({"xdotool", "mousemove", std::to_string(window->center().x()),
                             std::to_string(window->bottom() - 40)},
                            environment_);
  std::optional<QRect> close;
  EXPECT_TRUE(waitUntil([&] {
    close = scaledFind(kButton, QStringLiteral("关闭设置"));
    return close && window->contains(*close);
  })) << (close ? describe(*close) : std::string("no close button")) << " in " << describe(*window);
  saveScreenOf(desktop_->display, "settings-third-at-twice-the-scale");

  // One program goes: the settings take half the screen.
  beside_.pop_back();
  ASSERT_TRUE(waitUntil([&] {
    return (window = clientBox(desktop_->display, kSettings)).has_value() && window->width() > 600;
  })) << (window ? describe(*window) : std::string("no window"));
  // Clicked where it stays put and shows: the window is still being tiled
  // anew, and the island the settings were opened from may still lie over
  // it for a moment.
  ASSERT_TRUE(click(kSettings, QStringLiteral("list item"), QStringLiteral("AI 工具"), kTwice)) << app_->log();
  ASSERT_TRUE(shows(kSettings, kCheckBox, kBridgeSwitch)) << app_->log();
  ASSERT_TRUE((window = clientBox(desktop_->display, kSettings)).has_value());
  // The user turns the wheel over the form, down and then sideways, until
  // the switch shows whole in the window, clear of both scroll bars.
  const auto clear = [&](const QRect& box) {
    if (!window->contains(box)) return false;
    for (const auto& part : accessibility_->shown(kApplication, kSettings)) {
      if (part.role == QStringLiteral("scroll bar") && onScreen(part.box).intersects(box)) return false;
    }
    return true;
  };
  std::optional<QRect> box;
  for (int turn = 0; turn < 60; ++turn) {
    box = scaledFind(kCheckBox, kBridgeSwitch);
    if (!box || clear(*box)) break;
    const QPoint over(window->center().x(), window->center().y());
    const bool below = box->bottom() > window->bottom() - 40;
    desktop_session::outputOf({"xdotool", "mousemove", std::to_string(over.x()), std::to_string(over.y()), "click",
                               below ? "5" : "7"},
                              environment_);
    // The next look comes once the form has moved.
    waitUntil([&] { return scaledFind(kCheckBox, kBridgeSwitch) != box; }, 2s);
  }
  ASSERT_TRUE(box);
  saveScreenOf(desktop_->display, "settings-half-at-twice-the-scale");
  ASSERT_TRUE(clear(*box)) << describe(*box) << " in " << describe(*window);
  clickAt(box->center());
  EXPECT_TRUE(waitUntil([&] { return accessibility_->checked(kApplication, kSettings, kCheckBox, kBridgeSwitch) == true; }))
      << app_->log();

  app_->signal(SIGTERM);
  EXPECT_EQ(app_->waitExit(5000ms), 0);
}

// At twice the scale a 1366x768 screen is 683x384 logical pixels: the
// widest and tallest island the appearance page offers lies inside it.
class IslandAtTwiceTheScaleTest : public SettingsAppTest {
 protected:
  std::string screen() const override { return "1366x768x24"; }
};

TEST_F(IslandAtTwiceTheScaleTest, TheWidestIslandLiesInsideTheScreen) {
  startPastTheGuide({{"QT_SCALE_FACTOR", std::to_string(kTwice)}});
  if (HasFatalFailure()) return;
  restOnThePill();
  ASSERT_TRUE(waitUntil([&] {
    return accessibility_->press(kApplication, kIsland, kButton, QStringLiteral("打开设置"));
  })) << app_->log();
  ASSERT_TRUE(shows(kSettings, QStringLiteral("list"), QStringLiteral("设置页面"))) << app_->log();
  // Into the window, below the pill: the island over it goes.
  desktop_session::outputOf({"xdotool", "mousemove", "683", "700"}, environment_);
  ASSERT_TRUE(click(kSettings, QStringLiteral("list item"), QStringLiteral("界面"), kTwice)) << app_->log();
  const QString slider = QStringLiteral("slider");
  ASSERT_TRUE(shows(kSettings, slider, QStringLiteral("宽度"))) << app_->log();
  ASSERT_TRUE(accessibility_->setValue(kApplication, kSettings, slider, QStringLiteral("宽度"), 920)) << app_->log();
  ASSERT_TRUE(accessibility_->setValue(kApplication, kSettings, slider, QStringLiteral("最大高度"), 580))
      << app_->log();

  // The pointer rests on the pill again: the island expands, as wide as
  // the screen and no wider.
  restOnThePill();
  std::optional<QRect> island;
  ASSERT_TRUE(waitUntil([&] {
    island = clientBox(desktop_->display, kIsland);
    return island && island->width() > 2 * 600;
  })) << (island ? describe(*island) : std::string("no island")) << "\n" << app_->log();
  // Its last frames of the fade in.
  ASSERT_TRUE(waitUntil([&] { return showsWhole(kIsland, QPoint(683, 18)); }));
  saveScreenOf(desktop_->display, "widest-island-at-twice-the-scale");
  island = clientBox(desktop_->display, kIsland);
  ASSERT_TRUE(island);
  EXPECT_TRUE(QRect(0, 0, 1366, 768).contains(*island)) << describe(*island);
  EXPECT_EQ(island->width(), 1366) << describe(*island);
  // Its top bar's settings button shows inside it, at the right.
  const auto settings = find(kIsland, kButton, QStringLiteral("打开设置"));
  ASSERT_TRUE(settings);
  EXPECT_TRUE(island->contains(onScreen(*settings))) << describe(onScreen(*settings)) << " in " << describe(*island);

  app_->signal(SIGTERM);
  EXPECT_EQ(app_->waitExit(5000ms), 0);
}

// At twice the scale the tray's icon at the top right lies under the
// island: its panel opens clear of the pill, whole on the screen, with all
// its rows.
class TrayPanelAtTwiceTheScaleTest : public SettingsAppTest {
 protected:
  std::string screen() const override { return "1366x768x24"; }
  void SetUp() override {
    SettingsAppTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(startTray()) << "trayer never showed";
  }
};

TEST_F(TrayPanelAtTwiceTheScaleTest, ThePanelOpensClearOfThePill) {
  startPastTheGuide({{"QT_SCALE_FACTOR", std::to_string(kTwice)}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(openPanel()) << app_->log();
  std::optional<QRect> panel, pillBox;
  ASSERT_TRUE(waitUntil([&] {
    panel = clientBox(desktop_->display, QStringLiteral("Velmoran-status-panel"));
    pillBox = clientBox(desktop_->display, QStringLiteral("Velmoran-island-compact"));
    return panel && pillBox;
  }));
  saveScreenOf(desktop_->display, "tray-panel-at-twice-the-scale");
  EXPECT_FALSE(panel->intersects(*pillBox)) << describe(*panel) << " over the pill at " << describe(*pillBox);
  EXPECT_TRUE(QRect(0, 0, 1366, 768).contains(*panel)) << describe(*panel);
  // Every row shows whole in the panel, the last ones too, with no scrolling.
  for (const QString& title : {QStringLiteral("展开灵动岛面板"), QStringLiteral("首次连接引导"),
                               QStringLiteral("退出Velmoran")}) {
    SCOPED_TRACE(title.toStdString());
    const auto row = find(kPanel, kButton, title);
    ASSERT_TRUE(row);
    EXPECT_TRUE(panel->contains(onScreen(*row))) << describe(onScreen(*row)) << " in " << describe(*panel);
  }

  app_->signal(SIGTERM);
  EXPECT_EQ(app_->waitExit(5000ms), 0);
}

}  // namespace
}  // namespace velmoran
