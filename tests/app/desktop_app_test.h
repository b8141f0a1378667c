#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QRect>
#include <QtCore/QString>

#include "app/app_process.h"
#include "app/at_spi_client.h"
#include "support/child_process.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"

// The running application on a private 1920x1080 X display with a session
// bus and no window manager, so a window goes where it asks and the pointer
// reaches what it is moved to; used as a user uses it, through what the
// accessibility tree says shows where.
namespace velmoran::desktop_app_test {

class DesktopAppTest : public ::testing::Test {
 protected:
  static inline const QString kApplication = QStringLiteral("Velmoran");
  static inline const QString kButton = QStringLiteral("push button");
  static inline const QString kLabel = QStringLiteral("label");

  void SetUp() override {
    ASSERT_FALSE(child_process::helperBinary().empty()) << "VELMORAN_BINARY is not set";
    desktop_ = std::make_unique<desktop_session::PrivateDesktop>(desktop_session::PrivateDesktop::Options{
        .bus = true, .display = true, .notificationDaemon = false, .screen = "1920x1080x24"});
    ASSERT_TRUE(desktop_->ok()) << desktop_->error;
    environment_ = desktop_->environment();
    accessibility_ = std::make_unique<app_test_support::AtSpiClient>(desktop_->busAddress);
    ASSERT_EQ(accessibility_->error, "");
  }

  // The application in the test's home, on the display and its bus.
  std::unique_ptr<app_process::AppProcess> startApplication() {
    return std::make_unique<app_process::AppProcess>(home_.path(), std::map<std::string, std::string>{
                                                                       {"DISPLAY", desktop_->display},
                                                                       {"DBUS_SESSION_BUS_ADDRESS", desktop_->busAddress},
                                                                       {"QT_QPA_PLATFORM", "xcb"}});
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

  testing::TempHome home_;
  AppPaths paths_ = home_.paths();
  std::unique_ptr<desktop_session::PrivateDesktop> desktop_;
  std::map<std::string, std::string> environment_;
  std::unique_ptr<app_test_support::AtSpiClient> accessibility_;
  std::unique_ptr<app_process::AppProcess> app_;
};

}  // namespace velmoran::desktop_app_test
