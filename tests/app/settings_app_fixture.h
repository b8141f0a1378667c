#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtCore/QString>

#include "app/app_process.h"
#include "app/at_spi_client.h"
#include "support/child_process.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"

// The running application on a private X display with a session bus and an
// accessibility bus, for the tests that use its settings window as a user
// does: elements found by role and accessible name, clicked where the tree
// says they show.
namespace velmoran::settings_app_fixture {

inline const QString kApplication = QStringLiteral("Velmoran");
inline const QString kIsland = QStringLiteral("Velmoran-island-expanded");
inline const QString kSettings = QStringLiteral("Velmoran设置");
inline const QString kButton = QStringLiteral("push button");
inline const QString kLabel = QStringLiteral("label");

class SettingsAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(child_process::helperBinary().empty()) << "VELMORAN_BINARY is not set";
    // No window manager: the settings window goes where it asks, over the
    // first-run guide, and the pointer reaches what it is moved to.
    desktop_ = std::make_unique<desktop_session::PrivateDesktop>(desktop_session::PrivateDesktop::Options{
        .bus = true, .display = true, .notificationDaemon = false, .screen = "1920x1080x24"});
    ASSERT_TRUE(desktop_->ok()) << desktop_->error;
    environment_ = desktop_->environment();
    accessibility_ = std::make_unique<app_test_support::AtSpiClient>(desktop_->busAddress);
    ASSERT_EQ(accessibility_->error, "");
  }

  // The application in the test's home on the private display, with
  // `extra` added to its environment.
  std::unique_ptr<app_process::AppProcess> startApplication(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> environment{{"DISPLAY", desktop_->display},
                                                   {"DBUS_SESSION_BUS_ADDRESS", desktop_->busAddress},
                                                   {"QT_QPA_PLATFORM", "xcb"}};
    for (const auto& [name, value] : extra) environment[name] = value;
    return std::make_unique<app_process::AppProcess>(home_.path(), environment);
  }

  std::optional<QRect> find(const QString& window, const QString& role, const QString& name) {
    return accessibility_->find(kApplication, window, role, name);
  }

  bool shows(const QString& window, const QString& role, const QString& name) {
    return app_process::waitUntil([&] { return find(window, role, name).has_value(); });
  }

  void clickAt(QPoint point) {
    desktop_session::outputOf(
        {"xdotool", "mousemove", std::to_string(point.x()), std::to_string(point.y()), "click", "1"}, environment_);
  }

  // Clicks the element once it shows; false when it never does.
  bool click(const QString& window, const QString& role, const QString& name) {
    std::optional<QRect> box;
    if (!app_process::waitUntil([&] { return (box = find(window, role, name)).has_value(); })) return false;
    clickAt(box->center());
    return true;
  }

  // From the pill: the pointer rests on it, the panel opens, and its
  // settings button opens the window.
  bool openSettings() {
    desktop_session::outputOf({"xdotool", "mousemove", "960", "18"}, environment_);
    return click(kIsland, kButton, QStringLiteral("打开设置")) &&
           shows(kSettings, QStringLiteral("list"), QStringLiteral("设置页面"));
  }

  // Shows `page` from the sidebar; false when it never shows. A click that
  // lands while a closing popup still holds the pointer is lost, so the
  // item is clicked until the page shows (selecting it again does nothing).
  bool openPage(const QString& page) {
    return app_process::waitUntil([&] {
      const auto item = find(kSettings, QStringLiteral("list item"), page);
      if (item) clickAt(item->center());
      return item && find(kSettings, QStringLiteral("filler"), page).has_value();
    });
  }

  testing::TempHome home_;
  AppPaths paths_ = home_.paths();
  std::unique_ptr<desktop_session::PrivateDesktop> desktop_;
  std::map<std::string, std::string> environment_;
  std::unique_ptr<app_test_support::AtSpiClient> accessibility_;
  std::unique_ptr<app_process::AppProcess> app_;
};

}  // namespace velmoran::settings_app_fixture
