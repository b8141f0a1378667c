#include "platform/gui/x11_outside_focus_watch.h"

#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include <QtCore/QCoreApplication>
#include <QtGui/QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include "platform/gui/x11_window_hints.h"

namespace velmoran {

namespace {

// The buttons that click; the wheel's never hold anything up.
constexpr std::array<std::uint8_t, 3> kButtons = {XCB_BUTTON_INDEX_1, XCB_BUTTON_INDEX_2, XCB_BUTTON_INDEX_3};

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return found;
}

}  // namespace

X11OutsideFocusWatch::X11OutsideFocusWatch(std::function<void(std::optional<std::uint32_t>)> turnedTo)
    : turnedTo_(std::move(turnedTo)) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return;
  connection_ = x11->connection();
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  root_ = xcb_setup_roots_iterator(setup).data->root;
  ownBase_ = setup->resource_id_base;
  ownMask_ = setup->resource_id_mask;
  wmState_ = atom(connection_, "WM_STATE");
  activeAtom_ = atom(connection_, "_NET_ACTIVE_WINDOW");
  // The root's property changes, which Qt selects already for its own
  // reading of the desktop: an event mask is kept per client.
  xcb_get_window_attributes_reply_t* attributes =
      xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, root_), nullptr);
  if (attributes != nullptr && (attributes->your_event_mask & XCB_EVENT_MASK_PROPERTY_CHANGE) == 0) {
    const std::uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
  }
  std::free(attributes);
  QCoreApplication::instance()->installNativeEventFilter(this);
}

X11OutsideFocusWatch::~X11OutsideFocusWatch() {
  // After the application, its connection has gone, and the grabs with it.
  if (connection_ == nullptr || QCoreApplication::instance() == nullptr) return;
  disarm();
  QCoreApplication::instance()->removeNativeEventFilter(this);
}

void X11OutsideFocusWatch::arm(std::uint32_t window) {
  window_ = window;
  if (connection_ == nullptr || armed_) return;
  armed_ = true;
  active_ = X11WindowHints::activeWindow();
  // Any modifiers. Pointer and keyboard both wait: a key typed right after
  // the click must not reach the window that had the keyboard. A button
  // another client holds so already stays its own (the error is taken
  // here, not printed by Qt).
  std::array<xcb_void_cookie_t, kButtons.size()> grabs{};
  for (std::size_t i = 0; i < kButtons.size(); ++i) {
    grabs[i] = xcb_grab_button_checked(connection_, 0, root_, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_SYNC,
                                       XCB_GRAB_MODE_SYNC, XCB_NONE, XCB_NONE, kButtons[i], XCB_MOD_MASK_ANY);
  }
  for (const xcb_void_cookie_t grab : grabs) std::free(xcb_request_check(connection_, grab));
}

void X11OutsideFocusWatch::disarm() {
  if (connection_ == nullptr || !armed_) return;
  armed_ = false;
  for (const std::uint8_t button : kButtons) xcb_ungrab_button(connection_, button, root_, XCB_MOD_MASK_ANY);
  xcb_flush(connection_);
}

bool X11OutsideFocusWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // Another client may send made-up events: only the server's count.
  if (event->response_type == XCB_PROPERTY_NOTIFY) {
    const auto* change = static_cast<const xcb_property_notify_event_t*>(message);
    if (!armed_ || change->window != root_ || change->atom != activeAtom_) return false;
    // Cleared, or set to the watched window, as some managers do when it
    // takes the keyboard, or set again to the same: no turn of the user's.
    const std::uint32_t now = X11WindowHints::activeWindow();
    const bool turned = now != active_ && now != XCB_NONE && (now & ~ownMask_) != ownBase_;
    active_ = now;
    if (turned) report(now);
    return false;  // Qt reads the root's properties too
  }
  if (event->response_type != XCB_BUTTON_PRESS) return false;
  const auto* press = static_cast<const xcb_button_press_event_t*>(message);
  if (press->event != root_) return false;
  // Held by the grab, also one that went off just before a disarm: it goes
  // on once any report is made, to where it would have gone.
  if (armed_ && press->child != window_) {
    report(press->child == XCB_NONE ? std::nullopt : clientUnderPointer(press->child));
  }
  xcb_allow_events(connection_, XCB_ALLOW_REPLAY_POINTER, press->time);
  xcb_flush(connection_);
  return true;
}

void X11OutsideFocusWatch::report(std::optional<std::uint32_t> window) {
  disarm();
  turnedTo_(window);
}

std::optional<std::uint32_t> X11OutsideFocusWatch::clientUnderPointer(std::uint32_t topLevel) const {
  // A window manager's frames hold the client, a few levels down at most;
  // the pointer's path down finds it.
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
  return topLevel;
}

}  // namespace velmoran
