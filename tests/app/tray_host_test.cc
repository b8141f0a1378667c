// The tray item of the running application under a real XEmbed tray
// (trayer) on a private X display: the icon docks, a click on it opens the
// panel, and its rows are clicked where the accessibility tree says they
// show. What a row does is read where it lands: the island, the settings
// window, the application's end.
#include <signal.h>

#include <gtest/gtest.h>

#include <set>

#include <QtCore/QString>

#include "app/settings_app_fixture.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using app_process::waitUntil;
using namespace settings_app_fixture;

class TrayHostTest : public settings_app_fixture::SettingsAppTest {
 protected:
  // No window manager: the tray docks itself at the top right and every
  // window goes where it asks.
  std::string screen() const override { return "1280x800x24"; }
  void SetUp() override {
    SettingsAppTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(startTray()) << "trayer never showed";
  }
};

TEST_F(TrayHostTest, TheIconOpensThePanelWhoseRowsReachTheIslandTheSettingsAndQuit) {
  startPastTheGuide();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(openPanel()) << app_->log();
  // Under the icon at the top right, all of it on the screen.
  const auto icon = tray_->dockedIcon();
  const auto quit = find(kPanel, kButton, QStringLiteral("退出Velmoran"));
  const auto first = find(kPanel, kButton, QStringLiteral("展开灵动岛面板"));
  ASSERT_TRUE(icon && quit && first);
  EXPECT_GT(first->top(), icon->bottom());
  EXPECT_LE(quit->bottom(), 800);
  EXPECT_TRUE(find(kPanel, QStringLiteral("label"), QStringLiteral("本机监听已就绪 · 等待事件")) ||
              find(kPanel, QStringLiteral("label"), QStringLiteral("暂无进行中的会话")))
      << app_->log();

  // The timeline: the panel hides and the timeline window shows until its
  // close button is clicked.
  ASSERT_TRUE(clickRow(QStringLiteral("查看工作记录"))) << app_->log();
  EXPECT_TRUE(gone(kPanel, kButton, QStringLiteral("展开灵动岛面板"))) << app_->log();
  ASSERT_TRUE(click(kTimeline, kButton, QStringLiteral("关闭"))) << app_->log();
  EXPECT_TRUE(gone(kTimeline, kButton, QStringLiteral("关闭"))) << app_->log();

  // The island's own menu opens it as well.
  ASSERT_TRUE(chooseFirstIslandMenuItem(QPoint(640, 18), [&] {
    return find(kTimeline, kButton, QStringLiteral("关闭")).has_value();
  })) << app_->log();
  ASSERT_TRUE(click(kTimeline, kButton, QStringLiteral("关闭"))) << app_->log();
  EXPECT_TRUE(gone(kTimeline, kButton, QStringLiteral("关闭"))) << app_->log();

  // A second click on the icon closes the panel again.
  ASSERT_TRUE(openPanel());
  ASSERT_TRUE(clickIcon());
  EXPECT_TRUE(gone(kPanel, kButton, QStringLiteral("展开灵动岛面板")));

  // The header's settings button opens the settings window.
  ASSERT_TRUE(openPanel());
  ASSERT_TRUE(clickRow(QStringLiteral("打开设置"))) << app_->log();
  EXPECT_TRUE(shows(kSettings, QStringLiteral("list item"), QStringLiteral("AI 工具"))) << app_->log();

  // Quit ends the application, and whatever it started goes with it.
  ASSERT_TRUE(openPanel());
  const std::set<pid_t> children = childrenOf(app_->pid());
  ASSERT_TRUE(clickRow(QStringLiteral("退出Velmoran")));
  EXPECT_EQ(app_->waitExit(std::chrono::duration_cast<std::chrono::milliseconds>(app_process::kHangGuard)), 0)
      << app_->log();
  for (const pid_t child : children) {
    EXPECT_TRUE(waitUntil([&] { return !running(child); })) << "child " << child << " outlived the application";
  }
}

// The panel goes away as a tray popup does: on Escape, on a click anywhere
// outside it, and when another window takes the keyboard. A click on the
// icon while it shows closes it for good: the next click opens it again.
TEST_F(TrayHostTest, ThePanelClosesOnEscapeAClickOutsideOrLosingTheKeyboard) {
  app_ = startApplication();
  const QString row = QStringLiteral("展开灵动岛面板");

  ASSERT_TRUE(openPanel()) << app_->log();
  desktop_session::outputOf({"xdotool", "key", "Escape"}, environment_);
  EXPECT_TRUE(gone(kPanel, kButton, row)) << "Escape";

  ASSERT_TRUE(openPanel()) << app_->log();
  clickAt(QPoint(200, 600));
  EXPECT_TRUE(gone(kPanel, kButton, row)) << "a click on the bare desktop";

  ASSERT_TRUE(openPanel()) << app_->log();
  const std::string island = desktop_session::outputOf(
      {"xdotool", "search", "--onlyvisible", "--name", "^Velmoran-island-compact$"}, environment_);
  ASSERT_FALSE(island.empty());
  desktop_session::outputOf({"xdotool", "windowfocus", island.substr(0, island.find('\n'))}, environment_);
  EXPECT_TRUE(gone(kPanel, kButton, row)) << "the keyboard went to the island";

  ASSERT_TRUE(openPanel()) << app_->log();
  ASSERT_TRUE(clickIcon());
  EXPECT_TRUE(gone(kPanel, kButton, row)) << "a click on the icon";
  EXPECT_TRUE(openPanel()) << "the icon's closing click left the panel open";
}

// Under a window manager the panel goes the same way: fluxbox and icewm
// keep a tray of their own, which the icon docks in instead of trayer's.
class TrayHostOnManagersTest : public TrayHostTest, public ::testing::WithParamInterface<const char*> {
 protected:
  bool windowManager() const override { return true; }
  std::string windowManagerName() const override { return GetParam(); }
};

TEST_P(TrayHostOnManagersTest, ThePanelClosesOnAClickOutsideOrOnTheIcon) {
  app_ = startApplication();
  const QString row = QStringLiteral("展开灵动岛面板");
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(openPanel()) << round << app_->log();
    clickAt(QPoint(200, 600));
    EXPECT_TRUE(gone(kPanel, kButton, row)) << round << ": a click on the bare desktop";
    ASSERT_TRUE(openPanel()) << round << app_->log();
    ASSERT_TRUE(clickIcon());
    EXPECT_TRUE(gone(kPanel, kButton, row)) << round << ": a click on the icon";
  }
}

INSTANTIATE_TEST_SUITE_P(Managers, TrayHostOnManagersTest,
                         ::testing::Values("openbox", "i3", "kwin_x11", "xfwm4", "metacity"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

}  // namespace
}  // namespace velmoran
