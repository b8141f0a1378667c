#include "platform/gui/xcb_global_key_grabber.h"

#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xcbext.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/clock.h"

namespace velmoran {

namespace {

constexpr std::uint16_t kModifiers = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;  // Ctrl+Alt
// NumLock is Mod2 on every common keymap; CapsLock is Lock.
constexpr std::array<std::uint16_t, 4> kLockVariants = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                                        XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
constexpr std::uint16_t kLockMask = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }  // xcb hands out malloc'ed replies
};

// XKB's two requests used here, built here: its client library's header
// does not compile as C++ (a member named `explicit`).
constexpr std::uint8_t kXkbUseExtension = 0;
constexpr std::uint8_t kXkbPerClientFlags = 21;
constexpr std::uint16_t kXkbUseCoreKeyboard = 0x100;
constexpr std::uint32_t kXkbDetectableAutoRepeat = 1;

struct XkbUseExtension {
  std::uint8_t majorOpcode = 0;  // filled in by xcb
  std::uint8_t minorOpcode = kXkbUseExtension;
  std::uint16_t length = 0;  // filled in by xcb
  std::uint16_t wantedMajor = 1;
  std::uint16_t wantedMinor = 0;
};
static_assert(sizeof(XkbUseExtension) == 8);

struct XkbUseExtensionReply {
  std::uint8_t responseType;
  std::uint8_t supported;
  std::uint16_t sequence;
  std::uint32_t length;
  std::uint16_t serverMajor;
  std::uint16_t serverMinor;
};

struct XkbPerClientFlags {
  std::uint8_t majorOpcode = 0;
  std::uint8_t minorOpcode = kXkbPerClientFlags;
  std::uint16_t length = 0;
  std::uint16_t device = kXkbUseCoreKeyboard;
  std::uint16_t pad = 0;
  std::uint32_t change = kXkbDetectableAutoRepeat;
  std::uint32_t value = kXkbDetectableAutoRepeat;
  std::uint32_t controlsToChange = 0;
  std::uint32_t autoControls = 0;
  std::uint32_t autoControlValues = 0;
};
static_assert(sizeof(XkbPerClientFlags) == 28);

struct XkbPerClientFlagsReply {
  std::uint8_t responseType;
  std::uint8_t device;
  std::uint16_t sequence;
  std::uint32_t length;
  std::uint32_t supported;
  std::uint32_t value;
};

xcb_extension_t xkb = {"XKEYBOARD", 0};

// Sends one XKB request and waits for its reply; none on an error.
template <typename Reply, typename Request>
std::unique_ptr<Reply, FreeDeleter> askXkb(xcb_connection_t* connection, Request& request) {
  // xcb writes its own header into the two slots before the first part.
  iovec parts[3] = {};
  parts[2].iov_base = &request;
  parts[2].iov_len = sizeof request;
  const xcb_protocol_request_t protocol = {1, &xkb, request.minorOpcode, 0};
  const unsigned int sequence = xcb_send_request(connection, XCB_REQUEST_CHECKED, parts + 2, &protocol);
  xcb_generic_error_t* error = nullptr;
  std::unique_ptr<Reply, FreeDeleter> reply(static_cast<Reply*>(xcb_wait_for_reply(connection, sequence, &error)));
  std::free(error);
  return reply;
}

// Asks the server to send a held key's repeats as presses without the
// release it would put before each. True when it does; without XKB each
// repeat would come as a release and a press, every one a new press.
bool detectAutoRepeat(xcb_connection_t* connection) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xkb);
  if (extension == nullptr || extension->present == 0) return false;
  // The server takes no other XKB request from a client before this one.
  XkbUseExtension use;
  const auto used = askXkb<XkbUseExtensionReply>(connection, use);
  if (!used || used->supported == 0) return false;
  XkbPerClientFlags flags;
  const auto set = askXkb<XkbPerClientFlagsReply>(connection, flags);
  return set && (set->value & kXkbDetectableAutoRepeat) != 0;
}

}  // namespace

XcbGlobalKeyGrabber::XcbGlobalKeyGrabber(const Clock& clock, Place place, QObject* parent)
    : QObject(parent), clock_(clock), place_(std::move(place)) {}

XcbGlobalKeyGrabber::~XcbGlobalKeyGrabber() {
  if (connection_ == nullptr) return;
  for (const auto& [id, key] : keycodes_) ungrabKeycode(key.keycode, key.root);
  xcb_flush(connection_);
  delete notifier_;
  if (symbols_ != nullptr) xcb_key_symbols_free(symbols_);
  xcb_disconnect(connection_);
}

Result<void, GlobalHotKeyError> XcbGlobalKeyGrabber::installHandler(Pressed onPressed) {
  onPressed_ = std::move(onPressed);
  if (connection_ != nullptr) return {};
  std::string display = place_.display;
  if (display.empty()) {
    const char* variable = std::getenv("DISPLAY");
    if (variable != nullptr) display = variable;
  }
  if (display.empty()) {
    return Err(GlobalHotKeyError{GlobalHotKeyError::Code::Unavailable, 0, "DISPLAY is not set"});
  }
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(display.c_str(), &screenNumber);
  if (const int error = xcb_connection_has_error(connection); error != 0) {
    xcb_disconnect(connection);
    return Err(GlobalHotKeyError{GlobalHotKeyError::Code::Unavailable, error,
                                 "cannot connect to X display " + display});
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(connection);
    return Err(GlobalHotKeyError{GlobalHotKeyError::Code::InstallHandler, 0, "the X display has no such screen"});
  }
  connection_ = connection;
  defaultRoot_ = screens.data->root;
  // Every X.Org server and XWayland grant it. One that refused would send
  // each repeat as a release and a press, which would count again; the
  // shortcuts themselves would still work.
  (void)detectAutoRepeat(connection_);
  clockWindow_ = xcb_generate_id(connection_);
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(connection_, 0, clockWindow_, defaultRoot_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  constexpr std::string_view kClockAtom = "_VELMORAN_KEY_TIME";
  std::unique_ptr<xcb_intern_atom_reply_t, FreeDeleter> atom(xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, kClockAtom.size(), kClockAtom.data()), nullptr));
  clockAtom_ = atom ? atom->atom : static_cast<std::uint32_t>(XCB_ATOM_WM_NAME);
  symbols_ = xcb_key_symbols_alloc(connection_);
  notifier_ = new QSocketNotifier(xcb_get_file_descriptor(connection_), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { readEvents(); });
  return {};
}

Result<void, GlobalHotKeyError> XcbGlobalKeyGrabber::grab(int id, char letter) {
  if (connection_ == nullptr) {
    return Err(GlobalHotKeyError{GlobalHotKeyError::Code::Unavailable, 0, "no X connection"});
  }
  ungrab(id);
  // Latin letters' keysyms equal their lower-case ASCII codes.
  std::unique_ptr<xcb_keycode_t, FreeDeleter> codes(
      xcb_key_symbols_get_keycode(symbols_, static_cast<xcb_keysym_t>(static_cast<unsigned char>(letter))));
  if (!codes || codes.get()[0] == XCB_NO_SYMBOL) {
    return Err(GlobalHotKeyError{GlobalHotKeyError::Code::Register, 0,
                                 std::string("no key for '") + letter + "' in the keymap"});
  }
  const std::uint8_t keycode = codes.get()[0];
  const std::uint32_t root = grabRoot();
  for (const std::uint16_t locks : kLockVariants) {
    const xcb_void_cookie_t cookie = xcb_grab_key_checked(connection_, 1, root, kModifiers | locks, keycode,
                                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    std::unique_ptr<xcb_generic_error_t, FreeDeleter> error(xcb_request_check(connection_, cookie));
    if (error) {
      ungrabKeycode(keycode, root);
      xcb_flush(connection_);
      return Err(GlobalHotKeyError{GlobalHotKeyError::Code::Register, error->error_code,
                                   "X refused the grab (error " + std::to_string(error->error_code) + ")"});
    }
  }
  keycodes_[id] = {keycode, root};
  // Checking the replies may have queued events the notifier never sees.
  QTimer::singleShot(0, this, [this] { readEvents(); });
  return {};
}

void XcbGlobalKeyGrabber::ungrab(int id) {
  const auto it = keycodes_.find(id);
  if (it == keycodes_.end() || connection_ == nullptr) return;
  ungrabKeycode(it->second.keycode, it->second.root);
  // Its release may go to another client now: grabbed again, its next
  // press is a press.
  down_.erase(it->second.keycode);
  keycodes_.erase(it);
  xcb_flush(connection_);
  // As for a grab: the round trip may have queued the server's time.
  QTimer::singleShot(0, this, [this] { readEvents(); });
}

std::uint32_t XcbGlobalKeyGrabber::grabRoot() const {
  const std::optional<std::uint32_t> window = place_.window ? place_.window() : std::nullopt;
  if (!window) return defaultRoot_;
  std::unique_ptr<xcb_get_geometry_reply_t, FreeDeleter> geometry(
      xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, *window), nullptr));
  return geometry ? geometry->root : defaultRoot_;
}

void XcbGlobalKeyGrabber::ungrabKeycode(std::uint8_t keycode, std::uint32_t root) {
  xcb_void_cookie_t last{};
  for (const std::uint16_t locks : kLockVariants) {
    last = xcb_ungrab_key_checked(connection_, keycode, root, kModifiers | locks);
  }
  // One round trip: once it answers, the server has released the key, so
  // another client (or a retry) can take it at once. Ungrabbing cannot fail
  // in a way worth reporting.
  std::free(xcb_request_check(connection_, last));
}

void XcbGlobalKeyGrabber::readEvents() {
  if (connection_ == nullptr) return;
  while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
    std::unique_ptr<xcb_generic_event_t, FreeDeleter> event(raw);
    switch (event->response_type & 0x7f) {
      case XCB_KEY_PRESS: {
        const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
        keyPressed(press->detail, press->state, press->time);
        break;
      }
      case XCB_KEY_RELEASE:
        down_.erase(reinterpret_cast<const xcb_key_release_event_t*>(event.get())->detail);
        break;
      case XCB_PROPERTY_NOTIFY: {
        const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
        if (change->window == clockWindow_ && change->atom == clockAtom_ && askedAt_) deliver(change->time);
        break;
      }
      default: break;
    }
  }
}

void XcbGlobalKeyGrabber::keyPressed(std::uint8_t keycode, std::uint16_t state, std::uint32_t time) {
  const auto grabbed =
      std::ranges::find_if(keycodes_, [keycode](const auto& key) { return key.second.keycode == keycode; });
  if (grabbed == keycodes_.end()) return;
  // A held key's repeat: the key went down once.
  if (!down_.insert(keycode).second) return;
  if ((state & ~kLockMask & 0xff) != kModifiers) return;
  waiting_.push_back({grabbed->first, time});
  if (askedAt_) return;  // the change on its way times this press too
  askedAt_ = clock_.continuousNow();
  xcb_change_property(connection_, XCB_PROP_MODE_APPEND, clockWindow_, clockAtom_, XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_flush(connection_);
}

void XcbGlobalKeyGrabber::deliver(std::uint32_t serverNow) {
  const std::chrono::milliseconds askedAt = *askedAt_;
  askedAt_.reset();
  const std::vector<Press> presses = std::exchange(waiting_, {});
  for (const Press& press : presses) {
    // Every press read before the change came before it. The server's time
    // wraps after 49.7 days: the difference is taken modulo 2^32.
    const auto age = std::max<std::int32_t>(0, static_cast<std::int32_t>(serverNow - press.time));
    // Ungrabbed since, as an earlier press's action may do: nobody asks for it.
    if (!keycodes_.contains(press.id) || !onPressed_) continue;
    // Copied: the handler may ungrab and replace itself.
    auto handler = onPressed_;
    handler(press.id, askedAt - std::chrono::milliseconds(age));
  }
}

}  // namespace velmoran
