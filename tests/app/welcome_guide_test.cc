// The first-run guide of the running application on a private X display:
// a fresh home shows it, its connect button writes what the real Codex CLI
// then lists, and once closed it stays away at the next start.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include <QtCore/QString>

#include "app/settings_app_fixture.h"
#include "support/codex_app_server.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using app_process::waitUntil;
using namespace settings_app_fixture;


class WelcomeGuideTest : public settings_app_fixture::SettingsAppTest {
 protected:
  void quit() {
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->waitExit(5000ms), 0);
  }
  // The guide's texts as the user reads them, one per line.
  std::string guideLabels() {
    std::string text;
    for (const QString& label : accessibility_->names(kApplication, kGuide, kLabel)) text += "\n  " + label.toStdString();
    return text;
  }
};

TEST_F(WelcomeGuideTest, AFreshHomeShowsTheGuideWhoseCodexButtonWritesTheHooksAndItStaysAwayOnceClosed) {
  const std::string codex = VELMORAN_CODEX_CLI;
  if (::access(codex.c_str(), X_OK) != 0) GTEST_SKIP() << "no Codex CLI at " << codex;
  const std::string hooks = home_.path() + "/.codex/hooks.json";
  app_ = startApplication();
  ASSERT_TRUE(shows(kGuide, kLabel, QStringLiteral("尚未连接"))) << app_->log();
  EXPECT_TRUE(find(kGuide, kLabel, QStringLiteral("可一键启用增强监听")));
  EXPECT_TRUE(find(kGuide, kLabel, QStringLiteral("本地优先与更多连接器")));
  EXPECT_NE(::access(hooks.c_str(), F_OK), 0) << "nothing is written before the click";

  ASSERT_TRUE(click(kGuide, kButton, QStringLiteral("连接 Codex"))) << app_->log();
  // Where the connect fails, the guide says why.
  ASSERT_TRUE(shows(kGuide, kLabel, QStringLiteral("已配置，待信任/事件")))
      << "the guide shows: " << guideLabels() << "\n" << app_->log();
  EXPECT_TRUE(find(kGuide, kButton, QStringLiteral("Codex Hook 已配置")));
  const auto listed = codex_app_server::listHooks(codex, home_.path());
  ASSERT_EQ(listed.error, "");
  EXPECT_EQ(listed.ours.size(), 10u);

  ASSERT_TRUE(click(kGuide, kButton, QStringLiteral("进入Velmoran"))) << app_->log();
  ASSERT_TRUE(waitUntil([&] { return !find(kGuide, kButton, QStringLiteral("进入Velmoran")); })) << app_->log();
  quit();
  EXPECT_NE(child_process::readFile(paths_.userDefaultsPath()).find("velmoran.welcome.completed.v1"),
            std::string::npos);

  // The second start: the guide's turn comes before the first click the
  // application handles, so by the time the settings window answers one,
  // a guide would show.
  app_ = startApplication();
  desktop_session::outputOf({"xdotool", "mousemove", "960", "18"}, environment_);
  ASSERT_TRUE(click(QStringLiteral("Velmoran-island-expanded"), kButton, QStringLiteral("打开设置"))) << app_->log();
  ASSERT_TRUE(shows(QStringLiteral("Velmoran设置"), QStringLiteral("list item"), QStringLiteral("AI 工具")))
      << app_->log();
  EXPECT_FALSE(find(kGuide, kButton, QStringLiteral("进入Velmoran")));
  quit();
}

// Escape closes the guide as its window's close button does: a user
// clicks into it and presses the key; the guide goes and counts as done.
TEST_F(WelcomeGuideTest, EscapeClosesTheGuideAsItsCloseButtonDoes) {
  app_ = startApplication();
  ASSERT_TRUE(click(kGuide, kLabel, QStringLiteral("Velmoran"))) << app_->log();
  desktop_session::outputOf({"xdotool", "key", "Escape"}, environment_);
  EXPECT_TRUE(gone(kGuide, kButton, QStringLiteral("进入Velmoran"))) << app_->log();
  quit();
  EXPECT_NE(child_process::readFile(paths_.userDefaultsPath()).find("velmoran.welcome.completed.v1"),
            std::string::npos);
}

}  // namespace
}  // namespace velmoran
