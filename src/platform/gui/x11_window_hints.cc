#include "platform/gui/x11_window_hints.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <QtCore/QRect>
#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

namespace velmoran {

namespace {

xcb_intern_atom_cookie_t internCookie(xcb_connection_t* connection, const char* name) {
  return xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
}

xcb_atom_t internReply(xcb_connection_t* connection, xcb_intern_atom_cookie_t cookie) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t found = reply->atom;
  std::free(reply);
  return found;
}

xcb_connection_t* connectionOfThisApplication() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 == nullptr ? nullptr : x11->connection();
}

// Whether a window under `window` (to two levels down) is a client its
// window manager handles (it carries WM_STATE, interned as `state`):
// `window` is a manager's frame, not a pop-up or a screen locker, though
// some managers (i3, icewm) make their frames override-redirect too.
bool holdsClient(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t state, int depth = 0) {
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
  if (tree == nullptr) return false;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  bool holds = false;
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !holds; ++i) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, children[i], state, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
    holds = (reply != nullptr && reply->type != XCB_ATOM_NONE) ||
            (depth == 0 && holdsClient(connection, children[i], state, 1));
    std::free(reply);
  }
  std::free(tree);
  return holds;
}

// A shown input-output top-level window.
struct Stacked {
  xcb_window_t id = XCB_NONE;
  QRect frame;  // its border included
  bool overrideRedirect = false;
  bool ours = false;  // one of this application's windows
};

// Whether `window` is a client the window manager handles, or its frame
// holding one: not a pop-up, a drag icon or a screen locker.
bool isManaged(xcb_connection_t* connection, const Stacked& window, xcb_atom_t state) {
  return !window.overrideRedirect || holdsClient(connection, window.id, state);
}

// The shown top-level windows as the X server stacks them on the screen of
// one of this application's, and where it lies among them; none where it is
// no top-level one.
struct Stack {
  xcb_window_t root = XCB_NONE;  // of its screen
  QRect box;  // its box, in the server's pixels whatever Qt's scale
  QRect screen;
  std::vector<Stacked> windows;  // bottom to top
  std::size_t over = 0;          // windows[over] and those after lie over it
};

Stack stackAround(xcb_connection_t* connection, xcb_window_t own) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  Stack stack;
  // The window's own screen, which need not be the display's first.
  xcb_query_tree_reply_t* ownTree = xcb_query_tree_reply(connection, xcb_query_tree(connection, own), nullptr);
  if (ownTree == nullptr) return stack;
  stack.root = ownTree->root;
  std::free(ownTree);
  // The root's size now: the connection's setup keeps the one it had when
  // the application connected, before any change of the screen's size.
  const auto rootCookie = xcb_get_geometry(connection, stack.root);
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, stack.root), nullptr);
  xcb_get_geometry_reply_t* root = xcb_get_geometry_reply(connection, rootCookie, nullptr);
  if (root != nullptr) stack.screen = QRect(0, 0, root->width, root->height);
  std::free(root);
  if (tree == nullptr) return stack;
  const xcb_window_t* first = xcb_query_tree_children(tree);
  const std::vector<xcb_window_t> children(first, first + xcb_query_tree_children_length(tree));
  std::free(tree);
  if (std::find(children.begin(), children.end(), own) == children.end()) return stack;
  // Asked together, answered in one wait.
  std::vector<xcb_get_window_attributes_cookie_t> attributeCookies;  // each answered below
  std::vector<xcb_get_geometry_cookie_t> geometryCookies;
  for (const xcb_window_t id : children) {
    attributeCookies.push_back(xcb_get_window_attributes(connection, id));
    geometryCookies.push_back(xcb_get_geometry(connection, id));
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    xcb_generic_error_t* gone = nullptr;  // a window destroyed meanwhile
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection, attributeCookies[i], &gone);
    std::free(gone);
    gone = nullptr;
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(connection, geometryCookies[i], &gone);
    std::free(gone);
    const QRect frame = geometry == nullptr ? QRect()
                                            : QRect(geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                                                    geometry->height + 2 * geometry->border_width);
    if (children[i] == own) {
      stack.box = frame;
      stack.over = stack.windows.size();
    } else if (attributes != nullptr && geometry != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
               attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
      stack.windows.push_back({children[i], frame, attributes->override_redirect != 0,
                               (children[i] & ~setup->resource_id_mask) == setup->resource_id_base});
    }
    std::free(attributes);
    std::free(geometry);
  }
  return stack;
}

// The window the window manager of the screen whose root is `root` names
// active; none for none.
xcb_window_t activeWindowOf(xcb_connection_t* connection, xcb_window_t root) {
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection,
      xcb_get_property(connection, 0, root, X11WindowHints::atom(connection, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW,
                       0, 1),
      nullptr);
  xcb_window_t active = XCB_NONE;
  if (reply != nullptr && xcb_get_property_value_length(reply) == 4) {
    active = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
  }
  std::free(reply);
  return active;
}

// Whether the active window on the screen whose root is `root` is full-screen.
bool activeFullScreen(xcb_connection_t* connection, xcb_window_t root) {
  const xcb_window_t activeWindow = activeWindowOf(connection, root);
  if (activeWindow == XCB_NONE) return false;
  const xcb_atom_t fullScreen = X11WindowHints::atom(connection, "_NET_WM_STATE_FULLSCREEN");
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection,
      xcb_get_property(connection, 0, activeWindow, X11WindowHints::atom(connection, "_NET_WM_STATE"), XCB_ATOM_ATOM,
                       0, 32),
      nullptr);
  bool found = false;
  if (reply != nullptr) {
    const auto* states = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
    const int n = xcb_get_property_value_length(reply) / 4;
    for (int i = 0; i < n; ++i) found = found || states[i] == fullScreen;
  }
  std::free(reply);
  return found;
}

}  // namespace

void X11WindowHints::floatOnAllWorkspaces(QWidget& window) {
  xcb_connection_t* connection = connectionOfThisApplication();
  if (connection == nullptr) return;
  const auto id = static_cast<xcb_window_t>(window.winId());
  const std::array<xcb_atom_t, 4> states = {
      atom(connection, "_NET_WM_STATE_SKIP_TASKBAR"), atom(connection, "_NET_WM_STATE_SKIP_PAGER"),
      atom(connection, "_NET_WM_STATE_STICKY"), atom(connection, "_NET_WM_STATE_ABOVE")};
  // Replaced, not appended: a window manager removes the hint from a
  // withdrawn window, but one that has not yet handled the unmap keeps
  // it, and the hints are set again before each map. Qt adds its own
  // states to these when it maps the window.
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom(connection, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                      states.size(), states.data());
  const std::uint32_t allDesktops = 0xFFFFFFFF;
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom(connection, "_NET_WM_DESKTOP"),
                      XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
  xcb_flush(connection);
}

void X11WindowHints::keepAsDesktopPanel(QWidget& window) {
  window.winId();
  // Qt's X11 platform writes the window's type again on each change of its
  // flags (the island's panels change whether they take focus), keeping
  // the types named by this property first. Its value is Qt's flag for a
  // dock.
  constexpr int kQtDockType = 0x4;
  window.windowHandle()->setProperty("_q_xcb_wm_window_type", kQtDockType);
  xcb_connection_t* connection = connectionOfThisApplication();
  if (connection == nullptr) return;
  const xcb_atom_t dock = atom(connection, "_NET_WM_WINDOW_TYPE_DOCK");
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window.winId()),
                      atom(connection, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &dock);
  xcb_flush(connection);
}

void X11WindowHints::mapAgain(QWidget& window) {
  xcb_connection_t* connection = connectionOfThisApplication();
  if (connection == nullptr) return;
  // Mapping a mapped window does nothing, and a window manager answers the
  // request for a window it minimised by restoring it.
  xcb_map_window(connection, static_cast<xcb_window_t>(window.winId()));
  xcb_flush(connection);
}

void X11WindowHints::unmapAgain(QWidget& window) {
  xcb_connection_t* connection = connectionOfThisApplication();
  if (connection == nullptr) return;
  xcb_unmap_window(connection, static_cast<xcb_window_t>(window.winId()));
  xcb_flush(connection);
}

bool X11WindowHints::grabPointer(QWidget& window) {
  xcb_connection_t* connection = connectionOfThisApplication();
  if (connection == nullptr) {
    // Nothing to try again: a refusal there never shows.
    if (window.windowHandle() != nullptr) window.windowHandle()->setMouseGrabEnabled(true);
    return true;
  }
  // The core grab, whose answer says whether it holds; Qt's own reports
  // success whatever the server answers. Not the owner's events: a press
  // on another of this application's windows comes here too. Qt takes the
  // core events as it takes XInput's.
  constexpr std::uint16_t kEvents = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                    XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW |
                                    XCB_EVENT_MASK_LEAVE_WINDOW;
  xcb_grab_pointer_reply_t* reply = xcb_grab_pointer_reply(
      connection,
      xcb_grab_pointer(connection, 0, static_cast<xcb_window_t>(window.winId()), kEvents, XCB_GRAB_MODE_ASYNC,
                       XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
      nullptr);
  const bool held = reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS;
  std::free(reply);
  return held;
}

void X11WindowHints::releasePointer(QWidget& window) {
  xcb_connection_t* connection = connectionOfThisApplication();
  if (connection == nullptr) {
    if (window.windowHandle() != nullptr) window.windowHandle()->setMouseGrabEnabled(false);
    return;
  }
  // The server keeps one pointer grab for this client, whichever window
  // took it last: where Qt's pop-up menu, or another of this application's
  // windows, took it after `window`, it is theirs to let go of. Another
  // client's grab stays its own: the server lets go of this client's only.
  const QWidget* popUp = QApplication::activePopupWidget();
  const QWidget* grabber = QWidget::mouseGrabber();
  if ((popUp != nullptr && popUp->window() != window.window()) ||
      (grabber != nullptr && grabber->window() != window.window())) {
    return;
  }
  xcb_ungrab_pointer(connection, XCB_CURRENT_TIME);
  xcb_flush(connection);
}

bool X11WindowHints::pointerOnScreenOf(QWidget& window) {
  xcb_connection_t* connection = connectionOfThisApplication();
  if (connection == nullptr) return true;
  xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(
      connection, xcb_query_pointer(connection, static_cast<xcb_window_t>(window.winId())), nullptr);
  const bool same = reply == nullptr || reply->same_screen != 0;
  std::free(reply);
  return same;
}

void X11WindowHints::forgetDesktop(QWidget& window) {
  xcb_connection_t* connection = connectionOfThisApplication();
  if (connection == nullptr) return;
  xcb_delete_property(connection, static_cast<xcb_window_t>(window.winId()), atom(connection, "_NET_WM_DESKTOP"));
  xcb_flush(connection);
}

X11WindowHints::Over X11WindowHints::windowsOver(QWidget& window) {
  xcb_connection_t* connection = connectionOfThisApplication();
  if (connection == nullptr) return {};
  const Stack stack = stackAround(connection, static_cast<xcb_window_t>(window.winId()));
  const xcb_atom_t state = atom(connection, "WM_STATE");
  // Each asked once: whether the window at that place is a managed one.
  std::vector<std::optional<bool>> managedAt(stack.windows.size());
  const auto managed = [&](std::size_t at) {
    const Stacked& other = stack.windows[at];
    if (!managedAt[at]) managedAt[at] = isManaged(connection, other, state);
    return *managedAt[at];
  };
  const auto blank = [&](std::size_t at) {
    return !managed(at) && stack.windows[at].frame.contains(stack.screen);
  };
  Over over;
  // Qt's coordinates of the window: the server's pixels over its scale.
  const double scale = window.devicePixelRatioF();
  for (std::size_t at = stack.over; at < stack.windows.size(); ++at) {
    const Stacked& other = stack.windows[at];
    if (other.ours || !other.frame.intersects(stack.box)) continue;
    const QRect part = other.frame.intersected(stack.box).translated(-stack.box.topLeft());
    over.covered += QRect(QPoint(static_cast<int>(std::floor(part.left() / scale)),
                                 static_cast<int>(std::floor(part.top() / scale))),
                          QPoint(static_cast<int>(std::ceil((part.right() + 1) / scale)) - 1,
                                 static_cast<int>(std::ceil((part.bottom() + 1) / scale)) - 1));
    if (managed(at)) {
      over.anotherClient = true;
    } else if (blank(at)) {
      over.screenLocker = true;
    }
  }
  // A locker also lies over every other program's managed window, though
  // it may lie under `window` (made while it showed); a blank window under
  // them all is a desktop's background.
  bool blankOnTop = false;
  for (std::size_t at = stack.windows.size(); at-- > 0 && !over.screenLocker;) {
    if (stack.windows[at].ours) continue;
    if (managed(at)) {
      over.screenLocker = blankOnTop;
      break;
    }
    blankOnTop = blankOnTop || blank(at);
  }
  // A full-screen active window keeps the screen.
  over.anotherClient = over.anotherClient && !over.screenLocker && !activeFullScreen(connection, stack.root);
  return over;
}

void X11WindowHints::raiseUnderPopups(QWidget& window) {
  xcb_connection_t* connection = connectionOfThisApplication();
  if (connection == nullptr) {
    window.raise();
    return;
  }
  const auto own = static_cast<xcb_window_t>(window.winId());
  const Stack stack = stackAround(connection, own);
  const xcb_atom_t state = atom(connection, "WM_STATE");
  xcb_window_t highest = XCB_NONE;
  for (std::size_t at = stack.windows.size(); at-- > stack.over && highest == XCB_NONE;) {
    const Stacked& other = stack.windows[at];
    if (!other.frame.intersects(stack.box)) continue;
    if (other.ours || isManaged(connection, other, state)) highest = other.id;
  }
  if (highest == XCB_NONE) return;
  const std::uint32_t values[] = {highest, XCB_STACK_MODE_ABOVE};
  // That window may be gone by now: its error is taken here, not printed by Qt.
  std::free(xcb_request_check(
      connection, xcb_configure_window_checked(connection, own,
                                               XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values)));
}

void X11WindowHints::lowerUnderPopups(QWidget& window) {
  xcb_connection_t* connection = connectionOfThisApplication();
  if (connection == nullptr) return;
  const auto own = static_cast<xcb_window_t>(window.winId());
  const Stack stack = stackAround(connection, own);
  const xcb_atom_t state = atom(connection, "WM_STATE");
  // The pop-ups under `window`, above the highest window it must stay over.
  xcb_window_t lowest = XCB_NONE;
  for (std::size_t at = stack.over; at-- > 0;) {
    const Stacked& other = stack.windows[at];
    if (!other.frame.intersects(stack.box)) continue;
    if (other.ours || isManaged(connection, other, state)) break;
    lowest = other.id;
  }
  if (lowest == XCB_NONE) return;
  const std::uint32_t values[] = {lowest, XCB_STACK_MODE_BELOW};
  // That window may be gone by now: its error is taken here, not printed by Qt.
  std::free(xcb_request_check(
      connection, xcb_configure_window_checked(connection, own,
                                               XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values)));
}

std::optional<X11WindowHints::Resources> X11WindowHints::ownResources() {
  xcb_connection_t* connection = connectionOfThisApplication();
  if (connection == nullptr) return std::nullopt;
  const xcb_setup_t* setup = xcb_get_setup(connection);
  return Resources{setup->resource_id_base, setup->resource_id_mask};
}

std::optional<std::uint32_t> X11WindowHints::keyboardWindow() {
  xcb_connection_t* connection = connectionOfThisApplication();
  if (connection == nullptr) return std::nullopt;
  xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
  if (reply == nullptr) return std::nullopt;
  const xcb_window_t focus = reply->focus;
  std::free(reply);
  if (focus == XCB_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT) return std::nullopt;
  return focus;
}

bool X11WindowHints::takeKeyboard(QWidget& window, std::uint32_t time) {
  xcb_connection_t* connection = connectionOfThisApplication();
  if (connection == nullptr) {
    window.activateWindow();
    return true;
  }
  const auto own = static_cast<xcb_window_t>(window.winId());
  xcb_set_input_focus(connection, XCB_INPUT_FOCUS_POINTER_ROOT, own, time);
  // Answered after the move: the server has made it, or refused it.
  return keyboardWindow() == own;
}

void X11WindowHints::giveKeyboardTo(std::uint32_t window) {
  xcb_connection_t* connection = connectionOfThisApplication();
  if (connection == nullptr) return;
  // A window gone since would raise an X error that Qt prints: ask first,
  // taking the answer's error here instead of in the event queue.
  const auto attributesCookie = xcb_get_window_attributes(connection, window);
  const auto geometryCookie = xcb_get_geometry(connection, window);
  xcb_generic_error_t* gone = nullptr;
  xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(connection, attributesCookie, &gone);
  std::free(gone);
  gone = nullptr;
  xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(connection, geometryCookie, &gone);
  std::free(gone);
  const bool viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  const xcb_window_t root = geometry != nullptr ? geometry->root : xcb_window_t{XCB_NONE};
  std::free(attributes);
  std::free(geometry);
  if (!viewable || root == XCB_NONE) return;
  KeyboardMoves(connection).give(root, window, XCB_CURRENT_TIME, true);
  xcb_flush(connection);
}

X11WindowHints::KeyboardMoves::KeyboardMoves(xcb_connection_t* connection) : connection_(connection) {
  // Asked together, answered in one wait.
  const std::array cookies = {internCookie(connection, "WM_HINTS"), internCookie(connection, "WM_PROTOCOLS"),
                              internCookie(connection, "WM_TAKE_FOCUS"),
                              internCookie(connection, "_NET_ACTIVE_WINDOW")};
  wmHints_ = internReply(connection, cookies[0]);
  wmProtocols_ = internReply(connection, cookies[1]);
  takeFocus_ = internReply(connection, cookies[2]);
  activeWindow_ = internReply(connection, cookies[3]);
}

bool X11WindowHints::KeyboardMoves::takesInput(std::uint32_t client) const {
  // WM_HINTS: flags, input, ...
  constexpr std::uint32_t kInputHint = 1;
  const auto hints = values(connection_, client, wmHints_, 2);
  return hints.size() < 2 || (hints[0] & kInputHint) == 0 || hints[1] != 0;
}

bool X11WindowHints::KeyboardMoves::takesFocusItself(std::uint32_t client) const {
  for (const std::uint32_t protocol : values(connection_, client, wmProtocols_, 32)) {
    if (protocol == takeFocus_) return true;
  }
  return false;
}

void X11WindowHints::KeyboardMoves::give(std::uint32_t root, std::uint32_t window, std::uint32_t time,
                                         bool activate) const {
  if (window == XCB_INPUT_FOCUS_POINTER_ROOT) {
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, time);
    return;
  }
  if (activate) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = activeWindow_;
    message.data.data32[0] = 2;
    message.data.data32[1] = time;
    xcb_send_event(connection_, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
  }
  if (takesInput(window)) {
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, time);
  } else if (takesFocusItself(window)) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = wmProtocols_;
    message.data.data32[0] = takeFocus_;
    message.data.data32[1] = time;
    xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  }
}

std::uint32_t X11WindowHints::atom(xcb_connection_t* connection, const char* name) {
  return internReply(connection, internCookie(connection, name));
}

std::vector<std::uint32_t> X11WindowHints::values(xcb_connection_t* connection, std::uint32_t window,
                                                  std::uint32_t property, std::uint32_t most) {
  xcb_generic_error_t* gone = nullptr;
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, most), &gone);
  std::free(gone);
  std::vector<std::uint32_t> found;
  if (reply != nullptr && reply->format == 32) {
    const auto* first = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    found.assign(first, first + xcb_get_property_value_length(reply) / 4);
  }
  std::free(reply);
  return found;
}

}  // namespace velmoran

// Xlib's header defines names (None, Bool, Status) that Qt's headers also
// use: it comes after them, for the one field read here.
#include <X11/Xlib.h>

namespace velmoran {

std::string X11WindowHints::displayName() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr) return {};
  // Qt opens its display through Xlib, which keeps the name it was given.
  if (Display* display = x11->display(); display != nullptr) return DisplayString(display);
  return qEnvironmentVariable("DISPLAY").toStdString();
}

}  // namespace velmoran
