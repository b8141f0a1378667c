// The tray item of the running application under a real XEmbed tray
// (trayer) on a private X display: the icon docks, a click on it opens the
// panel, and its rows are clicked where the accessibility tree says they
// show. What a row does is read where it lands: the island, the settings
// window, the application's end.
#include <signal.h>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <set>
#include <thread>

#include <QtCore/QString>

#include "app/main_thread_stop.h"
#include "app/settings_app_fixture.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using app_process::waitUntil;
using namespace settings_app_fixture;

// Another program's grab of the pointer as an open menu or a drag holds
// it, on a connection of its own, until release() or its end.
class PointerHolder {
 public:
  explicit PointerHolder(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
  ~PointerHolder() { xcb_disconnect(connection_); }
  PointerHolder(const PointerHolder&) = delete;
  PointerHolder& operator=(const PointerHolder&) = delete;

  // True once it holds the pointer.
  bool grab() {
    if (xcb_connection_has_error(connection_) != 0) return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    xcb_grab_pointer_reply_t* reply = xcb_grab_pointer_reply(
        connection_,
        xcb_grab_pointer(connection_, 0, root, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                         XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
        nullptr);
    const bool held = reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(reply);
    return held;
  }
  void release() {
    xcb_ungrab_pointer(connection_, XCB_CURRENT_TIME);
    x_window_stack::detail::deliver(connection_);
  }

 private:
  xcb_connection_t* connection_;
};

// Whether a client other than the test's holds the pointer on `display`,
// as a menu opening now would find: its grab refused as AlreadyGrabbed.
// Asked with a grab stamped an hour ahead of the server's clock, which the
// server refuses for its time alone where no one holds the pointer: the
// question takes nothing from the holder.
bool pointerHeld(const std::string& display) {
  bool held = false;
  x_window_stack::detail::onDisplay(display, [&](xcb_connection_t* connection, xcb_window_t root) {
    // The server's time now, from a change of the root's property.
    const xcb_window_t window = xcb_generate_id(connection);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, 0, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_EVENT_MASK, &mask);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(connection);
    xcb_timestamp_t now = 0;
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
      const bool changed = (event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY;
      if (changed) now = reinterpret_cast<xcb_property_notify_event_t*>(event)->time;
      std::free(event);
      if (changed) break;
    }
    constexpr xcb_timestamp_t kHour = 3'600'000;
    xcb_grab_pointer_reply_t* reply = xcb_grab_pointer_reply(
        connection,
        xcb_grab_pointer(connection, 0, root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                         now + kHour),
        nullptr);
    held = reply != nullptr && reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
    // Taken after all only by a server that asks the time first: let go.
    if (reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_pointer(connection, XCB_CURRENT_TIME);
    std::free(reply);
    x_window_stack::detail::deliver(connection);
  });
  return held;
}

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

  // Opens the panel while `menu` holds the pointer: the application comes
  // to the icon's click only after `menu` took the pointer, its main thread
  // stopped meanwhile.
  void openWhileHeldBy(PointerHolder& menu) {
    const QImage beneath = x_window_stack::captureWindow(desktop_->display, "");
    {
      main_thread_stop::MainThreadStop stop(app_->pid());
      ASSERT_TRUE(stop.stopped()) << "the main thread could not be stopped";
      ASSERT_TRUE(clickIcon());
      ASSERT_TRUE(menu.grab()) << "the pointer was held already";
    }
    ASSERT_TRUE(panelDrawnOver(beneath)) << app_->log();
  }

  // Claims _NET_ACTIVE_WINDOW as a window manager's, with none to answer
  // it: the application then asks for the keyboard instead of taking it,
  // and its windows never have it. Before startApplication().
  void claimActiveWindowAlone() {
    x_window_stack::detail::onDisplay(desktop_->display, [](xcb_connection_t* connection, xcb_window_t root) {
      const xcb_atom_t supported[] = {x_window_stack::detail::atom(connection, "_NET_ACTIVE_WINDOW")};
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, root,
                          x_window_stack::detail::atom(connection, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 32, 1, supported);
      x_window_stack::detail::deliver(connection);
    });
  }

  // Whether the panel's window is viewable, waited for until that has held
  // for 300 ms: a window manager may still be mapping or unmapping it.
  bool panelViewableOnceSettled() {
    std::optional<bool> viewable;
    auto since = std::chrono::steady_clock::now();
    app_process::waitUntil([&] {
      const auto panel = x_window_stack::clientTitled(desktop_->display, kPanel);
      const bool now = panel && panel->viewable;
      if (now != viewable) {
        viewable = now;
        since = std::chrono::steady_clock::now();
      }
      return std::chrono::steady_clock::now() - since >= 300ms;
    });
    return viewable.value_or(false);
  }

  // After the workspace the panel was opened on went away, whatever the
  // window manager did to it meanwhile: where it shows, the icon's click
  // closes it; then the icon's click shows it where the user sees it,
  // holding the pointer, and a click beside closes it.
  void expectTheIconShowsThePanelAgain() {
    const QString row = QStringLiteral("展开灵动岛面板");
    if (panelViewableOnceSettled()) {
      ASSERT_TRUE(clickIcon());
      ASSERT_TRUE(gone(kPanel, kButton, row)) << "the icon's click left the panel open";
    }
    ASSERT_TRUE(openPanel()) << "the icon's click never showed the panel" << app_->log();
    EXPECT_TRUE(waitUntil([&] { return pointerHeld(desktop_->display); })) << "the panel never took the pointer";
    clickAt(QPoint(200, 600));
    EXPECT_TRUE(gone(kPanel, kButton, row)) << "a click beside it left it open";
  }

  // The workspace the window manager shows (_NET_CURRENT_DESKTOP), and how
  // many it keeps; none where it says nothing.
  std::optional<int> rootCardinal(const char* property) {
    const std::string text = desktop_session::outputOf({"xprop", "-root", property}, environment_);
    const auto equals = text.find("= ");
    if (equals == std::string::npos) return std::nullopt;
    return std::atoi(text.c_str() + equals + 2);
  }
  bool showsWorkspace(int workspace) {
    return waitUntil([&] { return rootCardinal("_NET_CURRENT_DESKTOP") == workspace; });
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

// A window manager that never activates the panel (its focus-stealing
// prevention at its strictest): it claims _NET_ACTIVE_WINDOW, which the
// application then asks for instead of taking the keyboard itself, and
// answers no request. The panel holds the pointer from its first frame
// all the same, so a click beside it closes it. No grab stays after.
TEST_F(TrayHostTest, ThePanelAManagerNeverActivatesClosesOnAClickBesideIt) {
  claimActiveWindowAlone();
  app_ = startApplication();
  const QString row = QStringLiteral("展开灵动岛面板");
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(openPanel()) << round << app_->log();
    clickAt(QPoint(200, 600));
    ASSERT_TRUE(gone(kPanel, kButton, row)) << round << ": a click beside it left it open";
    EXPECT_TRUE(waitUntil([&] { return !pointerHeld(desktop_->display); })) << round << ": a grab stayed";
  }
}

// The panel's window unmapped and mapped again while it shows, as a window
// manager does when it reparents it late: the grab went with the unmapping,
// and the panel takes the pointer again once it shows anew.
TEST_F(TrayHostTest, ThePanelMappedAgainTakesThePointerAgain) {
  app_ = startApplication();
  const QString row = QStringLiteral("展开灵动岛面板");
  ASSERT_TRUE(openPanel()) << app_->log();
  ASSERT_TRUE(waitUntil([&] { return pointerHeld(desktop_->display); })) << "the panel never took the pointer";
  const auto panel = x_window_stack::clientTitled(desktop_->display, kPanel);
  ASSERT_TRUE(panel.has_value());
  x_window_stack::unmap(desktop_->display, panel->id);
  ASSERT_TRUE(waitUntil([&] { return !pointerHeld(desktop_->display); })) << "the grab outlived the unmapping";
  x_window_stack::detail::onDisplay(desktop_->display, [&](xcb_connection_t* connection, xcb_window_t) {
    xcb_map_window(connection, panel->id);
    x_window_stack::detail::deliver(connection);
  });
  EXPECT_TRUE(waitUntil([&] { return pointerHeld(desktop_->display); })) << "the panel never took the pointer again";
  clickAt(QPoint(200, 600));
  EXPECT_TRUE(gone(kPanel, kButton, row)) << "a click beside it left it open";
}

// The open panel's window unmapped by another client while it does not
// have the keyboard (a manager that claims _NET_ACTIVE_WINDOW and never
// activates it, as above): the application takes it as shown still, and
// the icon's click shows it again rather than closing what nobody sees.
TEST_F(TrayHostTest, ThePanelUnmappedByAnotherClientOpensFromItsIcon) {
  claimActiveWindowAlone();
  app_ = startApplication();
  ASSERT_TRUE(openPanel()) << app_->log();
  const auto panel = x_window_stack::clientTitled(desktop_->display, kPanel);
  ASSERT_TRUE(panel.has_value());
  x_window_stack::unmap(desktop_->display, panel->id);
  expectTheIconShowsThePanelAgain();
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

std::string managerName(const ::testing::TestParamInfo<const char*>& param) { return param.param; }

INSTANTIATE_TEST_SUITE_P(Managers, TrayHostOnManagersTest,
                         ::testing::Values("openbox", "i3", "kwin_x11", "xfwm4", "metacity"), managerName);

// The panel holds the pointer whatever the window manager does with it.
class TrayPanelPointerTest : public TrayHostOnManagersTest {};

// Another program holds the pointer as the panel maps (the application
// comes to the icon's click only after it took the pointer, its main
// thread stopped meanwhile). Once that program lets go, the panel takes the
// pointer, and a click beside it then closes it; a click beside it while
// that program still holds the pointer (and gets the click) closes it as
// well. No grab stays after.
TEST_P(TrayPanelPointerTest, OpenedWhileAnotherProgramHoldsThePointerItTakesItOnceFree) {
  app_ = startApplication();
  const QString row = QStringLiteral("展开灵动岛面板");
  // Opened and closed once: the second opening shows a window made already.
  ASSERT_TRUE(openPanel()) << app_->log();
  clickAt(QPoint(200, 600));
  ASSERT_TRUE(gone(kPanel, kButton, row));
  for (const bool clickWhileHeld : {false, true}) {
    SCOPED_TRACE(clickWhileHeld ? "the click beside while the other program holds the pointer"
                                : "the click beside once the panel holds the pointer");
    PointerHolder menu(desktop_->display);
    openWhileHeldBy(menu);
    if (HasFatalFailure()) return;
    if (!clickWhileHeld) {
      menu.release();
      EXPECT_TRUE(waitUntil([&] { return pointerHeld(desktop_->display); })) << "the panel never took the pointer";
    }
    clickAt(QPoint(200, 600));
    EXPECT_TRUE(gone(kPanel, kButton, row)) << "a click beside it left it open";
    menu.release();
    EXPECT_TRUE(waitUntil([&] { return !pointerHeld(desktop_->display); })) << "a grab stayed";
  }
}

INSTANTIATE_TEST_SUITE_P(Managers, TrayPanelPointerTest, ::testing::Values("fluxbox", "xfwm4"), managerName);

class TrayPanelOnFluxboxTest : public TrayHostTest {
 protected:
  bool windowManager() const override { return true; }
  std::string windowManagerName() const override { return "fluxbox"; }
};

// Half a second after each of eight openings (a user's pause before the
// next click), the panel holds the pointer: a menu opening then would find
// it held, and a click beside the panel closes it.
TEST_F(TrayPanelOnFluxboxTest, ThePanelHoldsThePointerHalfASecondAfterEachOpening) {
  app_ = startApplication();
  const QString row = QStringLiteral("展开灵动岛面板");
  for (int round = 0; round < 8; ++round) {
    ASSERT_TRUE(openPanel()) << round << app_->log();
    std::this_thread::sleep_for(500ms);  // the user's pause
    EXPECT_TRUE(pointerHeld(desktop_->display)) << round << ": another program could take the pointer";
    clickAt(QPoint(200, 600));
    ASSERT_TRUE(gone(kPanel, kButton, row)) << round << ": a click beside it left it open";
    EXPECT_TRUE(waitUntil([&] { return !pointerHeld(desktop_->display); })) << round << ": a grab stayed";
  }
}

// Openbox hides the open panel as the user goes to another workspace with
// its keys, and keeps it hidden as the user comes back: the icon shows it
// all the same.
class TrayPanelWorkspaceKeysTest : public TrayHostOnManagersTest {};

TEST_P(TrayPanelWorkspaceKeysTest, TheIconShowsThePanelAfterTheWorkspaceKeysWentAwayAndBack) {
  startPastTheGuide();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(openPanel()) << app_->log();
  ASSERT_TRUE(waitUntil([&] { return pointerHeld(desktop_->display); })) << "the panel never took the pointer";
  desktop_session::outputOf({"xdotool", "key", "ctrl+alt+Right"}, environment_);
  ASSERT_TRUE(showsWorkspace(1)) << "openbox's key never showed the second workspace";
  {
    SCOPED_TRACE("on the second workspace");
    expectTheIconShowsThePanelAgain();
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(openPanel()) << app_->log();
  desktop_session::outputOf({"xdotool", "key", "ctrl+alt+Left"}, environment_);
  ASSERT_TRUE(showsWorkspace(0)) << "openbox's key never showed the first workspace again";
  SCOPED_TRACE("back on the first workspace");
  expectTheIconShowsThePanelAgain();
}

INSTANTIATE_TEST_SUITE_P(Managers, TrayPanelWorkspaceKeysTest, ::testing::Values("openbox"), managerName);

// The same with the workspaces changed by a pager's request (wmctrl), under
// each window manager: a second workspace is asked for where it keeps one
// alone; i3 keeps its one.
class TrayPanelWorkspacesTest : public TrayHostOnManagersTest {};

TEST_P(TrayPanelWorkspacesTest, TheIconShowsThePanelAfterItsWorkspaceWentAwayAndBack) {
  app_ = startApplication();
  ASSERT_TRUE(openPanel()) << app_->log();
  ASSERT_TRUE(waitUntil([&] { return pointerHeld(desktop_->display); })) << "the panel never took the pointer";
  if (rootCardinal("_NET_NUMBER_OF_DESKTOPS").value_or(1) < 2) {
    desktop_session::outputOf({"wmctrl", "-n", "2"}, environment_);
    waitUntil([&] { return rootCardinal("_NET_NUMBER_OF_DESKTOPS").value_or(1) >= 2; }, 3s);
  }
  const bool two = rootCardinal("_NET_NUMBER_OF_DESKTOPS").value_or(1) >= 2;
  if (two) {
    desktop_session::outputOf({"wmctrl", "-s", "1"}, environment_);
    ASSERT_TRUE(showsWorkspace(1)) << "the second workspace never showed";
  }
  {
    SCOPED_TRACE("on the second workspace");
    expectTheIconShowsThePanelAgain();
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(openPanel()) << app_->log();
  if (two) {
    desktop_session::outputOf({"wmctrl", "-s", "0"}, environment_);
    ASSERT_TRUE(showsWorkspace(0)) << "the first workspace never showed again";
  }
  {
    SCOPED_TRACE("back on the first workspace");
    expectTheIconShowsThePanelAgain();
    if (HasFatalFailure()) return;
  }
  // Minimised by a pager's request, then unmapped by another client.
  ASSERT_TRUE(openPanel()) << app_->log();
  auto panel = x_window_stack::clientTitled(desktop_->display, kPanel);
  ASSERT_TRUE(panel.has_value());
  desktop_session::outputOf({"xdotool", "windowminimize", std::to_string(panel->id)}, environment_);
  {
    SCOPED_TRACE("minimised");
    expectTheIconShowsThePanelAgain();
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(openPanel()) << app_->log();
  panel = x_window_stack::clientTitled(desktop_->display, kPanel);
  ASSERT_TRUE(panel.has_value());
  x_window_stack::unmap(desktop_->display, panel->id);
  SCOPED_TRACE("unmapped");
  expectTheIconShowsThePanelAgain();
}

INSTANTIATE_TEST_SUITE_P(Managers, TrayPanelWorkspacesTest,
                         ::testing::Values("openbox", "i3", "kwin_x11", "xfwm4", "metacity", "fluxbox", "icewm"),
                         managerName);

// A double click on the icon is two clicks: from a closed panel, the
// first opens it and the second, which Qt reports as a double click alone,
// closes it; from an open one, the first closes it (through its grab,
// which the icon never hears) and the second opens it again.
TEST_F(TrayHostTest, ADoubleClickOnTheIconIsTwoClicks) {
  app_ = startApplication();
  const QString row = QStringLiteral("展开灵动岛面板");
  const QImage beneath = x_window_stack::captureWindow(desktop_->display, "");
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "from an open panel" : "from a closed panel");
    if (open) {
      ASSERT_TRUE(openPanel()) << app_->log();
      ASSERT_TRUE(waitUntil([&] { return pointerHeld(desktop_->display); })) << "the panel never took the pointer";
    }
    std::optional<QRect> icon;
    ASSERT_TRUE(waitUntil([&] { return (icon = tray_->dockedIcon()).has_value(); })) << "the icon never docked";
    std::vector<std::string> doubleClick = mouseMove(icon->center());
    doubleClick.insert(doubleClick.end(), {"click", "--repeat", "2", "--delay", "30", "1"});
    desktop_session::outputOf(doubleClick, environment_);
    // Each accessibility call is answered on the main thread, after the
    // clicks that reached it before.
    for (int turn = 0; turn < 3; ++turn) find(kPanel, kButton, row);
    if (open) {
      EXPECT_TRUE(panelDrawnOver(beneath)) << "the second click left the panel closed";
      clickAt(QPoint(200, 600));
    }
    EXPECT_TRUE(gone(kPanel, kButton, row)) << "the panel stayed open";
  }
}

// A display of two screens, the tray and the application on the second
// (":N.1"), no window manager: a click on the first screen closes the open
// panel, as one beside it does. The press reaches the panel's grab with no
// place of its own on the panel's screen.
class TrayPanelOnASecondScreenTest : public TrayHostTest {
 protected:
  int screens() const override { return 2; }
  void SetUp() override {
    SettingsAppTest::SetUp();
    if (HasFatalFailure()) return;
    // What the test reads and does, on the second screen.
    desktop_->display += ".1";
    environment_["DISPLAY"] = desktop_->display;
    ASSERT_TRUE(startTray()) << "trayer never showed";
  }
};

// Also while another program holds the pointer, the press heard: one at
// the panel's own place on the first screen is none of the panel's.
TEST_F(TrayPanelOnASecondScreenTest, AClickOnTheFirstScreenClosesThePanel) {
  app_ = startApplication();
  const QString row = QStringLiteral("展开灵动岛面板");
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(openPanel()) << round << app_->log();
    ASSERT_TRUE(waitUntil([&] { return pointerHeld(desktop_->display); })) << round << ": no grab";
    desktop_session::outputOf({"xdotool", "mousemove", "--screen", "0", "200", "600", "click", "1"}, environment_);
    EXPECT_TRUE(gone(kPanel, kButton, row)) << round << ": a click on the first screen left it open";
    EXPECT_TRUE(waitUntil([&] { return !pointerHeld(desktop_->display); })) << round << ": a grab stayed";
  }
  PointerHolder menu(desktop_->display);
  openWhileHeldBy(menu);
  if (HasFatalFailure()) return;
  const auto panel = find(kPanel, kButton, row);
  ASSERT_TRUE(panel.has_value());
  desktop_session::outputOf({"xdotool", "mousemove", "--screen", "0", std::to_string(panel->center().x()),
                             std::to_string(panel->center().y()), "click", "1"},
                            environment_);
  EXPECT_TRUE(gone(kPanel, kButton, row)) << "a click on the first screen, held by another program, left it open";
  menu.release();
}

}  // namespace
}  // namespace velmoran
