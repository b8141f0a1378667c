/*
 * Tracks the owner of one X selection and calls back when its presence changes. The constructor
 * finds the screen's root and the selection's atom, subscribes to ownership events on Qt's own
 * connection and installs a native event filter. Each matching event makes the filter ask the
 * server for the owner again and compare the answer with composited_. Where setup stops early, no
 * filter is installed and composited_ stays true.
 */
#include "platform/gui/x11_compositor_watch.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <string>

#include <QtCore/QCoreApplication>
#include <QtGui/QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

namespace velmoran {

namespace {

// The screen of the display name Qt connected to: ":0.1" is screen 1.
int defaultScreen() {
  const std::string display = qEnvironmentVariable("DISPLAY").toStdString();
  const auto colon = display.rfind(':');
  // Searching from the last colon skips dots in a host name: "a.b:0.1" gives screen 1, and ":0"
  // has no dot and gives 0.
  const auto dot = display.find('.', colon == std::string::npos ? 0 : colon);
  if (dot == std::string::npos) return 0;
  return std::atoi(display.c_str() + dot + 1);
}

}  // namespace

X11CompositorWatch::X11CompositorWatch(std::function<void(bool)> changed) : changed_(std::move(changed)) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return;
  xcb_connection_t* connection = x11->connection();
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
  if (xfixes == nullptr || !xfixes->present) return;
  // XFixes expects a client to state its version before its other requests; the reply itself is
  // not used.
  std::free(xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 1, 0), nullptr));

  const int screen = defaultScreen();
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // With two screens, number 1 takes one step and leaves rem at 1; a number past the last screen
  // runs rem down to 0 and ends the setup.
  for (int i = 0; i < screen && roots.rem > 0; ++i) xcb_screen_next(&roots);
  if (roots.rem == 0) return;
  const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
  // The 0 has the server create the atom if needed, so the selection can be watched before any
  // manager has claimed it.
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  if (atom == nullptr) return;
  selection_ = atom->atom;
  std::free(atom);

  connection_ = connection;
  // The server assigns each extension its event numbers at run time, so the code to match is an
  // offset from first_event.
  selectionNotify_ = static_cast<std::uint8_t>(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
  // The last two masks cover an owner that goes without giving the selection up: its window
  // destroyed or its connection closed.
  xcb_xfixes_select_selection_input(connection, roots.data->root, selection_,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  xcb_flush(connection);
  // Read after subscribing, so a manager that starts in between still shows up, here or as an
  // event.
  composited_ = ownerPresent();
  QCoreApplication::instance()->installNativeEventFilter(this);
}

X11CompositorWatch::~X11CompositorWatch() {
  // connection_ is set only once setup can no longer stop early, so it also tells that the filter
  // was installed.
  if (connection_ != nullptr && QCoreApplication::instance() != nullptr) {
    QCoreApplication::instance()->removeNativeEventFilter(this);
  }
}

bool X11CompositorWatch::ownerPresent() const {
  xcb_get_selection_owner_reply_t* reply =
      xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection_), nullptr);
  // A failed request counts as no owner.
  const bool present = reply != nullptr && reply->owner != XCB_NONE;
  std::free(reply);
  return present;
}

bool X11CompositorWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7F) != selectionNotify_) return false;
  if (reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event)->selection != selection_) return false;
  // Qt watches the same selection for itself: the event goes on to it.
  const bool now = ownerPresent();
  // One quitting manager can cause more than one event; only a changed answer is passed on.
  if (now != composited_) {
    composited_ = now;
    changed_(now);
  }
  return false;
}

}  // namespace velmoran
