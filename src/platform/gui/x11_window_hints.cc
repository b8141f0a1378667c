#include "platform/gui/x11_window_hints.h"

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
