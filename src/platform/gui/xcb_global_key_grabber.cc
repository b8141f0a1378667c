#include "platform/gui/xcb_global_key_grabber.h"

#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/clock.h"
#include "platform/gui/x11_input_requests.h"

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

// The major opcode of XInput 2 on `connection`; none without it.
std::optional<std::uint8_t> xInput2(xcb_connection_t* connection) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &x11_input::xInput);
  if (extension == nullptr || extension->present == 0) return std::nullopt;
  // While another client holds the keyboard, the server sends raw events
  // only to clients that said they know XInput 2.1 or later: this says 2.2.
  x11_input::XiQueryVersion version;
  xcb_generic_error_t* error = nullptr;
  std::unique_ptr<std::uint8_t, FreeDeleter> reply(static_cast<std::uint8_t*>(
      xcb_wait_for_reply(connection, x11_input::sendXi(connection, version, true), &error)));
  std::free(error);
  if (!reply) return std::nullopt;
  std::uint16_t major = 0;  // the server's, after the reply's 8-byte header
  std::memcpy(&major, reply.get() + 8, 2);
  if (major < 2) return std::nullopt;
  return extension->major_opcode;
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
  const std::optional<std::uint8_t> opcode = xInput2(connection);
  if (!opcode) {
    xcb_disconnect(connection);
    return Err(GlobalHotKeyError{GlobalHotKeyError::Code::InstallHandler, 0,
                                 "the X server has no XInput 2 to tell a key going down from its repeats"});
  }
  connection_ = connection;
  defaultRoot_ = screens.data->root;
  xiOpcode_ = *opcode;
  constexpr std::string_view kClockAtom = "_VELMORAN_KEY_TIME";
  std::unique_ptr<xcb_intern_atom_reply_t, FreeDeleter> atom(xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, kClockAtom.size(), kClockAtom.data()), nullptr));
  clockAtom_ = atom ? atom->atom : static_cast<std::uint32_t>(XCB_ATOM_WM_NAME);
  makeClockWindow();
  clockBound_ = new QTimer(this);
  clockBound_->setSingleShot(true);
  connect(clockBound_, &QTimer::timeout, this, [this] {
    // What came meanwhile is read first: a main thread held up past the
    // bound finds the answer waiting.
    readEvents();
    if (askedAt_) deliver(std::nullopt);
  });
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
  hearKeysOn(root);
  // Checking the replies may have queued events the notifier never sees.
  QTimer::singleShot(0, this, [this] { readEvents(); });
  return {};
}

void XcbGlobalKeyGrabber::ungrab(int id) {
  const auto it = keycodes_.find(id);
  if (it == keycodes_.end() || connection_ == nullptr) return;
  ungrabKeycode(it->second.keycode, it->second.root);
  wentDown_.erase(it->second.keycode);
  keycodes_.erase(it);
  // No key grabbed, no key-down is heard.
  if (keycodes_.empty()) hearKeysOn(std::nullopt);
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

void XcbGlobalKeyGrabber::hearKeysOn(std::optional<std::uint32_t> root) {
  x11_input::XiSelectRawPresses select;
  select.mask = root ? 1u << x11_input::kXiRawKeyPress : 0;
  const std::set<std::uint32_t> roots = root ? std::set<std::uint32_t>{*root} : std::exchange(hearingOn_, {});
  for (const std::uint32_t each : roots) {
    if (root && !hearingOn_.insert(each).second) continue;
    select.window = each;
    // Unchecked: the root outlives the connection, and a refusal would
    // only leave every press unheard.
    x11_input::sendXi(connection_, select, false, false);
  }
  xcb_flush(connection_);
}

void XcbGlobalKeyGrabber::readEvents() {
  if (connection_ == nullptr) return;
  while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
    std::unique_ptr<xcb_generic_event_t, FreeDeleter> event(raw);
    switch (event->response_type & 0x7f) {
      case 0: {
        // An error of the request for the server's time, matched by its
        // sequence number: another client destroyed the window, say.
        if (askedAt_ && event->sequence == askedSequence_) clockFailed();
        break;
      }
      case XCB_GE_GENERIC: {
        const x11_input::XiRawEvent* down = x11_input::rawKeyDown(*event, xiOpcode_);
        if (down == nullptr) break;
        const auto keycode = static_cast<std::uint8_t>(down->detail);
        const bool grabbed =
            std::ranges::any_of(keycodes_, [keycode](const auto& key) { return key.second.keycode == keycode; });
        if (grabbed) wentDown_[keycode] = down->time;
        break;
      }
      case XCB_KEY_PRESS: {
        const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
        keyPressed(press->detail, press->state, press->time);
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        // Its sequence number is that of the last request of this
        // connection the server had taken: the change asked, or a later
        // write by another client, which makes the press only look earlier.
        const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
        if (change->window == clockWindow_ && change->atom == clockAtom_ && askedAt_ &&
            change->sequence == askedSequence_) {
          deliver(change->time);
        }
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
  // The server reports a key-down before the key event it makes, at the
  // same time; a repeat comes without one.
  const auto down = wentDown_.find(keycode);
  if (down == wentDown_.end() || down->second != time) return;
  wentDown_.erase(down);
  if ((state & ~kLockMask & 0xff) != kModifiers) return;
  waiting_.push_back({grabbed->first, time});
  if (askedAt_) return;  // the change on its way times this press too
  askedAgain_ = false;
  askServerTime();
}

void XcbGlobalKeyGrabber::makeClockWindow() {
  // Unchecked: a window another client destroyed is already gone.
  if (clockWindow_ != 0) xcb_destroy_window(connection_, clockWindow_);
  clockWindow_ = xcb_generate_id(connection_);
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(connection_, 0, clockWindow_, defaultRoot_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
}

void XcbGlobalKeyGrabber::askServerTime() {
  askedAt_ = clock_.continuousNow();
  // Replaced, never appended to: an append fails where another client has
  // set the property with another type or format.
  askedSequence_ = static_cast<std::uint16_t>(
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, clockWindow_, clockAtom_, XCB_ATOM_STRING, 8, 0,
                          nullptr)
          .sequence);
  xcb_flush(connection_);
  clockBound_->start(kClockBound);
}

void XcbGlobalKeyGrabber::clockFailed() {
  if (std::exchange(askedAgain_, true)) {
    deliver(std::nullopt);
    return;
  }
  makeClockWindow();
  askServerTime();
}

void XcbGlobalKeyGrabber::deliver(std::optional<std::uint32_t> serverNow) {
  const std::chrono::milliseconds askedAt = *askedAt_;
  askedAt_.reset();
  clockBound_->stop();
  const std::vector<Press> presses = std::exchange(waiting_, {});
  for (const Press& press : presses) {
    // Every press read before the change came before it. The server's time
    // wraps after 49.7 days: the difference is taken modulo 2^32.
    const auto age = serverNow ? std::max<std::int32_t>(0, static_cast<std::int32_t>(*serverNow - press.time)) : 0;
    // Ungrabbed since, as an earlier press's action may do: nobody asks for it.
    if (!keycodes_.contains(press.id) || !onPressed_) continue;
    // Copied: the handler may ungrab and replace itself.
    auto handler = onPressed_;
    // Untimed, the press is given the clock's start: no later than it was
    // made, and too early for anything shown.
    handler(press.id, serverNow ? askedAt - std::chrono::milliseconds(age) : std::chrono::milliseconds(0));
  }
}

}  // namespace velmoran
