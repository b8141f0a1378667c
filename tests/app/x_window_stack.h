#pragma once

#include <poll.h>
#include <sys/uio.h>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtGui/QImage>

// The windows a private X display shows, read as the X server holds them:
// each top-level window's title, class, box and place in the stacking order,
// their pixels, and when something is drawn into one.
namespace velmoran::x_window_stack {

// A top-level window that shows (mapped and viewable).
struct Shown {
  QString title;           // _NET_WM_NAME, else WM_NAME, of the client
  std::string windowClass; // WM_CLASS's class part
  QRect frame;             // the window manager's frame, or the window itself
  QRect client;            // the application's own window inside it
  bool overrideRedirect = false;
};

namespace detail {

inline std::string property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name) {
  xcb_get_property_reply_t* reply = ::xcb_get_property_reply(
      connection, ::xcb_get_property(connection, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
  std::string value;
  if (reply != nullptr) {
    value.assign(static_cast<const char*>(::xcb_get_property_value(reply)),
                 static_cast<std::size_t>(::xcb_get_property_value_length(reply)));
  }
  std::free(reply);
  return value;
}

inline xcb_atom_t atom(xcb_connection_t* connection, const std::string& name) {
  xcb_intern_atom_reply_t* reply = ::xcb_intern_atom_reply(
      connection, ::xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  const xcb_atom_t found = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return found;
}

// The root of the screen `screen` of `connection`'s display.
inline xcb_window_t rootOf(xcb_connection_t* connection, int screen) {
  xcb_screen_iterator_t screens = ::xcb_setup_roots_iterator(::xcb_get_setup(connection));
  for (int i = 0; i < screen && screens.rem > 1; ++i) ::xcb_screen_next(&screens);
  return screens.data->root;
}

// Runs `work(connection, root)` on a connection of its own to `display`,
// on the screen its name gives (":N.1" the second); nothing when the
// display cannot be reached.
template <typename Work>
void onDisplay(const std::string& display, Work work) {
  int screen = 0;
  xcb_connection_t* connection = ::xcb_connect(display.c_str(), &screen);
  if (::xcb_connection_has_error(connection) == 0) work(connection, rootOf(connection, screen));
  ::xcb_disconnect(connection);
}

// A client window's _NET_WM_NAME (`netName`, interned once by the caller), else its WM_NAME.
inline QString titleOf(xcb_connection_t* connection, xcb_window_t client, xcb_atom_t netName) {
  std::string title = property(connection, client, netName);
  if (title.empty()) title = property(connection, client, XCB_ATOM_WM_NAME);
  return QString::fromStdString(title);
}

// Sends what `connection` holds and waits until the server has read it. A
// request only flushed can be lost: a busy server that finds the
// connection already closed drops it unread.
inline void deliver(xcb_connection_t* connection) {
  std::free(::xcb_get_input_focus_reply(connection, ::xcb_get_input_focus(connection), nullptr));
}

inline QRect boxOf(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window) {
  xcb_get_geometry_reply_t* geometry =
      ::xcb_get_geometry_reply(connection, ::xcb_get_geometry(connection, window), nullptr);
  xcb_translate_coordinates_reply_t* at = ::xcb_translate_coordinates_reply(
      connection, ::xcb_translate_coordinates(connection, window, root, 0, 0), nullptr);
  QRect box;
  if (geometry != nullptr && at != nullptr) box = QRect(at->dst_x, at->dst_y, geometry->width, geometry->height);
  std::free(geometry);
  std::free(at);
  return box;
}

// The window under `window` (itself included, to two levels down) that
// carries the property `name`.
inline std::optional<xcb_window_t> carrying(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                                            int depth = 0) {
  if (!property(connection, window, name).empty()) return window;
  if (depth == 2) return std::nullopt;
  xcb_query_tree_reply_t* tree = ::xcb_query_tree_reply(connection, ::xcb_query_tree(connection, window), nullptr);
  std::optional<xcb_window_t> found;
  if (tree != nullptr) {
    const xcb_window_t* children = ::xcb_query_tree_children(tree);
    for (int i = 0; i < ::xcb_query_tree_children_length(tree) && !found; ++i) {
      found = carrying(connection, children[i], name, depth + 1);
    }
  }
  std::free(tree);
  return found;
}

// The client a window manager's frame holds: the window under `window`
// (itself included, to two levels down) that its manager gave WM_STATE, else
// the one that carries WM_CLASS (a window no manager handles). Some frames
// (i3's) carry a WM_CLASS of their own.
inline std::optional<xcb_window_t> clientOf(xcb_connection_t* connection, xcb_window_t window) {
  if (const auto managed = carrying(connection, window, atom(connection, "WM_STATE"))) return managed;
  return carrying(connection, window, XCB_ATOM_WM_CLASS);
}
}  // namespace detail

// The shown top-level windows of `display`, from the bottom of the stack to
// its top.
inline std::vector<Shown> shownWindows(const std::string& display) {
  std::vector<Shown> shown;
  detail::onDisplay(display, [&shown](xcb_connection_t* connection, xcb_window_t root) {
    const xcb_atom_t netName = detail::atom(connection, "_NET_WM_NAME");
    xcb_query_tree_reply_t* tree = ::xcb_query_tree_reply(connection, ::xcb_query_tree(connection, root), nullptr);
    if (tree != nullptr) {
      const xcb_window_t* children = ::xcb_query_tree_children(tree);
      for (int i = 0; i < ::xcb_query_tree_children_length(tree); ++i) {
        xcb_get_window_attributes_reply_t* attributes = ::xcb_get_window_attributes_reply(
            connection, ::xcb_get_window_attributes(connection, children[i]), nullptr);
        const bool viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        const bool overrideRedirect = attributes != nullptr && attributes->override_redirect != 0;
        std::free(attributes);
        if (!viewable) continue;
        const auto client = detail::clientOf(connection, children[i]);
        if (!client) continue;
        Shown window;
        window.title = detail::titleOf(connection, *client, netName);
        // WM_CLASS holds "instance\0class\0".
        const std::string classes = detail::property(connection, *client, XCB_ATOM_WM_CLASS);
        const auto split = classes.find('\0');
        window.windowClass = split == std::string::npos ? classes : classes.substr(split + 1);
        if (!window.windowClass.empty() && window.windowClass.back() == '\0') window.windowClass.pop_back();
        window.frame = detail::boxOf(connection, root, children[i]);
        window.client = detail::boxOf(connection, root, *client);
        window.overrideRedirect = overrideRedirect;
        shown.push_back(std::move(window));
      }
    }
    std::free(tree);
  });
  return shown;
}

// The box of a popup menu of the application (an override-redirect window
// of class "Velmoran" taller than a one-line tool tip, not one of the
// island's panels) that shows on `display`; none while none does.
inline std::optional<QRect> shownMenu(const std::string& display) {
  for (const Shown& window : shownWindows(display)) {
    if (window.overrideRedirect && window.windowClass == "Velmoran" && window.client.height() > 40 &&
        !window.title.startsWith(QStringLiteral("Velmoran-island-"))) {
      return window.client;
    }
  }
  return std::nullopt;
}

// A top-level client window as its window manager keeps it, shown or not.
struct Client {
  std::uint32_t id = 0;
  bool viewable = false;  // the window and every window around it mapped
  // WM_STATE's state: 1 normal, 3 iconic (minimised); none while withdrawn.
  std::optional<std::uint32_t> wmState;
  // _NET_WM_WINDOW_OPACITY; unset is full.
  std::uint32_t opacity = 0xFFFFFFFF;
};

// The client window titled `title` on `display`: the first that shows,
// else the first mapped or not (one closed but not yet destroyed); none when
// the display has none.
inline std::optional<Client> clientTitled(const std::string& display, const QString& title) {
  std::optional<Client> found;
  detail::onDisplay(display, [&](xcb_connection_t* connection, xcb_window_t root) {
    const xcb_atom_t netName = detail::atom(connection, "_NET_WM_NAME");
    xcb_query_tree_reply_t* tree = ::xcb_query_tree_reply(connection, ::xcb_query_tree(connection, root), nullptr);
    for (int i = 0; tree != nullptr && i < ::xcb_query_tree_children_length(tree) && !(found && found->viewable);
         ++i) {
      const auto client = detail::clientOf(connection, ::xcb_query_tree_children(tree)[i]);
      if (!client || detail::titleOf(connection, *client, netName) != title) continue;
      Client window;
      window.id = *client;
      xcb_get_window_attributes_reply_t* attributes = ::xcb_get_window_attributes_reply(
          connection, ::xcb_get_window_attributes(connection, *client), nullptr);
      window.viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attributes);
      const std::string state = detail::property(connection, *client, detail::atom(connection, "WM_STATE"));
      if (state.size() >= 4) window.wmState = *reinterpret_cast<const std::uint32_t*>(state.data());
      const std::string opacity =
          detail::property(connection, *client, detail::atom(connection, "_NET_WM_WINDOW_OPACITY"));
      if (opacity.size() >= 4) window.opacity = *reinterpret_cast<const std::uint32_t*>(opacity.data());
      if (!found || window.viewable) found = window;
    }
    std::free(tree);
  });
  return found;
}

// Sends the window manager of `display` the request `type` about `window`
// with `data`, as a pager or a task bar does.
inline void askWindowManager(const std::string& display, std::uint32_t window, const std::string& type,
                             std::array<std::uint32_t, 5> data) {
  detail::onDisplay(display, [&](xcb_connection_t* connection, xcb_window_t root) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = detail::atom(connection, type);
    for (std::size_t i = 0; i < data.size(); ++i) message.data.data32[i] = data[i];
    ::xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                     reinterpret_cast<const char*>(&message));
    detail::deliver(connection);
  });
}

// Asks the window manager to close `window`, as its title bar's close
// button (or `wmctrl -c`) does.
inline void closeThroughWindowManager(const std::string& display, std::uint32_t window) {
  askWindowManager(display, window, "_NET_CLOSE_WINDOW", {0, 2, 0, 0, 0});
}

// Asks the window manager to close the shown window titled `title`, as its
// title bar's close button does. False when no such window shows.
inline bool closeByWindowManager(const std::string& display, const QString& title) {
  const std::optional<Client> client = clientTitled(display, title);
  if (!client || !client->viewable) return false;
  closeThroughWindowManager(display, client->id);
  return true;
}

// Unmaps `window` behind its owner's and the window manager's back.
inline void unmap(const std::string& display, std::uint32_t window) {
  detail::onDisplay(display, [window](xcb_connection_t* connection, xcb_window_t) {
    ::xcb_unmap_window(connection, window);
    detail::deliver(connection);
  });
}

// Asks the window manager to minimise `window` (ICCCM's IconicState).
inline void minimiseThroughWindowManager(const std::string& display, std::uint32_t window) {
  askWindowManager(display, window, "WM_CHANGE_STATE", {3, 0, 0, 0, 0});
}

// The place of the first shown window titled `title` in the stack (higher
// is above); none while none shows.
inline std::optional<std::size_t> stackIndex(const std::vector<Shown>& shown, const QString& title) {
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i].title == title) return i;
  }
  return std::nullopt;
}

// The window's pixels as the X server holds them, all of them or those in
// `area`; the screen as shown when `windowID` is empty. A null image when the
// window cannot be read.
inline QImage captureWindow(const std::string& display, const std::string& windowID,
                     std::optional<QRect> area = std::nullopt) {
  QImage picture;
  int screen = 0;
  xcb_connection_t* connection = ::xcb_connect(display.c_str(), &screen);
  if (::xcb_connection_has_error(connection) == 0) {
    const auto window = windowID.empty() ? detail::rootOf(connection, screen)
                                         : static_cast<xcb_window_t>(std::stoul(windowID));
    xcb_get_geometry_reply_t* geometry =
        ::xcb_get_geometry_reply(connection, ::xcb_get_geometry(connection, window), nullptr);
    const QRect read = geometry == nullptr ? QRect() : area.value_or(QRect(0, 0, geometry->width, geometry->height));
    xcb_get_image_reply_t* image =
        read.isEmpty() ? nullptr
                       : ::xcb_get_image_reply(
                             connection,
                             ::xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window,
                                             static_cast<std::int16_t>(read.x()), static_cast<std::int16_t>(read.y()),
                                             static_cast<std::uint16_t>(read.width()),
                                             static_cast<std::uint16_t>(read.height()), ~0u),
                             nullptr);
    if (image != nullptr) {
      const int stride = ::xcb_get_image_data_length(image) / read.height();
      // 32 bits a pixel either way; a translucent window keeps its alpha.
      const QImage::Format format =
          geometry->depth == 32 ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
      picture = QImage(::xcb_get_image_data(image), read.width(), read.height(), stride, format).copy();
    }
    std::free(image);
    std::free(geometry);
  }
  ::xcb_disconnect(connection);
  return picture;
}

// Hears what is drawn into one window, as the X server reports it (the
// DAMAGE extension's raw rectangles), on a connection of its own: a frame
// an application drew, whenever it reached the screen.
class DrawnFrames {
 public:
  DrawnFrames(const std::string& display, std::uint32_t window) : connection_(::xcb_connect(display.c_str(), nullptr)) {
    if (::xcb_connection_has_error(connection_) != 0) return;
    const xcb_query_extension_reply_t* extension = ::xcb_get_extension_data(connection_, &damage());
    if (extension == nullptr || extension->present == 0) return;
    // QueryVersion 1.1, then Create: a damage object reporting each rectangle drawn.
    struct {
      std::uint8_t major = 0, minor = 0;
      std::uint16_t length = 0;
      std::uint32_t clientMajor = 1, clientMinor = 1;
    } version;
    std::free(::xcb_wait_for_reply(connection_, send(0, version, true), nullptr));
    struct {
      std::uint8_t major = 0, minor = 0;
      std::uint16_t length = 0;
      std::uint32_t damage = 0, drawable = 0;
      std::uint8_t level = 0;  // raw rectangles
      std::uint8_t pad[3] = {};
    } create;
    create.damage = ::xcb_generate_id(connection_);
    create.drawable = window;
    xcb_generic_error_t* error = ::xcb_request_check(connection_, {send(1, create, false)});
    if (error == nullptr) notify_ = extension->first_event;
    std::free(error);
  }
  ~DrawnFrames() { ::xcb_disconnect(connection_); }
  DrawnFrames(const DrawnFrames&) = delete;
  DrawnFrames& operator=(const DrawnFrames&) = delete;

  bool ok() const { return notify_ != 0; }
  // Forgets what was drawn so far.
  void drain() {
    detail::deliver(connection_);
    while (xcb_generic_event_t* event = ::xcb_poll_for_event(connection_)) std::free(event);
  }
  // Waits for the next drawing, up to `within`; whether one came.
  bool next(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      while (xcb_generic_event_t* event = ::xcb_poll_for_event(connection_)) {
        const bool drawn = (event->response_type & 0x7F) == notify_;
        std::free(event);
        if (drawn) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::xcb_connection_has_error(connection_) != 0) return false;
      pollfd socket{::xcb_get_file_descriptor(connection_), POLLIN, 0};
      ::poll(&socket, 1, static_cast<int>(left.count()));
    }
  }

 private:
  static xcb_extension_t& damage() {
    static xcb_extension_t extension = {"DAMAGE", 0};
    return extension;
  }
  // Sends DAMAGE's request `minor` with `body` after its header (which xcb fills in).
  template <typename Body>
  unsigned int send(std::uint8_t minor, Body& body, bool replied) {
    iovec parts[4] = {};
    parts[2] = {&body, sizeof body};
    const xcb_protocol_request_t request = {1, &damage(), minor, static_cast<std::uint8_t>(replied ? 0 : 1)};
    return ::xcb_send_request(connection_, XCB_REQUEST_CHECKED, parts + 2, &request);
  }

  xcb_connection_t* connection_;
  std::uint8_t notify_ = 0;
};

}  // namespace velmoran::x_window_stack
