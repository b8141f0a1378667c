#include "platform/gui/x11_press_hearing.h"

#include <xcb/xcb.h>

#include <cstdlib>

#include <QtCore/QCoreApplication>
#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <QtGui/qguiapplication_platform.h>

#include "platform/gui/x11_input_requests.h"

namespace velmoran {

X11PressHearing::X11PressHearing(std::function<void()> pressed) : pressed_(std::move(pressed)) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return;
  // Qt has told the server the XInput version it speaks on this connection.
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x11->connection(), &x11_input::xInput);
  if (extension == nullptr || extension->present == 0) return;
  connection_ = x11->connection();
  opcode_ = extension->major_opcode;
  QCoreApplication::instance()->installNativeEventFilter(this);
}

X11PressHearing::~X11PressHearing() {
  stop();
  if (connection_ != nullptr && QCoreApplication::instance() != nullptr) {
    QCoreApplication::instance()->removeNativeEventFilter(this);
  }
}

void X11PressHearing::hear(QWindow& window) {
  if (connection_ == nullptr || root_ != 0) return;
  xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(
      connection_, xcb_get_geometry(connection_, static_cast<xcb_window_t>(window.winId())), nullptr);
  if (geometry == nullptr) return;
  root_ = geometry->root;
  std::free(geometry);
  select(1u << x11_input::kXiRawButtonPress);
}

void X11PressHearing::stop() {
  if (root_ == 0) return;
  select(0);
  root_ = 0;
}

void X11PressHearing::select(std::uint32_t mask) {
  x11_input::XiSelectRawPresses request;
  request.window = root_;
  request.mask = mask;
  // An error (none is expected) goes to Qt's event queue, which prints it.
  x11_input::sendXi(connection_, request, false, false);
  xcb_flush(connection_);
}

bool X11PressHearing::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  if (x11_input::rawClickPress(*static_cast<const xcb_generic_event_t*>(message), opcode_) == nullptr) return false;
  // One heard after stop() was on its way before it.
  if (root_ != 0) pressed_();
  // Qt selects no raw presses: the event is this filter's alone.
  return true;
}

}  // namespace velmoran
