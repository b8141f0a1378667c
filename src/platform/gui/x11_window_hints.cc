#include "platform/gui/x11_window_hints.h"

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <QtCore/QRect>
#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <QtWidgets/QWidget>

namespace velmoran {

namespace {

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  const auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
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
// window manager handles (it carries WM_STATE): `window` is a manager's
// frame, not a screen locker, though some managers (i3, icewm) make their
// frames override-redirect too.
bool holdsClient(xcb_connection_t* connection, xcb_window_t window, int depth = 0) {
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
  if (tree == nullptr) return false;
  const xcb_atom_t state = atom(connection, "WM_STATE");
  const xcb_window_t* children = xcb_query_tree_children(tree);
  bool holds = false;
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !holds; ++i) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, children[i], state, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
    holds = (reply != nullptr && reply->type != XCB_ATOM_NONE) || (depth == 0 && holdsClient(connection, children[i], 1));
    std::free(reply);
  }
  std::free(tree);
  return holds;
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

bool X11WindowHints::coveredByAnotherClient(QWidget& window) {
  xcb_connection_t* connection = connectionOfThisApplication();
  if (connection == nullptr) return false;
  const xcb_setup_t* setup = xcb_get_setup(connection);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  const auto own = static_cast<xcb_window_t>(window.winId());
  const auto ours = [setup](xcb_window_t id) { return (id & ~setup->resource_id_mask) == setup->resource_id_base; };

  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, screen->root), nullptr);
  if (tree == nullptr) return false;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  const int count = xcb_query_tree_children_length(tree);
  int at = 0;
  while (at < count && children[at] != own) ++at;
  // Asked together, answered in one wait: the windows above, bottom to top.
  std::vector<xcb_window_t> above;
  for (int i = at + 1; i < count; ++i) {
    if (!ours(children[i])) above.push_back(children[i]);
  }
  std::free(tree);
  if (at == count) return false;
  std::vector<xcb_get_window_attributes_cookie_t> attributeCookies;  // each answered below
  std::vector<xcb_get_geometry_cookie_t> geometryCookies;
  for (const xcb_window_t id : above) {
    attributeCookies.push_back(xcb_get_window_attributes(connection, id));
    geometryCookies.push_back(xcb_get_geometry(connection, id));
  }
  // In the server's pixels, whatever Qt's scale.
  xcb_get_geometry_reply_t* ownGeometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, own), nullptr);
  const QRect box = ownGeometry == nullptr ? QRect()
                                           : QRect(ownGeometry->x, ownGeometry->y, ownGeometry->width, ownGeometry->height);
  std::free(ownGeometry);
  const QRect whole(0, 0, screen->width_in_pixels, screen->height_in_pixels);
  bool covered = false;
  bool locked = false;
  for (std::size_t i = 0; i < above.size(); ++i) {
    xcb_generic_error_t* gone = nullptr;  // a window destroyed meanwhile
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection, attributeCookies[i], &gone);
    std::free(gone);
    gone = nullptr;
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(connection, geometryCookies[i], &gone);
    std::free(gone);
    if (attributes != nullptr && geometry != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
        attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
      const QRect frame(geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                        geometry->height + 2 * geometry->border_width);
      covered = covered || frame.intersects(box);
      locked = locked || (attributes->override_redirect != 0 && frame.contains(whole) &&
                          !holdsClient(connection, above[i]));
    }
    std::free(attributes);
    std::free(geometry);
  }
  if (!covered || locked) return false;

  // The active window's state: a full-screen one keeps the screen.
  const xcb_atom_t active = atom(connection, "_NET_ACTIVE_WINDOW");
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, screen->root, active, XCB_ATOM_WINDOW, 0, 1), nullptr);
  xcb_window_t activeWindow = XCB_NONE;
  if (reply != nullptr && xcb_get_property_value_length(reply) == 4) {
    activeWindow = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
  }
  std::free(reply);
  if (activeWindow == XCB_NONE) return true;
  const xcb_atom_t fullScreen = atom(connection, "_NET_WM_STATE_FULLSCREEN");
  reply = xcb_get_property_reply(
      connection,
      xcb_get_property(connection, 0, activeWindow, atom(connection, "_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 32),
      nullptr);
  bool activeFullScreen = false;
  if (reply != nullptr) {
    const auto* states = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
    const int n = xcb_get_property_value_length(reply) / 4;
    for (int i = 0; i < n; ++i) activeFullScreen = activeFullScreen || states[i] == fullScreen;
  }
  std::free(reply);
  return !activeFullScreen;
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

void X11WindowHints::giveKeyboardTo(std::uint32_t window) {
  xcb_connection_t* connection = connectionOfThisApplication();
  if (connection == nullptr) return;
  // A window gone since would raise an X error that Qt prints: ask first,
  // taking the answer's error here instead of in the event queue.
  xcb_generic_error_t* gone = nullptr;
  xcb_get_window_attributes_reply_t* attributes =
      xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), &gone);
  std::free(gone);
  if (attributes == nullptr) return;
  const bool viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(attributes);
  if (!viewable) return;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  // Source 2, a pager: the user's own choice, which focus-stealing
  // prevention lets through.
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = atom(connection, "_NET_ACTIVE_WINDOW");
  message.data.data32[0] = 2;
  message.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(connection, 0, root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  xcb_set_input_focus(connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  xcb_flush(connection);
}

}  // namespace velmoran
