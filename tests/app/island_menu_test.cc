// The island's context menu in the running application on a bare X
// display, read as the X server shows it.
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QRect>
#include <QtGui/QImage>

#include "app/app_process.h"
#include "app/x_window_stack.h"
#include "support/child_process.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using app_process::AppProcess;
using app_process::waitUntil;
using x_window_stack::captureWindow;

// Without a compositor X shows a translucent window's clear pixels black.
// The island's menu has rounded corners on a clear window: it is cut to
// its outline as the island's panels are, so what lies beneath (here the
// expanded island) shows in its corners, pixel for pixel as before the
// menu opened. The screenshot is kept with the build.
TEST(IslandMenuTest, WithoutACompositorTheMenusCornersShowWhatLiesBeneath) {
  ASSERT_FALSE(child_process::helperBinary().empty()) << "VELMORAN_BINARY is not set";
  testing::TempHome home;
  home.writeFile(".config/Velmoran/Velmoran.conf", "[General]\nvelmoran.welcome.completed.v1=true\n");
  desktop_session::PrivateDesktop desktop(
      {.bus = true, .display = true, .notificationDaemon = false, .screen = "1920x1080x24"});
  ASSERT_TRUE(desktop.ok()) << desktop.error;
  const auto environment = desktop.environment();
  AppProcess app(home.path(), {{"DISPLAY", desktop.display},
                               {"DBUS_SESSION_BUS_ADDRESS", desktop.busAddress},
                               {"QT_QPA_PLATFORM", "xcb"}});
  const auto visible = [&](const char* title) {
    return !desktop_session::outputOf({"xdotool", "search", "--onlyvisible", "--name", title}, environment).empty();
  };
  ASSERT_TRUE(waitUntil([&] { return visible("^Velmoran-island-compact$"); })) << app.log();

  // The island expands under the resting pointer; its picture, once still.
  desktop_session::outputOf({"xdotool", "mousemove", "960", "18"}, environment);
  ASSERT_TRUE(waitUntil([&] { return visible("^Velmoran-island-expanded$") && !visible("^Velmoran-island-compact$"); }))
      << app.log();
  QImage beneath = captureWindow(desktop.display, "");
  ASSERT_TRUE(waitUntil([&] {
    const QImage again = captureWindow(desktop.display, "");
    const bool still = again == beneath;
    beneath = again;
    return still;
  }));

  desktop_session::outputOf({"xdotool", "click", "3"}, environment);
  std::optional<QRect> menu;
  ASSERT_TRUE(waitUntil([&] { return (menu = x_window_stack::shownMenu(desktop.display)).has_value(); })) << app.log();
  ASSERT_GT(menu->width(), 40);
  ASSERT_GT(menu->height(), 40);
  const std::array corners{menu->topLeft(), menu->topRight(), menu->bottomLeft(), menu->bottomRight(),
                           menu->topLeft() + QPoint(1, 1), menu->bottomRight() - QPoint(1, 1)};
  for (const QPoint at : corners) {
    ASSERT_NE(beneath.pixelColor(at).rgb() & 0xFFFFFF, 0u) << "black beneath " << at.x() << "," << at.y();
  }
  const auto cornersShowBeneath = [&](const QImage& shown) {
    for (const QPoint at : corners) {
      if ((shown.pixelColor(at).rgb() & 0xFFFFFF) != (beneath.pixelColor(at).rgb() & 0xFFFFFF)) return false;
    }
    return true;
  };
  QImage shown;
  EXPECT_TRUE(waitUntil([&] {
    shown = captureWindow(desktop.display, "");
    // Drawn: the middle of its top edge holds the menu's dark fill.
    const QPoint edge(menu->center().x(), menu->top() + 3);
    return shown.pixelColor(edge) != beneath.pixelColor(edge) && cornersShowBeneath(shown);
  }, 5s)) << std::hex << "top left 0x" << (shown.pixelColor(menu->topLeft()).rgb() & 0xFFFFFF) << ", beneath 0x"
          << (beneath.pixelColor(menu->topLeft()).rgb() & 0xFFFFFF);

  const std::filesystem::path saved = std::filesystem::path(VELMORAN_SCREENSHOT_DIR) / "island-menu-without-compositor.png";
  std::filesystem::create_directories(saved.parent_path());
  EXPECT_TRUE(shown.copy(menu->adjusted(-24, -24, 24, 24)).save(QString::fromStdString(saved.string())));
  desktop_session::outputOf({"xdotool", "key", "Escape"}, environment);
  app.signal(SIGTERM);
  EXPECT_EQ(app.waitExit(5000ms), 0) << app.log();
}

}  // namespace
}  // namespace velmoran
