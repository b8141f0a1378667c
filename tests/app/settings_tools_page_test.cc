// The AI tools page of the running application on a private X display,
// used as a user uses it: the island's settings button, the page in the
// sidebar, the buttons and the switch, each clicked where the accessibility
// tree says it shows. What the clicks do is read where it lands: the files
// Codex reads, the hooks the real Codex CLI lists, the status a fake Codex
// desktop application makes the bridge report.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

  // The text of the page's "最近状态：" line; empty while it does not show.
  QString recentLine() {
    for (const QString& name : accessibility_->names(kApplication, kSettings, kLabel)) {
      if (name.startsWith(QStringLiteral("最近状态："))) return name;
    }
    return {};
  }

  // Scrolls the form with its scroll bar so the element's bottom edge lies
  // `above` px over the window's bottom edge, where the form's range allows;
  // its box then.
  std::optional<QRect> scrollToBottomEdge(const QString& role, const QString& name, int above) {
    const auto list = find(kSettings, QStringLiteral("list"), QStringLiteral("设置页面"));
    const auto box = find(kSettings, role, name);
    const auto at = accessibility_->value(kApplication, kSettings, kScrollBar, {});
    if (!list || !box || !at) return std::nullopt;
    accessibility_->setValue(kApplication, kSettings, kScrollBar, {},
                             std::max(0.0, *at + box->bottom() - (list->bottom() - above)));
    return stillBox(role, name);
  }

  // The element's box once it has stayed the same for a few frames.
  std::optional<QRect> stillBox(const QString& role, const QString& name) {
    constexpr auto kSettled = std::chrono::milliseconds(300);
    std::optional<QRect> box;
    auto since = std::chrono::steady_clock::now();
    if (!waitUntil([&] {
          const std::optional<QRect> now = find(kSettings, role, name);
          if (now != box) {
            box = now;
            since = std::chrono::steady_clock::now();
          }
          return box && std::chrono::steady_clock::now() - since >= kSettled;
        })) {
      return std::nullopt;
    }
    return box;
  }
};

// Each connect and disconnect button clicked near the window's bottom
// edge, with the next control below it out of view: once the tool's
// connector has answered (its notice shows in "最近状态："), the clicked
// button is where it was on the screen and the keyboard is still on the
// row, whatever the notice and the tool's lines above made of their height.
TEST_F(SettingsToolsPageTest, TheClickedButtonStaysUnderThePointerUntilItsToolAnswers) {
  startPastTheGuide();
  if (HasFatalFailure()) return;
  openToolsPage();
  if (HasFatalFailure()) return;
  struct Click {
    const char* button;
    const char* other;  // the row's other button
  };
  const Click clicks[] = {
      {"连接 Codex", "断开 Codex"},
      {"断开 Codex", "连接 Codex"},
      {"连接 WorkBuddy Hook", "断开 WorkBuddy Hook"},
      {"断开 WorkBuddy Hook", "连接 WorkBuddy Hook"},
      {"连接 Antigravity 插件", "断开 Antigravity 插件"},
      {"断开 Antigravity 插件", "连接 Antigravity 插件"},
      {"连接 DeepSeek Harness", "断开 DeepSeek Harness"},
  };
  for (const Click& click : clicks) {
    const QString button = QString::fromUtf8(click.button);
    const QString other = QString::fromUtf8(click.other);
    SCOPED_TRACE(click.button);
    ASSERT_TRUE(waitUntil([&] { return accessibility_->enabled(kApplication, kSettings, kButton, button) == true; }))
        << app_->log();
    const std::optional<QRect> before = scrollToBottomEdge(kButton, button, 12);
    ASSERT_TRUE(before) << app_->log();
    const QString notice = recentLine();
    clickAt(before->center());
    // Answered: the notice changed and the row takes presses again.
    ASSERT_TRUE(waitUntil([&] {
      return recentLine() != notice && (accessibility_->enabled(kApplication, kSettings, kButton, button) == true ||
                                        accessibility_->enabled(kApplication, kSettings, kButton, other) == true);
    })) << app_->log();
    const std::optional<QRect> after = stillBox(kButton, button);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *before) << "now: " << recentLine().toStdString();
    const bool kept = accessibility_->focused(kApplication, kSettings, kButton, button) == true ||
                      accessibility_->focused(kApplication, kSettings, kButton, other) == true;
    EXPECT_TRUE(kept) << "the keyboard left the row";
  }

  app_->signal(SIGTERM);
  EXPECT_EQ(app_->waitExit(5000ms), 0);
}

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
