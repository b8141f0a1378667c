// The appearance page of the running application on a private X display:
// the width slider set as an assistive tool sets it, and the expanded
// island's window, read from the X server, takes the new width at once and
// keeps it after a restart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <QtCore/QRect>
#include <QtCore/QString>

#include "app/settings_app_fixture.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using app_process::waitUntil;
using namespace settings_app_fixture;

const QString kSlider = QStringLiteral("slider");
const QString kWidth = QStringLiteral("宽度");

class SettingsAppearanceAppTest : public SettingsAppTest {
 protected:
  // The expanded island's frame as the X server has it; none while it is
  // not shown.
  std::optional<QRect> expandedFrame() {
    const std::string found = desktop_session::outputOf(
        {"xdotool", "search", "--onlyvisible", "--name", "^Velmoran-island-expanded$"}, environment_);
    const std::string window = found.substr(0, found.find('\n'));
    if (window.empty()) return std::nullopt;
    // Lines of NAME=value.
    std::istringstream shown(
        desktop_session::outputOf({"xdotool", "getwindowgeometry", "--shell", window}, environment_));
    std::map<std::string, int> fields;
    for (std::string line; std::getline(shown, line);) {
      const auto equals = line.find('=');
      if (equals != std::string::npos) fields[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
    }
    for (const char* name : {"X", "Y", "WIDTH", "HEIGHT"}) {
      if (!fields.contains(name)) return std::nullopt;
    }
    return QRect(fields["X"], fields["Y"], fields["WIDTH"], fields["HEIGHT"]);
  }

  // The expanded island comes to be `width` wide, centred on the top edge.
  bool expandedWidthBecomes(int width) {
    return waitUntil([&] {
      const auto frame = expandedFrame();
      return frame && frame->width() == width && frame->x() == (1920 - width) / 2 && frame->y() == 0;
    });
  }

  std::string describeFrame() {
    const auto frame = expandedFrame();
    if (!frame) return "no expanded island";
    return std::to_string(frame->x()) + "," + std::to_string(frame->y()) + " " + std::to_string(frame->width()) +
           "x" + std::to_string(frame->height());
  }

  std::optional<std::string> savedWidth() {
    return app_process::queryLedger(
        paths_.ledgerPath(),
        "SELECT json_extract(value_json, '$.islandWidth') FROM settings WHERE key = 'companion_preferences_v1'");
  }
};

TEST_F(SettingsAppearanceAppTest, TheWidthSliderResizesTheExpandedIslandAndTheWidthSurvivesARestart) {
  startPastTheGuide();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(openSettings()) << app_->log();
  EXPECT_TRUE(expandedWidthBecomes(680)) << describeFrame();
  ASSERT_TRUE(openPage(QStringLiteral("界面"))) << app_->log();
  ASSERT_TRUE(shows(kSettings, kSlider, kWidth)) << app_->log();
  auto& tree = *accessibility_;

  // The open settings window keeps the island expanded while it changes.
  ASSERT_TRUE(tree.setValue(kApplication, kSettings, kSlider, kWidth, 800)) << app_->log();
  EXPECT_TRUE(expandedWidthBecomes(800)) << describeFrame() << "\n" << app_->log();
  EXPECT_TRUE(shows(kSettings, kLabel, QStringLiteral("800 pt")));
  // A value between steps lands on the nearest one, so it does not read back.
  EXPECT_FALSE(tree.setValue(kApplication, kSettings, kSlider, kWidth, 604));
  EXPECT_TRUE(expandedWidthBecomes(600)) << describeFrame();
  EXPECT_EQ(tree.value(kApplication, kSettings, kSlider, kWidth), 600.0);
  ASSERT_TRUE(tree.setValue(kApplication, kSettings, kSlider, kWidth, 900));
  EXPECT_TRUE(expandedWidthBecomes(900)) << describeFrame();

  // The record is saved a quarter second after the last change.
  ASSERT_TRUE(waitUntil([&] { return savedWidth() == "900.0"; })) << savedWidth().value_or("no record");
  app_->signal(SIGTERM);
  ASSERT_EQ(app_->waitExit(5000ms), 0);
  app_ = startApplication();
  desktop_session::outputOf({"xdotool", "mousemove", "960", "18"}, environment_);
  EXPECT_TRUE(expandedWidthBecomes(900)) << describeFrame() << "\n" << app_->log();
  app_->signal(SIGTERM);
  EXPECT_EQ(app_->waitExit(5000ms), 0);
}

}  // namespace
}  // namespace velmoran
