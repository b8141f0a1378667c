#include "platform/gui/x11_outside_focus_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "platform/gui/x11_input_requests.h"

namespace velmoran {

namespace {

using x11_input::sendXi;
using x11_input::xInput;
using x11_input::XiQueryVersion;
using x11_input::XiRawEvent;
using x11_input::XiSelectRawPresses;

// The buttons that click; the wheel's never hold anything up.
constexpr std::array<std::uint8_t, 3> kButtons = {XCB_BUTTON_INDEX_1, XCB_BUTTON_INDEX_2, XCB_BUTTON_INDEX_3};
// The server's own events; another client may send made-up ones.
constexpr std::uint8_t kSentEvent = 0x80;

}  // namespace

// The watch's connection and what it holds there; touched only on its
// thread.
class X11OutsideFocusWatch::State {
 public:
  // `screen`: the display name's, whose root serves until a window is armed.
  State(X11OutsideFocusWatch& owner, xcb_connection_t* connection, int screen, X11WindowHints::Resources own)
      : owner_(owner), connection_(connection), own_(own), moves_(connection) {
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen && screens.rem > 1; ++i) xcb_screen_next(&screens);
    root_ = screens.data->root;
    wmState_ = X11WindowHints::atom(connection_, "WM_STATE");
    activeAtom_ = moves_.activeWindowAtom();
    hearPresses();
  }
  ~State() { xcb_disconnect(connection_); }

  void run() {
    pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {owner_.wakeFd_, POLLIN, 0}};
    for (;;) {
      Wanted wanted;
      {
        std::lock_guard lock(owner_.mu_);
        wanted = owner_.wanted_;
      }
      if (wanted.quit) return;
      follow(wanted);
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        handle(*event);
        std::free(event);
      }
      xcb_flush(connection_);
      // A broken connection has nothing more to say, yet its socket reports
      // a hang-up to every poll, whatever it asks: only the wake counts.
      if (xcb_connection_has_error(connection_) != 0) fds[0].fd = -1;
      if (::poll(fds, 2, -1) < 0) continue;  // a signal: look again
      if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        // Only drains the counter: the wanted state is read above.
        [[maybe_unused]] const auto read = ::read(owner_.wakeFd_, &count, sizeof count);
      }
    }
  }

 private:
  // What a press on a window asks for.
  struct Target {
    bool turn = false;        // the user turned away: report
    xcb_window_t window = 0;  // the client pressed, or PointerRoot
    bool activate = false;    // the window manager is told too
  };

  // Every press of the display's pointer, whatever grab holds it: raw
  // events reach every client that asks. The server sends each press once
  // for every root it is selected on, whatever screen it is made on: one
  // root hears each press on all of them once.
  void hearPresses() {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &xInput);
    if (extension == nullptr || extension->present == 0) return;
    xiOpcode_ = extension->major_opcode;
    // The server speaks XInput 2 to a client once told its version.
    XiQueryVersion version;
    xcb_discard_reply(connection_, sendXi(connection_, version, true));
    XiSelectRawPresses select;
    select.window = root_;
    const xcb_void_cookie_t selected{sendXi(connection_, select, false)};
    // Answered once in force: every press from now on is heard.
    xcb_generic_error_t* refused = xcb_request_check(connection_, selected);
    owner_.pressHeard_ = refused == nullptr;
    std::free(refused);
  }

  // Grabs or lets go as `wanted` says.
  void follow(const Wanted& wanted) {
    window_ = wanted.window;
    fallback_ = wanted.fallback;
    if (wanted.armed && (!armed_ || wanted.arming != arming_)) {
      arming_ = wanted.arming;
      if (!armed_) {
        // The screen the armed window is on, wherever the display name
        // points.
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window_), nullptr);
        if (geometry != nullptr) root_ = geometry->root;
        std::free(geometry);
        grab();
      }
      // The window named active now, read after its changes are selected,
      // in the same write; a turn is a change from it.
      const auto active = X11WindowHints::values(connection_, root_, activeAtom_, 1);
      lastActive_ = active.empty() ? XCB_NONE : active[0];
    } else if (!wanted.armed && armed_) {
      letGo();
    }
  }

  // The buttons first, then the active window's changes; let go of in the
  // other order.
  void grab() {
    armed_ = true;
    // Any modifiers. Pointer and keyboard both wait: a key typed right
    // after the press must not reach the window that had the keyboard. A
    // button another client holds so already stays its own.
    std::array<xcb_void_cookie_t, kButtons.size()> grabs{};
    for (std::size_t i = 0; i < kButtons.size(); ++i) {
      grabs[i] = xcb_grab_button_checked(connection_, 0, root_, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_SYNC,
                                         XCB_GRAB_MODE_SYNC, XCB_NONE, XCB_NONE, kButtons[i], XCB_MOD_MASK_ANY);
    }
    for (const xcb_void_cookie_t grab : grabs) std::free(xcb_request_check(connection_, grab));
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
  }

  void letGo() {
    armed_ = false;
    for (const std::uint8_t button : kButtons) xcb_ungrab_button(connection_, button, root_, XCB_MOD_MASK_ANY);
    const std::uint32_t none = 0;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &none);
  }

  void handle(const xcb_generic_event_t& event) {
    if ((event.response_type & kSentEvent) != 0) return;
    if (event.response_type == XCB_GE_GENERIC) {
      if (const XiRawEvent* raw = x11_input::rawClickPress(event, xiOpcode_)) {
        // Only this thread writes it.
        const std::uint64_t last = owner_.lastPresses_.load();
        const bool sameTime = last >> 32 == raw->time;
        owner_.lastPresses_ = std::uint64_t{raw->time} << 32 | (sameTime ? (last & 0xFFFFFFFF) + 1 : 1);
      }
    } else if (event.response_type == XCB_BUTTON_PRESS) {
      pressed(reinterpret_cast<const xcb_button_press_event_t&>(event));
    } else if (event.response_type == XCB_PROPERTY_NOTIFY) {
      const auto& change = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      if (armed_ && change.window == root_ && change.atom == activeAtom_) activeChanged(change.time);
    }
  }

  // Held by the grab, also one that went off just before a disarm: it goes
  // on, to where it would have gone, once the keyboard is where it belongs.
  void pressed(const xcb_button_press_event_t& press) {
    Target target;
    if (armed_ && press.event == root_ && press.child != window_) {
      target = targetOf(press.child);
      if (target.turn) moves_.give(root_, target.window, press.time, target.activate);
    }
    // After the hand-off, on the same connection: the server moves the
    // keyboard before the press and the keys held behind it go on.
    xcb_allow_events(connection_, XCB_ALLOW_REPLAY_POINTER, press.time);
    if (target.turn) report(target.window);
  }

  void activeChanged(xcb_timestamp_t time) {
    const auto active = X11WindowHints::values(connection_, root_, activeAtom_, 1);
    const xcb_window_t now = active.empty() ? XCB_NONE : active[0];
    // Cleared (and set again to the same), or set to one of this
    // application's windows, as some managers do when it takes the
    // keyboard: no turn of the user's.
    if (now == XCB_NONE) return;
    const bool turned = now != lastActive_ && (now & ~own_.mask) != own_.base;
    lastActive_ = now;
    if (!turned) return;
    moves_.give(root_, now, time, false);
    report(now);
  }

  Target targetOf(xcb_window_t topLevel) {
    if (topLevel == XCB_NONE) {
      // The bare root: the keyboard back to the window that had it, else
      // to none in particular; nothing comes forward.
      const bool back = fallback_ != XCB_NONE && viewable(fallback_);
      return {true, back ? fallback_ : xcb_window_t{XCB_INPUT_FOCUS_POINTER_ROOT}, false};
    }
    xcb_window_t client = clientIn(topLevel);
    if (client == XCB_NONE) {
      // Another program's pop-up keeps nothing from the field; a top-level
      // no window manager handles is its own client.
      if (overrideRedirect(topLevel)) return {};
      client = topLevel;
    }
    if (!moves_.takesInput(client) && !moves_.takesFocusItself(client)) return {};
    return {true, client, true};
  }

  // The client in `topLevel` a window manager handles (it carries
  // WM_STATE); none where it holds none.
  xcb_window_t clientIn(xcb_window_t topLevel) {
    // Along the pointer's path first: of several in one frame (tabs), the
    // one pressed. A frame holds its client a few levels down at most.
    xcb_window_t at = topLevel;
    for (int depth = 0; depth < 4 && at != XCB_NONE; ++depth) {
      const auto stateCookie = xcb_get_property(connection_, 0, at, wmState_, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
      const auto pointerCookie = xcb_query_pointer(connection_, at);
      xcb_get_property_reply_t* state = xcb_get_property_reply(connection_, stateCookie, nullptr);
      xcb_query_pointer_reply_t* pointer = xcb_query_pointer_reply(connection_, pointerCookie, nullptr);
      const bool client = state != nullptr && state->type != XCB_ATOM_NONE;
      const xcb_window_t below = pointer != nullptr ? pointer->child : XCB_NONE;
      std::free(state);
      std::free(pointer);
      if (client) return at;
      at = below;
    }
    // The frame's own parts (a title bar, a border) lie on no client's
    // path: the client shown in its tree.
    return shownClientUnder(topLevel, 3);
  }

  // The topmost shown window carrying WM_STATE below `window`, `depth`
  // levels down at most.
  xcb_window_t shownClientUnder(xcb_window_t window, int depth) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
    if (tree == nullptr) return XCB_NONE;
    const xcb_window_t* first = xcb_query_tree_children(tree);
    const std::vector<xcb_window_t> children(first, first + xcb_query_tree_children_length(tree));
    std::free(tree);
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
      if (!viewable(*child)) continue;
      if (!X11WindowHints::values(connection_, *child, wmState_, 1).empty()) return *child;
      if (depth > 1) {
        if (const xcb_window_t below = shownClientUnder(*child, depth - 1); below != XCB_NONE) return below;
      }
    }
    return XCB_NONE;
  }

  bool viewable(xcb_window_t window) {
    xcb_generic_error_t* gone = nullptr;
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), &gone);
    std::free(gone);
    const bool shown = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    return shown;
  }

  bool overrideRedirect(xcb_window_t window) {
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
    const bool redirect = attributes != nullptr && attributes->override_redirect != 0;
    std::free(attributes);
    return redirect;
  }

  // Disarms, then tells the owner, once the server has the requests.
  void report(xcb_window_t window) {
    letGo();
    xcb_flush(connection_);
    {
      std::lock_guard lock(owner_.mu_);
      if (owner_.wanted_.arming == arming_) owner_.wanted_.armed = false;
    }
    owner_.turned_(arming_, window);
  }

  X11OutsideFocusWatch& owner_;
  xcb_connection_t* connection_;
  X11WindowHints::Resources own_;
  X11WindowHints::KeyboardMoves moves_;
  xcb_window_t root_ = 0;  // grabbed while armed
  xcb_atom_t wmState_ = 0;
  xcb_atom_t activeAtom_ = 0;
  std::uint8_t xiOpcode_ = 0;  // none without XInput
  bool armed_ = false;
  std::uint64_t arming_ = 0;
  xcb_window_t window_ = 0;
  xcb_window_t fallback_ = 0;
  xcb_window_t lastActive_ = 0;  // the last window named active, never none
};

X11OutsideFocusWatch::X11OutsideFocusWatch(const std::string& display, X11WindowHints::Resources own, Turned turned)
    : turned_(std::move(turned)) {
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return;
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    xcb_disconnect(connection);
    return;
  }
  state_ = std::make_unique<State>(*this, connection, screen, own);
  thread_ = std::thread([this] { state_->run(); });
}

X11OutsideFocusWatch::~X11OutsideFocusWatch() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      wanted_.quit = true;
    }
    wake();
    thread_.join();
  }
  state_.reset();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::uint64_t X11OutsideFocusWatch::arm(std::uint32_t window, std::optional<std::uint32_t> fallback) {
  std::uint64_t arming = 0;
  {
    std::lock_guard lock(mu_);
    arming = ++wanted_.arming;
    wanted_.armed = true;
    wanted_.window = window;
    wanted_.fallback = fallback.value_or(XCB_NONE);
  }
  wake();
  return arming;
}

void X11OutsideFocusWatch::disarm() {
  {
    std::lock_guard lock(mu_);
    if (!wanted_.armed) return;
    wanted_.armed = false;
  }
  wake();
}

bool X11OutsideFocusWatch::pressedAfter(std::uint32_t pressTime) const {
  if (!pressHeard_) return false;
  const std::uint64_t last = lastPresses_.load();
  const auto time = static_cast<std::uint32_t>(last >> 32);
  // Server times wrap after 49 days: later is less than half the range on.
  const auto later = static_cast<std::int32_t>(time - pressTime);
  return later > 0 || (later == 0 && (last & 0xFFFFFFFF) > 1);
}

void X11OutsideFocusWatch::wake() {
  if (wakeFd_ < 0) return;
  const std::uint64_t one = 1;
  // A full counter has a wake pending already.
  [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
}

}  // namespace velmoran
