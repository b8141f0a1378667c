#include "platform/gui/x11_press_hearing.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <QtCore/QAbstractNativeEventFilter>
#include <QtCore/QCoreApplication>
#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <QtGui/qguiapplication_platform.h>

#include "platform/gui/x11_input_requests.h"

namespace velmoran {

namespace {

// Every hearing on Qt's connection, heard through one filter: the server
// keeps one XInput selection per client and window, and sends each raw
// press once for every root it is selected on, whatever screen it is made
// on. So one root's raw presses stay selected while any hearing is on,
// and each press reaches every hearing on once. While none is on, the
// filter is out of Qt's way and a raw press another selected is left to
// it. Main thread.
class Hearings final : public QAbstractNativeEventFilter {
 public:
  static Hearings& instance() {
    static Hearings* hearings = new Hearings;  // lives as long as Qt's event loop may call it
    return *hearings;
  }

  // Starts `hearing`; the first selects the raw presses on `root`.
  void add(X11PressHearing& hearing, xcb_connection_t* connection, std::uint8_t opcode, std::uint32_t root) {
    if (on_.empty()) QCoreApplication::instance()->installNativeEventFilter(this);
    opcode_ = opcode;
    on_.push_back(&hearing);
    if (selected_ == 0) {
      selected_ = root;
      select(connection, 1u << x11_input::kXiRawButtonPress);
    }
  }

  // Stops `hearing`; the last lets go of the raw presses.
  void remove(X11PressHearing& hearing, xcb_connection_t* connection) {
    if (std::erase(on_, &hearing) == 0 || !on_.empty()) return;
    select(connection, 0);
    selected_ = 0;
    if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->removeNativeEventFilter(this);
  }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
    if (eventType != "xcb_generic_event_t") return false;
    if (x11_input::rawClickPress(*static_cast<const xcb_generic_event_t*>(message), opcode_) == nullptr) return false;
    // A hearing that one heard before it stops hears no more.
    const std::vector<X11PressHearing*> hearing = on_;
    for (X11PressHearing* h : hearing) {
      if (std::find(on_.begin(), on_.end(), h) != on_.end()) h->heard();
    }
    // Qt selects no raw presses: the event is the hearings' alone.
    return true;
  }

 private:
  void select(xcb_connection_t* connection, std::uint32_t mask) const {
    x11_input::XiSelectRawPresses request;
    request.window = selected_;
    request.mask = mask;
    // An error (none is expected) goes to Qt's event queue, which prints it.
    x11_input::sendXi(connection, request, false, false);
    xcb_flush(connection);
  }

  std::uint8_t opcode_ = 0;
  std::uint32_t selected_ = 0;  // the root whose raw presses are selected; none while none hears
  std::vector<X11PressHearing*> on_;
};

}  // namespace

X11PressHearing::X11PressHearing(std::function<void()> pressed) : pressed_(std::move(pressed)) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return;
  // Qt has told the server the XInput version it speaks on this connection.
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x11->connection(), &x11_input::xInput);
  if (extension == nullptr || extension->present == 0) return;
  connection_ = x11->connection();
  opcode_ = extension->major_opcode;
}

X11PressHearing::~X11PressHearing() { stop(); }

void X11PressHearing::hear(QWindow& window) {
  if (connection_ == nullptr || root_ != 0) return;
  xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(
      connection_, xcb_get_geometry(connection_, static_cast<xcb_window_t>(window.winId())), nullptr);
  if (geometry == nullptr) return;
  root_ = geometry->root;
  std::free(geometry);
  Hearings::instance().add(*this, connection_, opcode_, root_);
}

void X11PressHearing::stop() {
  if (root_ == 0) return;
  Hearings::instance().remove(*this, connection_);
  root_ = 0;
}

void X11PressHearing::heard() {
  if (root_ != 0) pressed_();
}

}  // namespace velmoran
