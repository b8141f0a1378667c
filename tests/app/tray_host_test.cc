// The tray item of the running application under a real XEmbed tray
// (trayer) on a private X display: the icon docks, a click on it opens the
// panel, and its rows are clicked where the accessibility tree says they
// show. What a row does is read where it lands: the island, the settings
// window, the application's end.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <QtCore/QRect>
#include <QtCore/QString>

#include "app/app_process.h"
#include "app/at_spi_client.h"
#include "support/child_process.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using app_process::AppProcess;
using app_process::waitUntil;

const QString kApplication = QStringLiteral("Velmoran");
const QString kPanel = QStringLiteral("Velmoran-status-panel");
const QString kIsland = QStringLiteral("Velmoran-island-expanded");
const QString kSettings = QStringLiteral("Velmoran设置");
const QString kButton = QStringLiteral("push button");

// The processes whose parent is `pid`, from /proc.
std::set<pid_t> childrenOf(pid_t pid) {
  std::set<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream stat(child_process::readFile("/proc/" + name + "/stat"));
    std::string skip;
    pid_t parent = 0;
    // pid (comm) state ppid: comm may hold spaces, so read past its ')'.
    const std::string text = stat.str();
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    rest >> skip >> parent;
    if (parent == pid) found.insert(static_cast<pid_t>(std::stoi(name)));
  }
  ::closedir(proc);
  return found;
}

// Whether `pid` still runs: a zombie nobody reaped yet has ended.
bool running(pid_t pid) {
  const std::string stat = child_process::readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The box of a line of `xwininfo -tree` naming a window of class
// ("velmoran" ...), as in
//   0x1200007 "Velmoran": ("velmoran" "Velmoran")  22x22+0+0  +1250+3
std::optional<QRect> boxOfOurWindow(const std::string& line) {
  const auto ours = line.find("(\"velmoran\" ");
  if (ours == std::string::npos) return std::nullopt;
  const auto after = line.find(')', ours);
  if (after == std::string::npos) return std::nullopt;
  int width = 0, height = 0, x = 0, y = 0, absX = 0, absY = 0;
  if (std::sscanf(line.c_str() + after + 1, " %dx%d%d%d %d%d", &width, &height, &x, &y, &absX, &absY) != 6) {
    return std::nullopt;
  }
  return QRect(absX, absY, width, height);
}

class TrayHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(child_process::helperBinary().empty()) << "VELMORAN_BINARY is not set";
    // No window manager: the tray docks itself at the top right and every
    // window goes where it asks.
    desktop_ = std::make_unique<desktop_session::PrivateDesktop>(desktop_session::PrivateDesktop::Options{
        .bus = true, .display = true, .notificationDaemon = false, .screen = "1280x800x24"});
    ASSERT_TRUE(desktop_->ok()) << desktop_->error;
    environment_ = desktop_->environment();
    accessibility_ = std::make_unique<app_test_support::AtSpiClient>(desktop_->busAddress);
    ASSERT_EQ(accessibility_->error, "");
    tray_ = std::make_unique<desktop_session::Child>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                 "--height", "28", "--SetDockType", "true", "--SetPartialStrut", "true"},
        environment_);
    // The application asks for the tray once, at its start: the tray first.
    ASSERT_TRUE(waitUntil([&] { return trayWindow().has_value(); })) << "trayer never showed";
  }

  // trayer's own window, once it shows.
  std::optional<std::string> trayWindow() {
    std::istringstream ids(desktop_session::outputOf({"xdotool", "search", "--onlyvisible", "--class", "trayer"},
                                                     environment_));
    std::string id;
    if (ids >> id) return id;
    return std::nullopt;
  }

  // Our icon docked in the tray: its box on the screen, from the window tree
  // under the tray (the docked icon keeps the application's class).
  std::optional<QRect> dockedIcon() {
    const auto tray = trayWindow();
    if (!tray) return std::nullopt;
    std::istringstream tree(desktop_session::outputOf({"xwininfo", "-tree", "-id", *tray}, environment_));
    std::string line;
    while (std::getline(tree, line)) {
      const auto box = boxOfOurWindow(line);
      if (box && box->width() > 1 && box->height() > 1) return box;
    }
    return std::nullopt;
  }

  std::unique_ptr<AppProcess> startApplication() {
    return std::make_unique<AppProcess>(home_.path(), std::map<std::string, std::string>{
                                                          {"DISPLAY", desktop_->display},
                                                          {"DBUS_SESSION_BUS_ADDRESS", desktop_->busAddress},
                                                          {"QT_QPA_PLATFORM", "xcb"}});
  }

  std::optional<QRect> find(const QString& window, const QString& role, const QString& name) {
    return accessibility_->find(kApplication, window, role, name);
  }

  bool shows(const QString& window, const QString& role, const QString& name) {
    return waitUntil([&] { return find(window, role, name).has_value(); });
  }

  bool gone(const QString& window, const QString& role, const QString& name) {
    return waitUntil([&] { return !find(window, role, name).has_value(); });
  }

  void clickAt(QPoint point) {
    desktop_session::outputOf(
        {"xdotool", "mousemove", std::to_string(point.x()), std::to_string(point.y()), "click", "1"}, environment_);
  }

  // Clicks the docked icon: each time on the other side of its centre, so
  // two clicks in a row are two clicks and not a double click.
  bool clickIcon() {
    std::optional<QRect> icon;
    if (!waitUntil([&] { return (icon = dockedIcon()).has_value(); })) return false;
    iconSide_ = -iconSide_;
    clickAt(icon->center() + QPoint(iconSide_, 0));
    return true;
  }

  // Clicks the icon and waits for the panel's first row.
  bool openPanel() { return clickIcon() && shows(kPanel, kButton, QStringLiteral("展开灵动岛面板")); }

  // Clicks a row of the open panel, which then hides.
  bool clickRow(const QString& title) {
    const auto row = find(kPanel, kButton, title);
    if (!row) return false;
    clickAt(row->center());
    return gone(kPanel, kButton, title);
  }

  testing::TempHome home_;
  std::unique_ptr<desktop_session::PrivateDesktop> desktop_;
  std::map<std::string, std::string> environment_;
  std::unique_ptr<app_test_support::AtSpiClient> accessibility_;
  std::unique_ptr<desktop_session::Child> tray_;
  std::unique_ptr<AppProcess> app_;
  int iconSide_ = 5;
};

TEST_F(TrayHostTest, TheIconOpensThePanelWhoseRowsReachTheIslandTheSettingsAndQuit) {
  app_ = startApplication();
  ASSERT_TRUE(openPanel()) << app_->log();
  // Under the icon at the top right, all of it on the screen.
  const auto icon = dockedIcon();
  const auto quit = find(kPanel, kButton, QStringLiteral("退出Velmoran"));
  const auto first = find(kPanel, kButton, QStringLiteral("展开灵动岛面板"));
  ASSERT_TRUE(icon && quit && first);
  EXPECT_GT(first->top(), icon->bottom());
  EXPECT_LE(quit->bottom(), 800);
  EXPECT_TRUE(find(kPanel, QStringLiteral("label"), QStringLiteral("本机监听已就绪 · 等待事件")) ||
              find(kPanel, QStringLiteral("label"), QStringLiteral("暂无进行中的会话")))
      << app_->log();

  // The timeline: the panel hides, the island expands.
  ASSERT_TRUE(clickRow(QStringLiteral("查看工作记录"))) << app_->log();
  EXPECT_TRUE(shows(kIsland, kButton, QStringLiteral("打开设置"))) << app_->log();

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

}  // namespace
}  // namespace velmoran
