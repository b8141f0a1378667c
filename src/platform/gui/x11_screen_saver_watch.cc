#include "platform/gui/x11_screen_saver_watch.h"

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include <QtCore/QCoreApplication>
#include <QtGui/QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

namespace velmoran {

namespace {

// A cycling saver is on too: it only changes what it shows.
bool saverOn(std::uint8_t state) {
  return state == XCB_SCREENSAVER_STATE_ON || state == XCB_SCREENSAVER_STATE_CYCLE;
}

}  // namespace

X11ScreenSaverWatch::X11ScreenSaverWatch(std::function<void(bool)> changed) : changed_(std::move(changed)) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return;
  xcb_connection_t* connection = x11->connection();
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_screensaver_id);
  if (extension == nullptr || !extension->present) return;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  // Selected before the state is read, so that no change falls between.
  xcb_screensaver_select_input(connection, root, XCB_SCREENSAVER_EVENT_NOTIFY_MASK);
  xcb_screensaver_query_info_reply_t* info =
      xcb_screensaver_query_info_reply(connection, xcb_screensaver_query_info(connection, root), nullptr);
  if (info != nullptr) on_ = saverOn(info->state);
  std::free(info);
  notify_ = static_cast<std::uint8_t>(extension->first_event + XCB_SCREENSAVER_NOTIFY);
  watching_ = true;
  QCoreApplication::instance()->installNativeEventFilter(this);
}

X11ScreenSaverWatch::~X11ScreenSaverWatch() {
  if (watching_ && QCoreApplication::instance() != nullptr) {
    QCoreApplication::instance()->removeNativeEventFilter(this);
  }
}

bool X11ScreenSaverWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7F) != notify_) return false;
  // Another client may send a made-up one (SendEvent): only the server's count.
  if ((event->response_type & 0x80) != 0) return true;
  const bool now = saverOn(reinterpret_cast<const xcb_screensaver_notify_event_t*>(event)->state);
  if (now != on_) {
    on_ = now;
    changed_(now);
  }
  // Qt selects none of the extension's events: this one is ours alone.
  return true;
}

}  // namespace velmoran
