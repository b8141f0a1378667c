#include "platform/gui/xcb_global_key_grabber.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "app/global_approval_hot_keys.h"
#include "app_test_support.h"
#include "platform/clock.h"
#include "state/app_state.h"
#include "support/desktop_session.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using app_test_support::runEventsUntil;
using desktop_session::Child;
using desktop_session::PrivateDesktop;
using std::chrono::milliseconds;

// Where the press's moment may lie beside the clock's readings around the
// press: the server and the clock count in whole milliseconds.
constexpr milliseconds kTick = 20ms;

class XcbGlobalKeyGrabberTest : public ::testing::Test {
 protected:
  XcbGlobalKeyGrabberTest() : desktop({false, true, false}) { app_test_support::qtApplication(); }
  void SetUp() override {
    ASSERT_TRUE(desktop.ok()) << desktop.error;
    const char* previous = std::getenv("DISPLAY");
    savedDisplay = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("DISPLAY", desktop.display.c_str(), 1);
  }
  void TearDown() override {
    if (savedDisplay) {
      ::setenv("DISPLAY", savedDisplay->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  // Types keys on the test's display as a user would.
  int xdotool(std::vector<std::string> keys) {
    std::vector<std::string> argv{"key", "--clearmodifiers"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    return run(std::move(argv));
  }
  // Runs xdotool with `arguments`; it has ended, its input taken, when this returns.
  int run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xdotool");
    Child child(arguments, desktop.environment());
    return child.wait(std::chrono::seconds(10));
  }
  // Lets the application run for `duration`, as while a user holds a key.
  static void hold(milliseconds duration) {
    const auto from = std::chrono::steady_clock::now();
    ASSERT_TRUE(runEventsUntil([&] { return std::chrono::steady_clock::now() - from >= duration; }));
  }
  const Clock& clock = SystemClock::shared();

  PrivateDesktop desktop;
  std::optional<std::string> savedDisplay;
};

TEST_F(XcbGlobalKeyGrabberTest, CtrlAltYAndNReachTheActionsAlsoWithNumLock) {
  XcbGlobalKeyGrabber grabber(clock, {}, nullptr);
  app::GlobalApprovalHotKeys keys(grabber);
  std::vector<std::string> calls;
  ASSERT_TRUE(keys.enable([&](auto) { calls.push_back("allow"); }, [&](auto) { calls.push_back("deny"); }).ok());

  ASSERT_EQ(xdotool({"ctrl+alt+y"}), 0);
  ASSERT_TRUE(runEventsUntil([&] { return calls.size() == 1; }));
  ASSERT_EQ(xdotool({"Num_Lock", "ctrl+alt+n", "Num_Lock"}), 0);
  ASSERT_TRUE(runEventsUntil([&] { return calls.size() == 2; }));
  EXPECT_EQ(calls, (std::vector<std::string>{"allow", "deny"}));

  keys.disable();
  ASSERT_EQ(xdotool({"ctrl+alt+y"}), 0);
  // Re-enabling and pressing N proves the event queue moved past the Y press.
  ASSERT_TRUE(keys.enable([&](auto) { calls.push_back("allow"); }, [&](auto) { calls.push_back("deny"); }).ok());
  ASSERT_EQ(xdotool({"ctrl+alt+n"}), 0);
  ASSERT_TRUE(runEventsUntil([&] { return calls.size() == 3; }));
  EXPECT_EQ(calls.back(), "deny");
}

TEST_F(XcbGlobalKeyGrabberTest, AKeyAnotherClientHoldsIsAnErrorValue) {
  XcbGlobalKeyGrabber other(clock, {}, nullptr);
  ASSERT_TRUE(other.installHandler([](int, milliseconds) {}).ok());
  ASSERT_TRUE(other.grab(7, 'n').ok());

  XcbGlobalKeyGrabber grabber(clock, {}, nullptr);
  app::GlobalApprovalHotKeys keys(grabber);
  auto enabled = keys.enable([](auto) {}, [](auto) {});
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error().code, GlobalHotKeyError::Code::Register);
  EXPECT_EQ(enabled.error().description(), "Could not register the global shortcut (10).");  // BadAccess
  // The allow key was released again: the other client can take it.
  EXPECT_TRUE(other.grab(8, 'y').ok());
}

// A key held past the keyboard's repeat delay is one press, at the moment
// it went down: its repeats press nothing, however long it is held.
TEST_F(XcbGlobalKeyGrabberTest, AHeldKeyIsOnePressAtTheMomentItWentDown) {
  XcbGlobalKeyGrabber grabber(clock, {}, nullptr);
  app::GlobalApprovalHotKeys keys(grabber);
  std::vector<milliseconds> allowed;
  int denied = 0;
  ASSERT_TRUE(keys.enable([&](milliseconds at) { allowed.push_back(at); }, [&](auto) { ++denied; }).ok());

  const milliseconds before = clock.continuousNow();
  ASSERT_EQ(run({"keydown", "ctrl+alt+y"}), 0);
  const milliseconds down = clock.continuousNow();
  // Held 1.2 s: the server repeats the key from 660 ms on, 25 times a second.
  hold(1200ms);
  ASSERT_EQ(run({"keyup", "ctrl+alt+y"}), 0);
  // A press after it: once it arrives, everything before it was read.
  ASSERT_EQ(xdotool({"ctrl+alt+n"}), 0);
  ASSERT_TRUE(runEventsUntil([&] { return denied == 1; }));
  ASSERT_EQ(allowed.size(), 1u) << "the repeats pressed too";
  EXPECT_GE(allowed[0], before - kTick);
  EXPECT_LE(allowed[0], down + kTick) << "timed by a repeat, " << (allowed[0] - down).count() << " ms after";

  // Pressed again, it is a press again.
  ASSERT_EQ(xdotool({"ctrl+alt+y"}), 0);
  ASSERT_TRUE(runEventsUntil([&] { return allowed.size() == 2; }));
}

// A request drawn, a press 100 ms later, and the main thread held up 0.8 s
// before it reads the press: the press keeps its own moment, so half a
// second has not passed since the request showed.
TEST_F(XcbGlobalKeyGrabberTest, APressReadLateKeepsTheMomentItWasMade) {
  XcbGlobalKeyGrabber grabber(clock, {}, nullptr);
  app::GlobalApprovalHotKeys keys(grabber);
  std::vector<milliseconds> allowed;
  ASSERT_TRUE(keys.enable([&](milliseconds at) { allowed.push_back(at); }, [](auto) {}).ok());

  const milliseconds drawn = clock.continuousNow();
  hold(100ms);
  const milliseconds before = clock.continuousNow();
  ASSERT_EQ(xdotool({"ctrl+alt+y"}), 0);
  const milliseconds after = clock.continuousNow();
  // The hold-up itself: nothing on this thread reads the socket meanwhile.
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(runEventsUntil([&] { return allowed.size() == 1; }));
  EXPECT_GE(allowed[0], before - kTick);
  EXPECT_LE(allowed[0], after + kTick) << (allowed[0] - after).count() << " ms after the press";
  EXPECT_LT(allowed[0] - drawn, state::AppState::kApprovalSeenBeforeShortcut);
}

// A key whose key-down the server did not report as a shortcut's never
// presses, however long it is held past the keyboard's repeat delay: Y
// held alone with Ctrl+Alt put down a second later; Ctrl+Alt+Y put down
// while another client holds the keyboard, which lets go while it is held;
// Ctrl+Alt+Y held as the shortcuts are enabled. Each time a fresh press
// afterwards presses once.
TEST_F(XcbGlobalKeyGrabberTest, AKeyThatWentDownElsewhereNeverPresses) {
  enum class Way { ModifiersLater, InsideAnotherGrab, HeldAsEnabled };
  struct Case {
    const char* name;
    Way way;
  };
  const Case cases[] = {{"Y, then Ctrl+Alt a second later", Way::ModifiersLater},
                        {"inside another client's keyboard grab", Way::InsideAnotherGrab},
                        {"held as the shortcuts are enabled", Way::HeldAsEnabled}};
  XcbGlobalKeyGrabber grabber(clock, {}, nullptr);
  app::GlobalApprovalHotKeys keys(grabber);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int allowed = 0;
    int denied = 0;
    const auto enable = [&] {
      return keys.enable([&](milliseconds) { ++allowed; }, [&](milliseconds) { ++denied; }).ok();
    };
    if (c.way != Way::HeldAsEnabled) {
      ASSERT_TRUE(enable());
    }
    switch (c.way) {
      case Way::ModifiersLater:
        ASSERT_EQ(run({"keydown", "y"}), 0);
        hold(1000ms);
        ASSERT_EQ(run({"keydown", "ctrl+alt"}), 0);
        break;
      case Way::InsideAnotherGrab: {
        xcb_connection_t* other = xcb_connect(desktop.display.c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(other), 0);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
        std::unique_ptr<xcb_grab_keyboard_reply_t, decltype(&std::free)> grab(
            xcb_grab_keyboard_reply(other,
                                    xcb_grab_keyboard(other, 1, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                                                      XCB_GRAB_MODE_ASYNC),
                                    nullptr),
            &std::free);
        ASSERT_TRUE(grab && grab->status == XCB_GRAB_STATUS_SUCCESS);
        ASSERT_EQ(run({"keydown", "ctrl+alt+y"}), 0);
        hold(200ms);
        xcb_disconnect(other);  // the grab ends with its client
        break;
      }
      case Way::HeldAsEnabled:
        ASSERT_EQ(run({"keydown", "ctrl+alt+y"}), 0);
        hold(200ms);
        ASSERT_TRUE(enable());
        break;
    }
    // Held on, well into the server's repeats (from 660 ms on).
    hold(1200ms);
    ASSERT_EQ(run({"keyup", "ctrl+alt+y"}), 0);
    // A press after it: once it arrives, everything before it was read.
    ASSERT_EQ(xdotool({"ctrl+alt+n"}), 0);
    ASSERT_TRUE(runEventsUntil([&] { return denied == 1; }));
    EXPECT_EQ(allowed, 0) << "a key held from elsewhere pressed";
    const int before = allowed;
    ASSERT_EQ(xdotool({"ctrl+alt+y"}), 0);
    EXPECT_TRUE(runEventsUntil([&] { return allowed == before + 1; }));
    keys.disable();
  }
}

// The window whose property tells the grabber the server's time: the root's
// child holding `_VELMORAN_KEY_TIME`, once a press has set it.
std::optional<xcb_window_t> clockWindow(xcb_connection_t* connection) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, 18, "_VELMORAN_KEY_TIME"), nullptr),
      &std::free);
  std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
      xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr), &std::free);
  if (!atom || atom->atom == XCB_NONE || !tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> property(
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 0, children[i], atom->atom, XCB_ATOM_ANY, 0, 0),
                               nullptr),
        &std::free);
    if (property && property->type != XCB_NONE) return children[i];
  }
  return std::nullopt;
}

// Another client rewrites the grabber's clock property as CARDINAL/32, or
// destroys its window, after a first press: a fresh press 1.2 s after a
// request is still timed by its own moment, past the half second, and so is
// the next.
TEST_F(XcbGlobalKeyGrabberTest, AnotherClientsWriteToTheClockNeverStopsThePresses) {
  enum class Write { Cardinal32, Destroy };
  for (const Write write : {Write::Cardinal32, Write::Destroy}) {
    SCOPED_TRACE(write == Write::Cardinal32 ? "rewritten as CARDINAL/32" : "window destroyed");
    XcbGlobalKeyGrabber grabber(clock, {}, nullptr);
    app::GlobalApprovalHotKeys keys(grabber);
    std::vector<milliseconds> allowed;
    ASSERT_TRUE(keys.enable([&](milliseconds at) { allowed.push_back(at); }, [](auto) {}).ok());
    ASSERT_EQ(xdotool({"ctrl+alt+y"}), 0);
    ASSERT_TRUE(runEventsUntil([&] { return allowed.size() == 1; }));

    xcb_connection_t* other = xcb_connect(desktop.display.c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(other), 0);
    const std::optional<xcb_window_t> window = clockWindow(other);
    ASSERT_TRUE(window.has_value());
    if (write == Write::Cardinal32) {
      std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
          xcb_intern_atom_reply(other, xcb_intern_atom(other, 1, 18, "_VELMORAN_KEY_TIME"), nullptr), &std::free);
      ASSERT_TRUE(atom);
      const std::uint32_t value = 7;
      xcb_change_property(other, XCB_PROP_MODE_REPLACE, *window, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &value);
    } else {
      xcb_destroy_window(other, *window);
    }
    std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
    xcb_disconnect(other);

    for (std::size_t press = 2; press <= 3; ++press) {
      const milliseconds request = clock.continuousNow();
      hold(1200ms);
      const milliseconds before = clock.continuousNow();
      ASSERT_EQ(xdotool({"ctrl+alt+y"}), 0);
      const milliseconds after = clock.continuousNow();
      ASSERT_TRUE(runEventsUntil([&] { return allowed.size() == press; })) << "press " << press << " never came";
      EXPECT_GE(allowed.back(), before - kTick);
      EXPECT_LE(allowed.back(), after + kTick);
      EXPECT_GE(allowed.back() - request, state::AppState::kApprovalSeenBeforeShortcut);
    }
  }
}

// The server answers nothing for a while (another client holds it) as a
// press is read: within the bound the press comes, at the clock's start,
// too early for anything shown; once the server is free, the next press
// is timed by its moment again.
TEST_F(XcbGlobalKeyGrabberTest, APressTheServerCannotTimeComesAtTheClocksStart) {
  XcbGlobalKeyGrabber grabber(clock, {}, nullptr);
  app::GlobalApprovalHotKeys keys(grabber);
  std::vector<milliseconds> allowed;
  ASSERT_TRUE(keys.enable([&](milliseconds at) { allowed.push_back(at); }, [](auto) {}).ok());
  // The press reaches the grabber's socket while its thread reads nothing.
  ASSERT_EQ(xdotool({"ctrl+alt+y"}), 0);
  {
    // The server is free again once this client goes, whatever fails.
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> other(xcb_connect(desktop.display.c_str(), nullptr),
                                                                       &xcb_disconnect);
    ASSERT_EQ(xcb_connection_has_error(other.get()), 0);
    xcb_grab_server(other.get());
    std::free(xcb_get_input_focus_reply(other.get(), xcb_get_input_focus(other.get()), nullptr));
    const milliseconds read = clock.continuousNow();
    ASSERT_TRUE(runEventsUntil([&] { return allowed.size() == 1; }, 5000)) << "the press waits for the server";
    EXPECT_EQ(allowed[0], 0ms);
    EXPECT_LE(clock.continuousNow() - read, XcbGlobalKeyGrabber::kClockBound + 500ms);
  }

  const milliseconds before = clock.continuousNow();
  ASSERT_EQ(xdotool({"ctrl+alt+y"}), 0);
  const milliseconds after = clock.continuousNow();
  ASSERT_TRUE(runEventsUntil([&] { return allowed.size() == 2; }));
  EXPECT_GE(allowed[1], before - kTick);
  EXPECT_LE(allowed[1], after + kTick);
}

// The keys are grabbed on the display and screen the island is on: here
// the second screen of a display DISPLAY does not name. The user, on that
// screen, presses the key there.
TEST(XcbGlobalKeyGrabberOnTwoScreensTest, KeysAreGrabbedOnTheIslandsDisplayAndScreen) {
  app_test_support::qtApplication();
  PrivateDesktop desktop({.bus = false, .display = true, .notificationDaemon = false, .screens = 2});
  ASSERT_TRUE(desktop.ok()) << desktop.error;
  // The island's window, on the second screen.
  xcb_connection_t* island = xcb_connect(desktop.display.c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(island), 0);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(island));
  xcb_screen_next(&screens);
  ASSERT_GT(screens.rem, 0);
  const std::uint32_t window = xcb_generate_id(island);
  xcb_create_window(island, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 10, 10, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  std::free(xcb_get_input_focus_reply(island, xcb_get_input_focus(island), nullptr));

  const char* previous = std::getenv("DISPLAY");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::unsetenv("DISPLAY");
  XcbGlobalKeyGrabber grabber(SystemClock::shared(), {desktop.display, [window] { return window; }}, nullptr);
  app::GlobalApprovalHotKeys keys(grabber);
  int allowed = 0;
  const auto enabled = keys.enable([&](auto) { ++allowed; }, [](auto) {});
  if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
  ASSERT_TRUE(enabled.ok()) << enabled.error().detail;

  const std::vector<std::string> moves[] = {{"xdotool", "mousemove", "--screen", "1", "5", "5"},
                                            {"xdotool", "key", "ctrl+alt+y"}};
  for (const auto& argv : moves) {
    Child child(argv, desktop.environment());
    ASSERT_EQ(child.wait(10s), 0);
  }
  EXPECT_TRUE(runEventsUntil([&] { return allowed == 1; }));
  xcb_disconnect(island);
}

TEST(XcbGlobalKeyGrabberWithoutX11Test, ReportsUnavailable) {
  app_test_support::qtApplication();
  const char* previous = std::getenv("DISPLAY");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::unsetenv("DISPLAY");
  XcbGlobalKeyGrabber grabber(SystemClock::shared(), {}, nullptr);
  auto installed = grabber.installHandler([](int, milliseconds) {});
  if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().code, GlobalHotKeyError::Code::Unavailable);
}

}  // namespace
}  // namespace velmoran
