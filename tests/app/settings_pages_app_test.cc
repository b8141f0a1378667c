// The settings pages of the running application on a private X display,
// driven through the accessibility tree as an assistive tool drives them:
// switches pressed, combo boxes opened and picked, sliders set.
#include <gtest/gtest.h>

#include <optional>

#include <QtCore/QRect>
#include <QtCore/QString>

#include "app/settings_app_fixture.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using app_process::waitUntil;
using namespace settings_app_fixture;

const QString kCheckBox = QStringLiteral("check box");
const QString kComboBox = QStringLiteral("combo box");

using SettingsPagesAppTest = SettingsAppTest;

// The tree's own controls: a combo box opened and picked, a switch pressed
// and read back, the form's scroll bar (a slider to the tree) set to its end,
// which moves the page's last switch up by just as much.
TEST_F(SettingsPagesAppTest, TheTreePicksAnOptionPressesASwitchAndSetsASlider) {
  app_ = startApplication();
  ASSERT_TRUE(openSettings()) << app_->log();
  auto& tree = *accessibility_;
  const QString language = QStringLiteral("界面语言");
  ASSERT_TRUE(shows(kSettings, kComboBox, language)) << app_->log();
  EXPECT_EQ(tree.shownName(kApplication, kSettings, kComboBox, language), QStringLiteral("跟随系统"));
  ASSERT_TRUE(tree.choose(kApplication, kSettings, kComboBox, language, QStringLiteral("English"),
                          [this](QPoint at) { clickAt(at); }));
  EXPECT_TRUE(waitUntil([&] {
    return tree.shownName(kApplication, kSettings, kComboBox, language) == QStringLiteral("English");
  })) << app_->log();
  EXPECT_FALSE(tree.choose(kApplication, kSettings, kComboBox, language, QStringLiteral("Klingon"),
                           [this](QPoint at) { clickAt(at); }));

  const QString launch = QStringLiteral("登录时启动Velmoran");
  EXPECT_EQ(tree.checked(kApplication, kSettings, kCheckBox, launch), false);
  ASSERT_TRUE(tree.press(kApplication, kSettings, kCheckBox, launch));
  EXPECT_TRUE(waitUntil([&] { return tree.checked(kApplication, kSettings, kCheckBox, launch) == true; }))
      << app_->log();

  ASSERT_TRUE(openPage(QStringLiteral("AI 工具"))) << app_->log();
  const QString bridge = QStringLiteral("连接 Codex Desktop IPC");
  const QString scrollBar = QStringLiteral("scroll bar");
  ASSERT_TRUE(shows(kSettings, kCheckBox, bridge));
  const QRect before = *find(kSettings, kCheckBox, bridge);
  ASSERT_EQ(tree.value(kApplication, kSettings, scrollBar, {}), 0.0);
  EXPECT_FALSE(tree.setValue(kApplication, kSettings, scrollBar, {}, 1e6)) << "the scroll bar keeps to its range";
  ASSERT_TRUE(tree.setValue(kApplication, kSettings, scrollBar, {}, 60));
  EXPECT_TRUE(waitUntil([&] {
    const auto now = find(kSettings, kCheckBox, bridge);
    return now && now->top() == before.top() - 60;
  })) << app_->log();

  app_->signal(SIGTERM);
  EXPECT_EQ(app_->waitExit(5000ms), 0);
}

}  // namespace
}  // namespace velmoran
