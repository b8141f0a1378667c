#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtCore/QString>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "app/at_spi_client.h"
#include "app/x_window_stack.h"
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
inline const QString kPanel = QStringLiteral("Velmoran-status-panel");
inline const QString kTimeline = QStringLiteral("AI 工作记录");
inline const QString kGuide = QStringLiteral("欢迎使用Velmoran");
inline const QString kScrollBar = QStringLiteral("scroll bar");

// A process as /proc/<pid>/stat shows it.
struct ProcessStat {
  pid_t pid = 0;
  char state = '?';  // 'Z': ended, not yet reaped
  pid_t parent = 0;
  pid_t group = 0;
};

// The process `pid`; none once it is gone.
inline std::optional<ProcessStat> statOf(pid_t pid) {
  // pid (comm) state ppid pgrp: comm may hold spaces, so read past its ')'.
  const std::string text = child_process::readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  ProcessStat process{.pid = pid};
  if (!(rest >> process.state >> process.parent >> process.group)) return std::nullopt;
  return process;
}

// Every process on the machine, from /proc.
inline std::vector<ProcessStat> processes() {
  std::vector<ProcessStat> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (const auto process = statOf(static_cast<pid_t>(std::stoi(name)))) found.push_back(*process);
  }
  ::closedir(proc);
  return found;
}

// The processes whose parent is `pid`.
inline std::set<pid_t> childrenOf(pid_t pid) {
  std::set<pid_t> found;
  for (const ProcessStat& process : processes()) {
    if (process.parent == pid) found.insert(process.pid);
  }
  return found;
}

// Whether `pid` still runs: a zombie nobody reaped yet has ended.
inline bool running(pid_t pid) {
  const auto process = statOf(pid);
  return process && process->state != 'Z';
}

// The box of a line of `xwininfo -tree` naming a window of class
// ("velmoran" ...), as in
//   0x1200007 "Velmoran": ("velmoran" "Velmoran")  22x22+0+0  +1250+3
inline std::optional<QRect> boxOfOurWindow(const std::string& line) {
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

// A real XEmbed tray (trayer) docked at the top right of a private display.
// The application asks for the tray once, at its start: start it first and
// wait for window().
class TrayHost {
 public:
  explicit TrayHost(const std::map<std::string, std::string>& environment)
      : environment_(environment),
        trayer_({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
                 "--SetDockType", "true", "--SetPartialStrut", "true"},
                environment) {}

  // trayer's own window, once it shows.
  std::optional<std::string> window() const {
    std::istringstream ids(desktop_session::outputOf({"xdotool", "search", "--onlyvisible", "--class", "trayer"},
                                                     environment_));
    std::string id;
    if (ids >> id) return id;
    return std::nullopt;
  }

  // Our icon docked in a tray: its box on the screen, from the window tree
  // (the docked icon keeps the application's class). In trayer's, or in the
  // window manager's own where it keeps one (fluxbox, icewm), which then
  // takes the icon instead: a window of ours no larger than an icon, below
  // the top level.
  std::optional<QRect> dockedIcon() const {
    std::istringstream tree(desktop_session::outputOf({"xwininfo", "-root", "-tree"}, environment_));
    std::string line;
    while (std::getline(tree, line)) {
      // The root's children are indented by five spaces, each level below by three more.
      const bool topLevel = line.find_first_not_of(' ') <= 5;
      const auto box = boxOfOurWindow(line);
      if (box && !topLevel && box->width() > 1 && box->height() > 1 && box->width() <= 64 && box->height() <= 64) {
        return box;
      }
    }
    return std::nullopt;
  }

 private:
  std::map<std::string, std::string> environment_;
  desktop_session::Child trayer_;
};

class SettingsAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(child_process::helperBinary().empty()) << "VELMORAN_BINARY is not set";
    // Unless a test asks for one, no window manager: the settings window
    // goes where it asks, over the first-run guide, and the pointer reaches
    // what it is moved to.
    desktop_ = std::make_unique<desktop_session::PrivateDesktop>(desktop_session::PrivateDesktop::Options{
        .bus = true, .display = true, .notificationDaemon = false, .screen = screen(), .screens = screens(),
        .windowManager = windowManager(), .windowManagerName = windowManagerName()});
    ASSERT_TRUE(desktop_->ok()) << desktop_->error;
    environment_ = desktop_->environment();
    accessibility_ = std::make_unique<app_test_support::AtSpiClient>(desktop_->busAddress);
    ASSERT_EQ(accessibility_->error, "");
  }

  // Whether a window manager manages the display, and which.
  virtual bool windowManager() const { return false; }
  virtual std::string windowManagerName() const { return "openbox"; }
  // Xvfb's screen: width x height x depth; and how many it has.
  virtual std::string screen() const { return "1920x1080x24"; }
  virtual int screens() const { return 1; }

  // Starts a real tray host; the application asks for the tray once, at its
  // start, so before startApplication(). False when it never shows.
  bool startTray() {
    tray_ = std::make_unique<TrayHost>(environment_);
    return app_process::waitUntil([&] { return tray_->window().has_value(); });
  }

  // The application in the test's home on the private display, with
  // `extra` added to its environment, given applicationArguments_.
  std::unique_ptr<app_process::AppProcess> startApplication(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> environment{{"DISPLAY", desktop_->display},
                                                   {"DBUS_SESSION_BUS_ADDRESS", desktop_->busAddress},
                                                   {"QT_QPA_PLATFORM", "xcb"}};
    for (const auto& [name, value] : extra) environment[name] = value;
    return std::make_unique<app_process::AppProcess>(home_.path(), environment, applicationArguments_);
  }

  // The application, once its first-run guide is put off (pressed wherever
  // its page is scrolled), so the test's own steps start from the pill
  // alone.
  void startPastTheGuide(const std::map<std::string, std::string>& extra = {}) {
    app_ = startApplication(extra);
    ASSERT_TRUE(app_process::waitUntil(
        [&] { return accessibility_->press(kApplication, kGuide, kButton, QStringLiteral("稍后设置")); }))
        << app_->log();
    ASSERT_TRUE(gone(kGuide, kButton, QStringLiteral("稍后设置"))) << app_->log();
  }

  std::optional<QRect> find(const QString& window, const QString& role, const QString& name) {
    return accessibility_->find(kApplication, window, role, name);
  }

  bool shows(const QString& window, const QString& role, const QString& name) {
    return app_process::waitUntil([&] { return find(window, role, name).has_value(); });
  }

  // xdotool's command moving the pointer to `point` on the screen the
  // display's name gives (":N.1" the second): xdotool moves it on the
  // first unless told.
  std::vector<std::string> mouseMove(QPoint point) const {
    const auto dot = desktop_->display.find('.', desktop_->display.rfind(':'));
    const std::string screen = dot == std::string::npos ? "0" : desktop_->display.substr(dot + 1);
    return {"xdotool", "mousemove", "--screen", screen, std::to_string(point.x()), std::to_string(point.y())};
  }

  void clickAt(QPoint point) {
    std::vector<std::string> command = mouseMove(point);
    command.insert(command.end(), {"click", "1"});
    desktop_session::outputOf(command, environment_);
  }

  // Clicks the element once a user could: where it stays put (a card that
  // grows as a request arrives moves its buttons, a window manager tiles a
  // window anew), in a window that shows it with nothing over it there (the
  // island the window was opened from may still lie over it). The
  // accessibility tree gives its place in the window's final layout, which
  // a window still fading in or growing (the island as it expands) may not
  // cover yet. Its boxes are in Qt's units: `scale` is the application's
  // QT_SCALE_FACTOR. False when the element never shows so.
  bool click(const QString& window, const QString& role, const QString& name, int scale = 1) {
    // Still for a few frames of the island's animations.
    constexpr auto kSettled = std::chrono::milliseconds(300);
    std::optional<QRect> box;
    auto since = std::chrono::steady_clock::now();
    if (!app_process::waitUntil([&] {
          std::optional<QRect> now = find(window, role, name);
          if (now) now = QRect(now->topLeft() * scale, now->size() * scale);
          if (now != box) {
            box = now;
            since = std::chrono::steady_clock::now();
          }
          return box && std::chrono::steady_clock::now() - since >= kSettled && showsWhole(window, box->center());
        })) {
      return false;
    }
    clickAt(box->center());
    return true;
  }

  // Whether the window titled `window` shows, fully opaque, at `point`: the
  // topmost window there, so that a click at `point` reaches it.
  bool showsWhole(const QString& window, QPoint point) const {
    const auto client = x_window_stack::clientTitled(desktop_->display, window);
    if (!client || !client->viewable || client->opacity != 0xFFFFFFFF) return false;
    const auto shown = x_window_stack::shownWindows(desktop_->display);
    const auto top = std::find_if(shown.rbegin(), shown.rend(),
                                  [&](const x_window_stack::Shown& w) { return w.frame.contains(point); });
    return top != shown.rend() && top->title == window && top->client.contains(point);
  }

  bool gone(const QString& window, const QString& role, const QString& name) {
    return app_process::waitUntil([&] { return !find(window, role, name).has_value(); });
  }

  // Clicks the icon docked in the tray: each time on the other side of its
  // centre, so two clicks in a row are two clicks and not a double click.
  bool clickIcon() {
    // Where it stays put: a window manager may still move the tray it docked in.
    constexpr auto kSettled = std::chrono::milliseconds(300);
    std::optional<QRect> icon;
    auto since = std::chrono::steady_clock::now();
    if (!app_process::waitUntil([&] {
          const std::optional<QRect> now = tray_->dockedIcon();
          if (now != icon) {
            icon = now;
            since = std::chrono::steady_clock::now();
          }
          return icon && std::chrono::steady_clock::now() - since >= kSettled;
        })) {
      return false;
    }
    iconSide_ = -iconSide_;
    clickAt(icon->center() + QPoint(iconSide_, 0));
    return true;
  }

  // Clicks the icon and waits for the panel's first row, drawn where the
  // user sees it: the screen there no longer shows what lay beneath.
  bool openPanel() {
    const QImage beneath = x_window_stack::captureWindow(desktop_->display, "");
    if (beneath.isNull() || !clickIcon()) return false;
    return panelDrawnOver(beneath);
  }

  // Waits until the panel's first row shows, drawn over `beneath`, the
  // screen as it was before the panel opened.
  bool panelDrawnOver(const QImage& beneath) {
    return app_process::waitUntil([&] {
      if (!find(kPanel, kButton, QStringLiteral("展开灵动岛面板"))) return false;
      const auto shown = x_window_stack::shownWindows(desktop_->display);
      const auto panel = std::find_if(shown.begin(), shown.end(),
                                      [](const x_window_stack::Shown& w) { return w.title == kPanel; });
      if (panel == shown.end()) return false;
      const QRect area = panel->client.intersected(beneath.rect());
      return !area.isEmpty() && x_window_stack::captureWindow(desktop_->display, "", area) != beneath.copy(area);
    });
  }

  // Clicks a row of the open panel, which then hides.
  bool clickRow(const QString& title) {
    const auto row = find(kPanel, kButton, title);
    if (!row) return false;
    clickAt(row->center());
    return gone(kPanel, kButton, title);
  }

  // The middle of the pill, at the top centre of the screen.
  QPoint pill() const { return {std::stoi(screen()) / 2, 18}; }

  // Rests the pointer on the pill.
  void restOnThePill() {
    desktop_session::outputOf(mouseMove(pill()), environment_);
  }

  // From the pill: the pointer rests on it, the panel opens, and its
  // settings button opens the window.
  bool openSettings() {
    restOnThePill();
    return click(kIsland, kButton, QStringLiteral("打开设置")) &&
           shows(kSettings, QStringLiteral("list"), QStringLiteral("设置页面"));
  }

  // Chooses the first item of the expanded island's menu ("工作记录" on an
  // island with no card), opened on its settings button once the pointer
  // rests on the pill at `pill`; true once `chosen()` holds. The
  // accessibility tree leaves popup menus out, so the item is chosen by
  // keys, once the menu shows.
  bool chooseFirstIslandMenuItem(QPoint pill, const std::function<bool()>& chosen) {
    desktop_session::outputOf(mouseMove(pill), environment_);
    std::optional<QRect> settings;
    if (!app_process::waitUntil([&] { return (settings = find(kIsland, kButton, QStringLiteral("打开设置"))).has_value(); })) {
      return false;
    }
    std::vector<std::string> rightClick = mouseMove(settings->center());
    rightClick.insert(rightClick.end(), {"click", "3"});
    desktop_session::outputOf(rightClick, environment_);
    if (!app_process::waitUntil([&] { return x_window_stack::shownMenu(desktop_->display).has_value(); })) {
      return false;
    }
    desktop_session::outputOf({"xdotool", "key", "--delay", "100", "Down", "Return"}, environment_);
    return app_process::waitUntil(chosen);
  }

  // Scrolls the settings form with its scroll bar until the element lies
  // between the window's title row and its bottom edge (where the sidebar
  // ends).
  bool bringIntoView(const QString& role, const QString& name) {
    const auto list = find(kSettings, QStringLiteral("list"), QStringLiteral("设置页面"));
    const auto close = find(kSettings, kButton, QStringLiteral("关闭设置"));
    const auto box = find(kSettings, role, name);
    if (!list || !close || !box) return false;
    int by = 0;
    if (box->bottom() > list->bottom()) by = box->bottom() - list->bottom() + 16;
    if (box->top() < close->bottom()) by = box->top() - close->bottom() - 16;
    if (by == 0) return true;
    const auto at = accessibility_->value(kApplication, kSettings, kScrollBar, {});
    if (!at) return false;
    // Past either end the bar stops there, which shows the element as well.
    accessibility_->setValue(kApplication, kSettings, kScrollBar, {}, *at + by);
    return app_process::waitUntil([&] {
      const auto now = find(kSettings, role, name);
      return now && now->bottom() <= list->bottom() && now->top() >= close->bottom();
    });
  }

  // Clicks the settings slider named `name`, brought into view, and waits
  // until it has the keyboard focus; its box then, none when it never does.
  std::optional<QRect> focusSlider(const QString& name) {
    const QString slider = QStringLiteral("slider");
    if (!shows(kSettings, slider, name) || !bringIntoView(slider, name)) return std::nullopt;
    const auto box = find(kSettings, slider, name);
    if (!box) return std::nullopt;
    clickAt(box->center());
    if (!app_process::waitUntil(
            [&] { return accessibility_->focused(kApplication, kSettings, slider, name) == true; })) {
      return std::nullopt;
    }
    return box;
  }

  // `count` working sessions, each through the real hook helper, until the
  // ledger holds them all.
  void sendSessions(int count) {
    ASSERT_TRUE(app_process::waitUntil([&] { return std::filesystem::exists(paths_.socketPath()); }))
        << app_->log();
    const auto send = [&](int first, int step) {
      int failed = 0;
      for (int i = first; i < count; i += step) {
        const std::string hook = nlohmann::json{{"session_id", "s-" + std::to_string(i)},
                                                {"turn_id", "t1"},
                                                {"hook_event_name", "UserPromptSubmit"},
                                                {"cwd", "/home/me/project-" + std::to_string(i)}}
                                     .dump();
        failed += child_process::run(home_.path(), {{"--codex-hook"}, hook, child_process::StdoutMode::pipe, {}})
                      .exitStatus != 0;
      }
      return failed;
    };
    std::vector<std::future<int>> senders;
    for (int lane = 0; lane < 6; ++lane) senders.push_back(std::async(std::launch::async, send, lane, 6));
    for (auto& sender : senders) EXPECT_EQ(sender.get(), 0);
    ASSERT_TRUE(app_process::waitUntil([&] {
      return app_process::queryLedger(paths_.ledgerPath(), "SELECT count(*) FROM sessions") == std::to_string(count);
    })) << app_->log();
  }

  // Shows `page` from the sidebar; false when it never shows. A popup
  // still open takes the next click for its own closing, so none may show.
  bool openPage(const QString& page) {
    if (!app_process::waitUntil([&] { return !x_window_stack::shownMenu(desktop_->display).has_value(); })) {
      return false;
    }
    return click(kSettings, QStringLiteral("list item"), page) && shows(kSettings, QStringLiteral("filler"), page);
  }

  testing::TempHome home_;
  AppPaths paths_ = home_.paths();
  std::unique_ptr<desktop_session::PrivateDesktop> desktop_;
  std::map<std::string, std::string> environment_;
  std::unique_ptr<app_test_support::AtSpiClient> accessibility_;
  std::unique_ptr<app_process::AppProcess> app_;
  std::vector<std::string> applicationArguments_;  // what startApplication() gives it
  std::unique_ptr<TrayHost> tray_;
  int iconSide_ = 5;
};

}  // namespace velmoran::settings_app_fixture
