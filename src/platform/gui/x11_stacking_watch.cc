/*
 * Listens on Qt's own X connection to changes among the root's child windows on one window's
 * screen, and works out which parts of that window other clients' windows may have covered in
 * passing. The event filter tells its callbacks of changes as they come and collects, for each
 * foreign window, the places it held and whether it was mapped. A marker property change lets a
 * caller wait until all earlier events have gone through the filter. Taking the record empties it
 * and asks the server which windows still show; the remaining frames are then turned into a region
 * in the window's own coordinates.
 */
#include "platform/gui/x11_stacking_watch.h"

#include <xcb/xcb.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtGui/QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QtWidgets/QWidget>

namespace velmoran {

// The replies are waited for here, one round trip after another. Every early return comes before
// connection_ is set, and the other methods test that field to know whether anything is being
// watched.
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
  // The request below replaces this connection's whole mask on the root, so the bits already there
  // have to be sent again.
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
  marked_ = static_cast<std::uint32_t>(window.winId());
  constexpr std::string_view kMark = "_VELMORAN_STACK_MARK";
  xcb_intern_atom_reply_t* mark =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, kMark.size(), kMark.data()), nullptr);
  // Without the atom no marker can be recognised: afterChanges() then runs its callback at once.
  markAtom_ = mark != nullptr ? mark->atom : 0;
  std::free(mark);
  QCoreApplication::instance()->installNativeEventFilter(this);
}

X11StackingWatch::~X11StackingWatch() {
  if (connection_ != nullptr && QCoreApplication::instance() != nullptr) {
    QCoreApplication::instance()->removeNativeEventFilter(this);
  }
}

// Returning true keeps an event from Qt, false lets it go on.
bool X11StackingWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  const std::uint8_t type = event->response_type & 0x7F;
  if (type == XCB_PROPERTY_NOTIFY) {
    const auto* change = static_cast<const xcb_property_notify_event_t*>(message);
    if (change->window != marked_ || change->atom != markAtom_ || markAtom_ == 0) return false;
    // The marker's own change carries its request's sequence number;
    // another client's write to the property marks nothing.
    if (!waiting_.empty() && change->sequence == waiting_.front().first) {
      std::function<void()> then = std::move(waiting_.front().second);
      waiting_.pop_front();
      // Queued, so the callback runs from the event loop and not inside the filter.
      QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(then), Qt::QueuedConnection);
    }
    return true;
  }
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
  // The server gives each client its own range of ids. With base 0x04600000 and mask 0x001fffff,
  // window 0x04600007 gives the base and is ours, while 0x02c00003 gives 0x02c00000 and is
  // another's. An own window inside a window manager's frame is no child of the root: its frame
  // counts as another's.
  const bool another = (changed & ~ownMask_) != ownBase_;
  // Recorded before restacked_ runs, so a callback that takes the record finds this change in it.
  if (another) hear(type, static_cast<const char*>(message));
  // Destroying or reparenting a mapped window unmaps it first, so those events need no call of
  // their own.
  if (another && (type == XCB_MAP_NOTIFY || type == XCB_UNMAP_NOTIFY || type == XCB_CONFIGURE_NOTIFY ||
                  type == XCB_CIRCULATE_NOTIFY)) {
    restacked_();
  }
  if (!another && type == XCB_MAP_NOTIFY) ownMapped_(changed);
  return !passOn_;
}

// Widens the window's frame to take in each place it is heard at. Unmapping and destruction erase
// nothing, since a window that has already gone is just what takePassed() looks for.
void X11StackingWatch::hear(std::uint8_t type, const char* event) {
  if (type != XCB_CREATE_NOTIFY && type != XCB_CONFIGURE_NOTIFY && type != XCB_MAP_NOTIFY) return;
  std::uint32_t window = 0;
  std::memcpy(&window, event + 8, 4);
  auto it = heard_.find(window);
  if (it == heard_.end()) {
    // A full record takes no new windows, but those already in it are still updated.
    if (heard_.size() >= kMaxHeard) {
      overflowed_ = true;
      return;
    }
    it = heard_.emplace(window, Heard{}).first;
  }
  const auto place = [&it](std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
                           std::uint16_t border) {
    // The position is the border's outer corner: a window 200 wide with a border of 2 takes up
    // 204.
    it->second.frame |= QRect(x, y, width + 2 * border, height + 2 * border);
  };
  if (type == XCB_CREATE_NOTIFY) {
    xcb_create_notify_event_t created;
    std::memcpy(&created, event, sizeof created);
    place(created.x, created.y, created.width, created.height, created.border_width);
  } else if (type == XCB_CONFIGURE_NOTIFY) {
    xcb_configure_notify_event_t configured;
    std::memcpy(&configured, event, sizeof configured);
    place(configured.x, configured.y, configured.width, configured.height, configured.border_width);
  } else {
    // A map event carries no position, so a window created before the record began may have an
    // empty frame here.
    it->second.mapped = true;
  }
}

// The server handles requests and sends events in order, so once the marker's notice arrives,
// every earlier change has been heard. Without a connection or atom the callback runs inside this
// call, otherwise later: callers must allow for both.
void X11StackingWatch::afterChanges(std::function<void()> then) {
  if (connection_ == nullptr || markAtom_ == 0) {
    then();
    return;
  }
  // Replaced with nothing: the change is all the marker needs.
  const xcb_void_cookie_t marker =
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, marked_, markAtom_, XCB_ATOM_STRING, 8, 0, nullptr);
  // Events carry only the low 16 bits of the sequence number: request 70000 comes back as 4464.
  waiting_.emplace_back(static_cast<std::uint16_t>(marker.sequence), std::move(then));
  // Left in the output buffer, the request would bring no notice.
  xcb_flush(connection_);
}

X11StackingWatch::Passed X11StackingWatch::takePassed() {
  Passed passed;
  passed.anywhere = std::exchange(overflowed_, false);
  // The record starts afresh with each call. A window still showing is dropped as well, and its
  // later unmapping alone does not bring it back.
  const std::map<std::uint32_t, Heard> heard = std::exchange(heard_, {});
  if (connection_ == nullptr) return passed;
  struct Asked {
    QRect frame;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
  };
  std::vector<Asked> asked;
  for (const auto& [window, each] : heard) {
    if (!each.mapped) continue;
    // All requests go out before the first reply is awaited, so many windows cost about one round
    // trip.
    asked.push_back({each.frame, xcb_get_window_attributes(connection_, window), xcb_get_geometry(connection_, window)});
  }
  using Reply = std::unique_ptr<void, decltype(&std::free)>;
  for (const Asked& each : asked) {
    // A window destroyed meanwhile answers with an error, taken here.
    xcb_generic_error_t* error = nullptr;
    const auto* attributes = xcb_get_window_attributes_reply(connection_, each.attributes, &error);
    const Reply keptAttributes(const_cast<xcb_get_window_attributes_reply_t*>(attributes), &std::free);
    std::free(error);
    error = nullptr;
    const auto* geometry = xcb_get_geometry_reply(connection_, each.geometry, &error);
    const Reply keptGeometry(const_cast<xcb_get_geometry_reply_t*>(geometry), &std::free);
    std::free(error);
    // Still mapped, it shows in the stack as it is.
    if (attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE) continue;
    QRect frame = each.frame;
    if (geometry != nullptr) {
      frame |= QRect(geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                     geometry->height + 2 * geometry->border_width);
    }
    // Neither the events nor the server gave a place, so it may have been anywhere.
    if (frame.isEmpty()) {
      passed.anywhere = true;
    } else {
      passed.frames += frame;
    }
  }
  return passed;
}

// Expects a top-level window, whose x() and y() are screen positions.
QRegion X11StackingWatch::over(const Passed& passed, const QWidget& window) {
  if (passed.anywhere) return QRegion(window.rect());
  // The server's pixels are Qt's coordinates times the window's scale.
  const double scale = window.devicePixelRatioF();
  const QRect box(QPoint(static_cast<int>(std::lround(window.x() * scale)), static_cast<int>(std::lround(window.y() * scale))),
                  QSize(static_cast<int>(std::lround(window.width() * scale)),
                        static_cast<int>(std::lround(window.height() * scale))));
  QRegion region;
  for (const QRect& frame : passed.frames) {
    const QRect part = frame.intersected(box).translated(-box.topLeft());
    if (part.isEmpty()) continue;
    // Rounded outwards, so partly covered units count whole. QRect's right and bottom are
    // inclusive, hence the 1 added and taken off: at scale 1.5, pixels 10 to 20 become floor(6.67)
    // = 6 to ceil(14) - 1 = 13.
    region += QRect(QPoint(static_cast<int>(std::floor(part.left() / scale)),
                           static_cast<int>(std::floor(part.top() / scale))),
                    QPoint(static_cast<int>(std::ceil((part.right() + 1) / scale)) - 1,
                           static_cast<int>(std::ceil((part.bottom() + 1) / scale)) - 1));
  }
  return region;
}

}  // namespace velmoran
