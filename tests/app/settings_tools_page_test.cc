// The AI tools page of the running application on a private X display,
// used as a user uses it: the island's settings button, the page in the
// sidebar, the buttons and the switch, each clicked where the accessibility
// tree says it shows. What the clicks do is read where it lands: the files
// Codex reads, the hooks the real Codex CLI lists, the status a fake Codex
// desktop application makes the bridge report.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <QtCore/QRect>
#include <QtCore/QString>

#include "app/settings_app_fixture.h"
#include "desktop_bridge/fake_codex_desktop.h"
#include "support/codex_app_server.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using app_process::waitUntil;
using namespace settings_app_fixture;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

bool holdsOurMarker(const std::string& path) {
  return child_process::readFile(path).find("VELMORAN_HOOK_MARKER=velmoran") != std::string::npos;
}

class SettingsToolsPageTest : public SettingsAppTest {
 protected:
  // From the pill: the pointer rests on it, the panel opens, its settings
  // button opens the window, and the sidebar's "AI 工具" shows the page.
  void openToolsPage() {
    ASSERT_TRUE(openSettings()) << app_->log();
    ASSERT_TRUE(click(kSettings, QStringLiteral("list item"), QStringLiteral("AI 工具"))) << app_->log();
    ASSERT_TRUE(shows(kSettings, kButton, QStringLiteral("连接 Codex"))) << app_->log();
  }

  // Scrolls the form with the wheel until the element lies above the
  // window's bottom edge (where the sidebar's list ends), then clicks it.
  bool clickScrolledTo(const QString& role, const QString& name) {
    const auto list = find(kSettings, QStringLiteral("list"), QStringLiteral("设置页面"));
    const auto close = find(kSettings, kButton, QStringLiteral("关闭设置"));
    if (!list || !close) return false;
    const QPoint overForm(close->left() - 200, close->bottom() + 200);
    std::optional<QRect> box;
    const bool inView = waitUntil([&] {
      box = find(kSettings, role, name);
      if (box && box->bottom() < list->bottom() && box->top() > close->bottom()) return true;
      desktop_session::outputOf({"xdotool", "mousemove", std::to_string(overForm.x()), std::to_string(overForm.y()),
                                 "click", "5"},
                                environment_);
      return false;
    });
    if (!inView) return false;
    clickAt(box->center());
    return true;
  }
};

// "连接 Codex" writes our helper and our hooks into ~/.codex/hooks.json,
// which the real Codex CLI then lists, all ten; "断开 Codex" takes both away
// and Codex lists none of ours.
TEST_F(SettingsToolsPageTest, ConnectCodexWritesHooksThatCodexListsAndDisconnectRemovesThem) {
  const std::string codex = VELMORAN_CODEX_CLI;
  if (::access(codex.c_str(), X_OK) != 0) GTEST_SKIP() << "no Codex CLI at " << codex;
  const std::string hooks = home_.path() + "/.codex/hooks.json";
  const std::string helper = paths_.binDirectory() + "/velmoran-hook";
  startPastTheGuide();
  if (HasFatalFailure()) return;
  openToolsPage();
  EXPECT_FALSE(modeOf(hooks)) << "nothing is written before the click";

  ASSERT_TRUE(click(kSettings, kButton, QStringLiteral("连接 Codex")));
  ASSERT_TRUE(shows(kSettings, kLabel, QStringLiteral("已配置，待信任/事件"))) << app_->log();
  EXPECT_TRUE(shows(kSettings, kLabel, QStringLiteral("等待审阅并信任 Hook，再发送新消息")));
  EXPECT_TRUE(holdsOurMarker(hooks));
  EXPECT_TRUE(holdsOurMarker(helper));
  EXPECT_EQ(modeOf(helper) & 07777, 0700u);
  EXPECT_EQ(modeOf(hooks) & 07777, 0600u);

  const auto listed = codex_app_server::listHooks(codex, home_.path());
  ASSERT_EQ(listed.error, "");
  EXPECT_EQ(listed.ours.size(), 10u);
  EXPECT_EQ(listed.ours.count("permissionRequest") ? listed.ours.at("permissionRequest") : 0, 120);
  EXPECT_TRUE(listed.others.empty());

  ASSERT_TRUE(click(kSettings, kButton, QStringLiteral("断开 Codex")));
  ASSERT_TRUE(waitUntil([&] { return !holdsOurMarker(hooks) && modeOf(helper) == 0; })) << app_->log();
  const auto after = codex_app_server::listHooks(codex, home_.path());
  ASSERT_EQ(after.error, "");
  EXPECT_TRUE(after.ours.empty());

  app_->signal(SIGTERM);
  EXPECT_EQ(app_->waitExit(5000ms), 0);
}

// The bridge switch on: its status row says connected while the desktop
// application listens, that the socket is gone once it quits, connected
// again when it returns; off: disconnected, and the connection is closed.
TEST_F(SettingsToolsPageTest, TheBridgeStatusRowFollowsTheDesktopApplication) {
  using desktop_bridge::fake_codex_desktop::FakeCodexDesktop;
  const std::string socket = home_.path() + "/.codex/ipc/ipc.sock";
  auto peer = std::make_unique<FakeCodexDesktop>(socket);
  startPastTheGuide();
  if (HasFatalFailure()) return;
  openToolsPage();
  EXPECT_EQ(peer->connectionCount(), 0u) << "the bridge is off by default";

  const QString toggle = QStringLiteral("连接 Codex Desktop IPC");
  ASSERT_TRUE(clickScrolledTo(QStringLiteral("check box"), toggle)) << app_->log();
  ASSERT_TRUE(shows(kSettings, kLabel, QStringLiteral("已连接 Codex Desktop IPC"))) << app_->log();
  EXPECT_EQ(peer->framesOf("initialize").size(), 1u);

  peer.reset();
  EXPECT_TRUE(shows(kSettings, kLabel, QStringLiteral("Codex Desktop IPC socket 不存在"))) << app_->log();
  peer = std::make_unique<FakeCodexDesktop>(socket);
  EXPECT_TRUE(shows(kSettings, kLabel, QStringLiteral("已连接 Codex Desktop IPC"))) << app_->log();

  ASSERT_TRUE(clickScrolledTo(QStringLiteral("check box"), toggle));
  EXPECT_TRUE(shows(kSettings, kLabel, QStringLiteral("已断开"))) << app_->log();
  EXPECT_TRUE(waitUntil([&] { return peer->closedCount() == 1; }));

  app_->signal(SIGTERM);
  EXPECT_EQ(app_->waitExit(5000ms), 0);
}

}  // namespace
}  // namespace velmoran
