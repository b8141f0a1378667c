#include "platform/gui/xcb_global_key_grabber.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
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
