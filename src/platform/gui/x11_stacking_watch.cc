#include "platform/gui/x11_stacking_watch.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <QtCore/QCoreApplication>
#include <QtGui/QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QtWidgets/QWidget>

namespace velmoran {

X11StackingWatch::X11StackingWatch(const QWidget& window, std::function<void()> restacked,
                                   std::function<void(std::uint32_t)> ownMapped)
    : restacked_(std::move(restacked)), ownMapped_(std::move(ownMapped)) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return;
  xcb_connection_t* connection = x11->connection();
  const xcb_setup_t* setup = xcb_get_setup(connection);
  // The window's own screen, which need not be the display's first.
  xcb_query_tree_reply_t* tree =
      xcb_query_tree_reply(connection, xcb_query_tree(connection, static_cast<xcb_window_t>(window.winId())), nullptr);
  if (tree == nullptr) return;
  const xcb_window_t root = tree->root;
  std::free(tree);
  // An event mask is kept per client: Qt's own root events stay selected.
  xcb_get_window_attributes_reply_t* attributes =
      xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, root), nullptr);
  if (attributes == nullptr) return;
  const std::uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  // Events Qt asked for itself go on to it.
  passOn_ = (attributes->your_event_mask & XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY) != 0;
  std::free(attributes);
  xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(connection);
  connection_ = connection;
  root_ = root;
  ownBase_ = setup->resource_id_base;
  ownMask_ = setup->resource_id_mask;
  QCoreApplication::instance()->installNativeEventFilter(this);
}

X11StackingWatch::~X11StackingWatch() {
  if (connection_ != nullptr && QCoreApplication::instance() != nullptr) {
    QCoreApplication::instance()->removeNativeEventFilter(this);
  }
}

bool X11StackingWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  const std::uint8_t type = event->response_type & 0x7F;
  switch (type) {
    case XCB_CREATE_NOTIFY:
    case XCB_DESTROY_NOTIFY:
    case XCB_UNMAP_NOTIFY:
    case XCB_MAP_NOTIFY:
    case XCB_REPARENT_NOTIFY:
    case XCB_CONFIGURE_NOTIFY:
    case XCB_GRAVITY_NOTIFY:
    case XCB_CIRCULATE_NOTIFY:
      break;
    default:
      return false;
  }
  // Each of these carries the window whose events were selected, then the
  // window that changed, as its first two words after the sequence.
  std::uint32_t selected = 0;
  std::uint32_t changed = 0;
  std::memcpy(&selected, reinterpret_cast<const char*>(event) + 4, 4);
  std::memcpy(&changed, reinterpret_cast<const char*>(event) + 8, 4);
  // The root's own changes (a new screen size) are Qt's; so is every event
  // selected on one of Qt's windows.
  if (selected != root_ || changed == root_) return false;
  const bool another = (changed & ~ownMask_) != ownBase_;
  if (another && (type == XCB_MAP_NOTIFY || type == XCB_UNMAP_NOTIFY || type == XCB_CONFIGURE_NOTIFY ||
                  type == XCB_CIRCULATE_NOTIFY)) {
    restacked_();
  }
  if (!another && type == XCB_MAP_NOTIFY) ownMapped_(changed);
  return !passOn_;
}

}  // namespace velmoran
