// The watch on a bare private X display, driven as a user and the other
// programs would: a field window of "this application" holds the keyboard,
// a click and a key are sent in one burst, and the test reads where each
// went from the X server. No window manager: the test's windows play a
// manager's frame and the pop-ups, and the test names windows active.
#include "platform/gui/x11_outside_focus_watch.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_process.h"
#include "app/x_fake_input.h"
#include "app/x_window_stack.h"
#include "support/desktop_session.h"
#include "support/watch_thread.h"

namespace velmoran {
namespace {

using namespace std::chrono_literals;
using app_process::waitUntil;
using x_window_stack::detail::atom;
using x_window_stack::detail::deliver;

// One client's connection and the windows it made, with what reached them.
class Client {
 public:
  // On the screen numbered `screen` of `display`.
  explicit Client(const std::string& display, int screen = 0) : connection_(xcb_connect(display.c_str(), nullptr)) {
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen; ++i) xcb_screen_next(&screens);
    screen_ = screens.data;
    root_ = screen_->root;
  }
  ~Client() { xcb_disconnect(connection_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  xcb_connection_t* connection() const { return connection_; }
  X11WindowHints::Resources own() const {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    return {setup->resource_id_base, setup->resource_id_mask};
  }

  // A shown window at `box` in `parent` (the root when none), taking keys
  // and presses.
  xcb_window_t window(QRect box, xcb_window_t parent = XCB_NONE, bool overrideRedirect = false) {
    const xcb_screen_t* screen = screen_;
    const xcb_window_t id = xcb_generate_id(connection_);
    const std::uint32_t values[] = {screen->white_pixel, overrideRedirect ? 1u : 0u,
                                    XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id, parent == XCB_NONE ? root_ : parent,
                      static_cast<std::int16_t>(box.x()), static_cast<std::int16_t>(box.y()),
                      static_cast<std::uint16_t>(box.width()), static_cast<std::uint16_t>(box.height()), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(connection_, id);
    deliver(connection_);
    return id;
  }
  void set(xcb_window_t window, const char* property, xcb_atom_t type, std::vector<std::uint32_t> values) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom(connection_, property), type, 32,
                        static_cast<std::uint32_t>(values.size()), values.data());
    deliver(connection_);
  }
  // The window manager's marks: WM_STATE normal, and the input hint.
  void manage(xcb_window_t client, bool input) {
    set(client, "WM_STATE", atom(connection_, "WM_STATE"), {1, XCB_NONE});
    set(client, "WM_HINTS", XCB_ATOM_WM_HINTS, {1, input ? 1u : 0u, 0, 0, 0, 0, 0, 0, 0});
  }
  void focus(xcb_window_t window) {
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    deliver(connection_);
  }
  xcb_window_t focused() {
    xcb_get_input_focus_reply_t* reply =
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    const xcb_window_t focus = reply != nullptr ? reply->focus : XCB_NONE;
    std::free(reply);
    return focus;
  }
  // Whether the watch is armed: it selects the root's property changes
  // once its buttons are grabbed, and lets go of them first. No other
  // client here selects them. (Trying the grab would take it from the
  // watch for a moment.)
  bool buttonHeld() {
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, root_), nullptr);
    const bool held = attributes != nullptr && (attributes->all_event_masks & XCB_EVENT_MASK_PROPERTY_CHANGE) != 0;
    std::free(attributes);
    return held;
  }
  // Hears what is sent to the root for a window manager, as a pager's
  // requests: the windows asked to be made active.
  void hearRequestsToTheManager() {
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    deliver(connection_);
  }
  // What reached `window` so far: "p" a press, "k" a key, "t" a
  // WM_TAKE_FOCUS message; "a" a request to the manager to make it active.
  std::string got(xcb_window_t window) {
    deliver(connection_);
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      const auto type = event->response_type & 0x7F;
      if (type == XCB_BUTTON_PRESS) {
        got_[reinterpret_cast<xcb_button_press_event_t*>(event)->event] += "p";
        pressTimes_.push_back(reinterpret_cast<xcb_button_press_event_t*>(event)->time);
      } else if (type == XCB_KEY_PRESS) {
        got_[reinterpret_cast<xcb_key_press_event_t*>(event)->event] += "k";
      } else if (type == XCB_CLIENT_MESSAGE) {
        const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
        got_[message->window] += message->type == atom(connection_, "_NET_ACTIVE_WINDOW") ? "a" : "t";
      }
      std::free(event);
    }
    return got_[window];
  }
  // The server time of the last press got().
  xcb_timestamp_t lastPress() const { return pressTimes_.back(); }
  // The server times of the presses got(), in order.
  const std::vector<xcb_timestamp_t>& pressTimes() const { return pressTimes_; }
  void setActive(xcb_window_t window) { set(root_, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, {window}); }

 private:
  xcb_connection_t* connection_;
  const xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = 0;
  std::map<xcb_window_t, std::string> got_;
  std::vector<xcb_timestamp_t> pressTimes_;
};

class X11OutsideFocusWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(desktop_.ok()) << desktop_.error; }

  // The turns reported so far.
  std::vector<std::uint32_t> turns() {
    std::lock_guard lock(mu_);
    return turns_;
  }
  X11OutsideFocusWatch::Turned recorder() {
    return [this](std::uint64_t, std::uint32_t window) {
      std::lock_guard lock(mu_);
      turns_.push_back(window);
    };
  }

  desktop_session::PrivateDesktop desktop_{{.bus = false, .display = true, .notificationDaemon = false,
                                            .screen = "1280x720x24"}};
  std::mutex mu_;  // guards turns_
  std::vector<std::uint32_t> turns_;
};

// What the user clicks while the field holds the keyboard, and where the
// keyboard is then.
enum class Clicked { TitleBar, PopUp, NoInput, TakesFocusItself, BareRoot };
struct ClickCase {
  const char* name;
  Clicked clicked;
};

TEST_F(X11OutsideFocusWatchTest, AClickHandsTheKeyboardToTheClientOfTheWindowClickedBeforeItsKeys) {
  Client own(desktop_.display);
  Client other(desktop_.display);
  const xcb_window_t field = own.window(QRect(900, 0, 300, 100));
  // A manager's frame with a title bar over its client, a pop-up, a
  // client that takes no input, one that takes the keyboard itself, and
  // the window that had the keyboard before the field.
  const xcb_window_t frame = other.window(QRect(0, 100, 400, 300));
  const xcb_window_t client = other.window(QRect(0, 30, 400, 270), frame);
  other.manage(client, true);
  const xcb_window_t popUp = other.window(QRect(500, 100, 200, 100), XCB_NONE, true);
  const xcb_window_t noInput = other.window(QRect(500, 300, 200, 100));
  other.set(noInput, "WM_HINTS", XCB_ATOM_WM_HINTS, {1, 0, 0, 0, 0, 0, 0, 0, 0});
  const xcb_window_t takesFocus = other.window(QRect(500, 500, 200, 100));
  other.set(takesFocus, "WM_HINTS", XCB_ATOM_WM_HINTS, {1, 0, 0, 0, 0, 0, 0, 0, 0});
  other.set(takesFocus, "WM_PROTOCOLS", XCB_ATOM_ATOM, {atom(other.connection(), "WM_TAKE_FOCUS")});
  const xcb_window_t before = other.window(QRect(800, 300, 300, 300));
  // Where a window manager would hear it asked to make a window active.
  Client manager(desktop_.display);
  manager.hearRequestsToTheManager();

  struct Expected {
    QPoint at;
    xcb_window_t pressed;       // the window the press goes on to
    xcb_window_t keys;          // where the key sent with the click goes
    std::optional<xcb_window_t> turn;
    std::string message;        // what the window pressed got besides
    bool activated;             // the manager is asked to make the turn's window active
  };
  const auto expected = [&](Clicked clicked) -> Expected {
    switch (clicked) {
      case Clicked::TitleBar: return {{200, 110}, frame, client, client, "", true};
      case Clicked::PopUp: return {{600, 150}, popUp, field, std::nullopt, "", false};
      case Clicked::NoInput: return {{600, 350}, noInput, field, std::nullopt, "", false};
      case Clicked::TakesFocusItself: return {{600, 550}, takesFocus, field, takesFocus, "t", true};
      // Only the keyboard goes back: nothing comes forward.
      case Clicked::BareRoot: return {{1250, 700}, XCB_NONE, before, before, "", false};
    }
    return {};
  };
  const ClickCase cases[] = {{"a frame's title bar", Clicked::TitleBar},
                             {"another program's pop-up", Clicked::PopUp},
                             {"a client that takes no input", Clicked::NoInput},
                             {"a client that takes the keyboard itself", Clicked::TakesFocusItself},
                             {"the bare root", Clicked::BareRoot}};
  x_fake_input::FakeInput input(desktop_.display);
  ASSERT_TRUE(input.ok());
  for (const ClickCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Expected want = expected(c.clicked);
    {
      std::lock_guard lock(mu_);
      turns_.clear();
    }
    own.focus(field);
    X11OutsideFocusWatch watch(desktop_.display, own.own(), recorder());
    watch.arm(field, before);
    ASSERT_TRUE(waitUntil([&] { return other.buttonHeld(); })) << "never grabbed";
    const std::string fieldHad = own.got(field);
    const std::string targetHad = other.got(want.keys);
    const std::string pressedHad = want.pressed != XCB_NONE ? other.got(want.pressed) : "";
    const std::string managerHad = want.turn ? manager.got(*want.turn) : "";
    input.click(want.at).type("a").send();
    Client& keysOwner = want.keys == field ? own : other;
    const std::string keysHad = want.keys == field ? fieldHad : targetHad;
    EXPECT_TRUE(waitUntil([&] { return keysOwner.got(want.keys).size() > keysHad.size(); }))
        << "the key never reached the window expected";
    // A window asked to take the keyboard is asked before the press goes on.
    if (want.pressed != XCB_NONE) {
      EXPECT_EQ(other.got(want.pressed), pressedHad + want.message + "p");
    }
    EXPECT_EQ(own.got(field), want.keys == field ? fieldHad + "k" : fieldHad) << "the field got a key";
    if (want.turn) {
      EXPECT_TRUE(waitUntil([&] { return turns() == std::vector<std::uint32_t>{*want.turn}; }));
      EXPECT_TRUE(waitUntil([&] { return !other.buttonHeld(); })) << "still armed after the turn";
      // Sent before the keyboard moved, so before the key went on.
      EXPECT_EQ(manager.got(*want.turn), managerHad + (want.activated ? "a" : ""));
    } else {
      EXPECT_TRUE(other.buttonHeld()) << "disarmed without a turn";
      EXPECT_EQ(turns(), std::vector<std::uint32_t>{});
    }
  }
}

// The window manager names the window that had the keyboard active, clears
// the name and names the same window again (as some do when the field takes
// the keyboard): no turn. Naming another window is one, reported first.
TEST_F(X11OutsideFocusWatchTest, TheSameWindowNamedActiveAgainAfterNoneIsNoTurn) {
  Client own(desktop_.display);
  Client other(desktop_.display);
  const xcb_window_t field = own.window(QRect(900, 0, 300, 100));
  const xcb_window_t terminal = other.window(QRect(0, 100, 400, 300));
  const xcb_window_t next = other.window(QRect(500, 100, 400, 300));
  other.setActive(terminal);
  own.focus(field);
  X11OutsideFocusWatch watch(desktop_.display, own.own(), recorder());
  watch.arm(field, terminal);
  ASSERT_TRUE(waitUntil([&] { return other.buttonHeld(); })) << "never grabbed";
  // Each change seen by the watch before the next is made: a press on the
  // field goes on once the watch has handled what came before it.
  x_fake_input::FakeInput input(desktop_.display);
  ASSERT_TRUE(input.ok());
  for (const xcb_window_t active : {xcb_window_t{XCB_NONE}, terminal}) {
    other.setActive(active);
    const std::size_t presses = own.got(field).size();
    input.click({1000, 50}).send();
    ASSERT_TRUE(waitUntil([&] { return own.got(field).size() > presses; }));
  }
  EXPECT_EQ(turns(), std::vector<std::uint32_t>{});
  other.setActive(next);
  ASSERT_TRUE(waitUntil([&] { return !turns().empty(); }));
  EXPECT_EQ(turns().front(), next);
  EXPECT_TRUE(waitUntil([&] { return own.focused() == next; }));
}

// The field is taken and left again and again, a press on it arriving
// each time, often while the disarm is on its way: every press goes on,
// none stays held, and once left the watch holds nothing.
TEST_F(X11OutsideFocusWatchTest, PressesWhileTheFieldIsTakenAndLeftAllGoOn) {
  Client own(desktop_.display);
  Client other(desktop_.display);
  const xcb_window_t field = own.window(QRect(900, 0, 300, 100));
  const xcb_window_t terminal = other.window(QRect(0, 100, 400, 300));
  X11OutsideFocusWatch watch(desktop_.display, own.own(), recorder());
  x_fake_input::FakeInput input(desktop_.display);
  ASSERT_TRUE(input.ok());
  for (std::size_t presses = 1; presses <= 300; ++presses) {
    watch.arm(field, terminal);
    input.click({1000, 50}).send();
    watch.disarm();
    ASSERT_TRUE(waitUntil([&] { return own.got(field).size() == presses; })) << "press " << presses << " stays held";
  }
  // Its thread may not have come to the last wishes yet: held once more,
  // then left, it has caught up with them all.
  watch.arm(field, terminal);
  ASSERT_TRUE(waitUntil([&] { return other.buttonHeld(); }));
  watch.disarm();
  EXPECT_TRUE(waitUntil([&] { return !other.buttonHeld(); }));
  input.click({200, 200}).send();
  EXPECT_TRUE(waitUntil([&] { return other.got(terminal) == "p"; })) << "a press stays held";
  EXPECT_EQ(turns(), std::vector<std::uint32_t>{});
}

// Disarmed, the watch hears a press on another client's window, with its
// server time, and holds it up in no way.
TEST_F(X11OutsideFocusWatchTest, DisarmedItHearsEachPressAndItsTime) {
  Client own(desktop_.display);
  Client other(desktop_.display);
  own.window(QRect(900, 0, 300, 100));
  const xcb_window_t terminal = other.window(QRect(0, 100, 400, 300));
  X11OutsideFocusWatch watch(desktop_.display, own.own(), recorder());
  x_fake_input::FakeInput input(desktop_.display);
  ASSERT_TRUE(input.ok());
  input.click({200, 200}).send();
  ASSERT_TRUE(waitUntil([&] { return other.got(terminal) == "p"; }));
  const xcb_timestamp_t pressed = other.lastPress();
  EXPECT_TRUE(waitUntil([&] { return watch.pressedAfter(pressed - 1); })) << "the press was never heard";
  EXPECT_FALSE(watch.pressedAfter(pressed));
  EXPECT_FALSE(other.buttonHeld());
  EXPECT_EQ(turns(), std::vector<std::uint32_t>{});
}

// Two presses in one write reach the server within one millisecond, which
// its clock does not tell apart: the first counts as pressed after as soon
// as the second is heard, as a later one would.
TEST_F(X11OutsideFocusWatchTest, ASecondPressInTheSameMillisecondCountsAsAfterTheFirst) {
  Client own(desktop_.display);
  Client other(desktop_.display);
  const xcb_window_t terminal = other.window(QRect(0, 100, 400, 300));
  X11OutsideFocusWatch watch(desktop_.display, own.own(), recorder());
  x_fake_input::FakeInput input(desktop_.display);
  ASSERT_TRUE(input.ok());
  input.click({100, 200}).click({300, 200}).send();
  ASSERT_TRUE(waitUntil([&] { return other.got(terminal) == "pp"; }));
  const std::vector<xcb_timestamp_t> times = other.pressTimes();
  if (times[0] != times[1]) GTEST_SKIP() << "the server's clock turned between the two presses";
  EXPECT_TRUE(waitUntil([&] { return watch.pressedAfter(times[0]); }));
}

// Its connection cut under it (a server gone, a socket shut down), the
// watch's thread sleeps until it is armed or ended: it costs no CPU. The
// window read is long enough for a thread that polls the dead socket over
// and over to take most of it.
TEST_F(X11OutsideFocusWatchTest, ACutConnectionLeavesItsThreadAsleep) {
  Client own(desktop_.display);
  const xcb_window_t field = own.window(QRect(900, 0, 300, 100));
  X11OutsideFocusWatch watch(desktop_.display, own.own(), recorder());
  std::optional<watch_thread::Watch> found;
  ASSERT_TRUE(waitUntil([&] { return (found = watch_thread::find(::getpid())).has_value(); }))
      << "no thread asleep in a poll of a socket and an eventfd";
  ASSERT_TRUE(watch_thread::cut(::getpid(), found->socket));
  // Armed and disarmed on the cut connection, as the field is taken and left.
  watch.arm(field, std::nullopt);
  watch.disarm();
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t before = watch_thread::cpuNanoseconds(::getpid(), found->thread);
  std::this_thread::sleep_for(500ms);  // the window the thread's CPU is read over
  const double used = static_cast<double>(watch_thread::cpuNanoseconds(::getpid(), found->thread) - before);
  const double elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(used / elapsed, 0.01) << used / 1e6 << " ms of CPU in " << elapsed / 1e6 << " ms";
  EXPECT_FALSE(watch.pressedAfter(0));
}

// Disarmed, and gone while armed, the watch holds no button; its thread
// ends with it.
TEST_F(X11OutsideFocusWatchTest, DisarmedOrGoneTheWatchHoldsNothing) {
  Client own(desktop_.display);
  Client other(desktop_.display);
  const xcb_window_t field = own.window(QRect(900, 0, 300, 100));
  auto watch = std::make_unique<X11OutsideFocusWatch>(desktop_.display, own.own(), recorder());
  watch->arm(field, std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return other.buttonHeld(); }));
  watch->disarm();
  EXPECT_TRUE(waitUntil([&] { return !other.buttonHeld(); }));
  watch->arm(field, std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return other.buttonHeld(); }));
  watch.reset();
  EXPECT_TRUE(waitUntil([&] { return !other.buttonHeld(); }));
}

// A display of two screens, the field on the second, the watch given the
// display's name alone (which names the first): armed, it holds the
// buttons of the second screen's root and leaves the first's alone.
TEST(X11OutsideFocusWatchScreenTest, TheWatchHoldsTheButtonsOfTheScreenOfTheWindowArmed) {
  desktop_session::PrivateDesktop desktop{
      {.bus = false, .display = true, .notificationDaemon = false, .screen = "800x600x24", .screens = 2}};
  ASSERT_TRUE(desktop.ok()) << desktop.error;
  Client own(desktop.display, 1);
  Client onFirst(desktop.display, 0);
  Client onSecond(desktop.display, 1);
  const xcb_window_t field = own.window(QRect(500, 0, 300, 100));
  own.focus(field);
  X11OutsideFocusWatch watch(desktop.display, own.own(), [](std::uint64_t, std::uint32_t) {});
  watch.arm(field, std::nullopt);
  EXPECT_TRUE(waitUntil([&] { return onSecond.buttonHeld(); })) << "the second screen's buttons are never held";
  EXPECT_FALSE(onFirst.buttonHeld()) << "the first screen's buttons are held";
  watch.disarm();
  EXPECT_TRUE(waitUntil([&] { return !onSecond.buttonHeld(); }));
}

// On a display of two screens, a click on either is one press: the server
// sends a raw press once for each root it is selected on, whatever screen
// it is made on, and a press heard twice at its own time would count as a
// later one in the same millisecond.
TEST(X11OutsideFocusWatchScreenTest, AClickOnEitherScreenIsHeardOnce) {
  desktop_session::PrivateDesktop desktop{
      {.bus = false, .display = true, .notificationDaemon = false, .screen = "800x600x24", .screens = 2}};
  ASSERT_TRUE(desktop.ok()) << desktop.error;
  for (const int screen : {0, 1}) {
    SCOPED_TRACE("a click on screen " + std::to_string(screen));
    Client own(desktop.display, screen);
    Client other(desktop.display, screen);
    own.window(QRect(500, 0, 300, 100));
    const xcb_window_t terminal = other.window(QRect(0, 100, 400, 300));
    X11OutsideFocusWatch watch(desktop.display + "." + std::to_string(screen), own.own(),
                               [](std::uint64_t, std::uint32_t) {});
    desktop_session::outputOf({"xdotool", "mousemove", "--screen", std::to_string(screen), "200", "200", "click", "1"},
                              {{"DISPLAY", desktop.display}});
    ASSERT_TRUE(waitUntil([&] { return other.got(terminal) == "p"; }));
    const xcb_timestamp_t pressed = other.lastPress();
    ASSERT_TRUE(waitUntil([&] { return watch.pressedAfter(pressed - 1); })) << "the press was never heard";
    // Each copy comes in the same write from the server, read at once.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_FALSE(watch.pressedAfter(pressed)) << "the press was heard as two";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace
}  // namespace velmoran
