#include "platform/gui/xcb_global_key_grabber.h"

#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <array>
#include <cstdlib>
#include <memory>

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

}  // namespace

XcbGlobalKeyGrabber::XcbGlobalKeyGrabber(QObject* parent) : QObject(parent) {}

XcbGlobalKeyGrabber::~XcbGlobalKeyGrabber() {
  if (connection_ == nullptr) return;
  for (const auto& [id, keycode] : keycodes_) ungrabKeycode(keycode);
  xcb_flush(connection_);
  delete notifier_;
  if (symbols_ != nullptr) xcb_key_symbols_free(symbols_);
  xcb_disconnect(connection_);
}

Result<void, GlobalHotKeyError> XcbGlobalKeyGrabber::installHandler(std::function<void(int id)> onPressed) {
  onPressed_ = std::move(onPressed);
  if (connection_ != nullptr) return {};
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return Err(GlobalHotKeyError{GlobalHotKeyError::Code::Unavailable, 0, "DISPLAY is not set"});
  }
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
  if (const int error = xcb_connection_has_error(connection); error != 0) {
    xcb_disconnect(connection);
    return Err(GlobalHotKeyError{GlobalHotKeyError::Code::Unavailable, error,
                                 std::string("cannot connect to X display ") + display});
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(connection);
    return Err(GlobalHotKeyError{GlobalHotKeyError::Code::InstallHandler, 0, "the X display has no such screen"});
  }
  connection_ = connection;
  root_ = screens.data->root;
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
  for (const std::uint16_t locks : kLockVariants) {
    const xcb_void_cookie_t cookie = xcb_grab_key_checked(connection_, 1, root_, kModifiers | locks, keycode,
                                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    std::unique_ptr<xcb_generic_error_t, FreeDeleter> error(xcb_request_check(connection_, cookie));
    if (error) {
      ungrabKeycode(keycode);
      xcb_flush(connection_);
      return Err(GlobalHotKeyError{GlobalHotKeyError::Code::Register, error->error_code,
                                   "X refused the grab (error " + std::to_string(error->error_code) + ")"});
    }
  }
  keycodes_[id] = keycode;
  // Checking the replies may have queued events the notifier never sees.
  QTimer::singleShot(0, this, [this] { readEvents(); });
  return {};
}

void XcbGlobalKeyGrabber::ungrab(int id) {
  const auto it = keycodes_.find(id);
  if (it == keycodes_.end() || connection_ == nullptr) return;
  ungrabKeycode(it->second);
  keycodes_.erase(it);
  xcb_flush(connection_);
}

void XcbGlobalKeyGrabber::ungrabKeycode(std::uint8_t keycode) {
  xcb_void_cookie_t last{};
  for (const std::uint16_t locks : kLockVariants) {
    last = xcb_ungrab_key_checked(connection_, keycode, root_, kModifiers | locks);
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
    if ((event->response_type & 0x7f) != XCB_KEY_PRESS) continue;
    const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
    if ((press->state & ~kLockMask & 0xff) != kModifiers) continue;
    for (const auto& [id, keycode] : keycodes_) {
      if (keycode == press->detail && onPressed_) {
        // Copied: the handler may ungrab and replace itself.
        auto handler = onPressed_;
        handler(id);
        break;
      }
    }
  }
}

}  // namespace velmoran
