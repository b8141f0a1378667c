/*
 * Checks how DesktopAnimationSetting reports the desktop's animation switch, using a fake settings
 * portal on a private session bus. The portal's map answers the first read, announce sends later
 * changes as signals, and the callback gathers every report in seen.
 */
#include "platform/gui/desktop_animation_setting.h"

#include <gtest/gtest.h>

#include <vector>

#include "app_test_support.h"
#include "fake_settings_portal.h"

namespace velmoran {
namespace {

using app_test_support::runEventsUntil;

const QString kNamespace = QStringLiteral("org.gnome.desktop.interface");
const QString kKey = QStringLiteral("enable-animations");

class DesktopAnimationSettingTest : public fake_settings_portal::PortalBusTest {};

TEST_F(DesktopAnimationSettingTest, ReadsTheSwitchAndFollowsItsChanges) {
  portal.values[{kNamespace, kKey}] = false;
  std::vector<bool> seen;
  DesktopAnimationSetting setting(connect("reader"), [&](bool enabled) { seen.push_back(enabled); }, nullptr);
  ASSERT_TRUE(runEventsUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen, std::vector<bool>{false});

  announce(kNamespace, QStringLiteral("font-name"), true);  // another key
  announce(kNamespace, kKey, true);
  ASSERT_TRUE(runEventsUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

TEST_F(DesktopAnimationSettingTest, ADesktopWithoutTheKeyReportsNothing) {
  std::vector<bool> seen;
  DesktopAnimationSetting setting(connect("reader"), [&](bool enabled) { seen.push_back(enabled); }, nullptr);
  // This read goes out on the same named connection after the setting's own, so its answer shows
  // that the earlier one was handled; otherwise an empty list would prove nothing.
  awaitEarlierReads(connect("reader"));
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace velmoran
