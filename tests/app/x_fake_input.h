#pragma once

#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <sys/uio.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <QtCore/QPoint>

// Pointer and key input made up on a private X display as a user's hands
// make it (the XTEST extension's FakeInput), on the test's own connection:
// what is queued goes out in one write at send(), so the server has it all
// before any client can answer its first event, as when a user clicks and
// types at once. Requests are built here: the extension's client library
// is not needed for four fields.
namespace velmoran::x_fake_input {

class FakeInput {
 public:
  explicit FakeInput(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_) != 0) return;
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    root_ = xcb_setup_roots_iterator(setup).data->root;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count), nullptr);
    if (mapping != nullptr) {
      const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping);
      for (int code = count - 1; code >= 0; --code) {
        codes_[symbols[code * mapping->keysyms_per_keycode]] = static_cast<std::uint8_t>(setup->min_keycode + code);
      }
      std::free(mapping);
    }
    xcb_query_extension_reply_t* extension =
        xcb_query_extension_reply(connection_, xcb_query_extension(connection_, 5, "XTEST"), nullptr);
    ok_ = extension != nullptr && extension->present != 0;
    std::free(extension);
  }
  ~FakeInput() { xcb_disconnect(connection_); }
  FakeInput(const FakeInput&) = delete;
  FakeInput& operator=(const FakeInput&) = delete;

  bool ok() const { return ok_; }

  // A click of the first button at `at`.
  FakeInput& click(QPoint at) {
    fake(XCB_MOTION_NOTIFY, 0, at);
    fake(XCB_BUTTON_PRESS, 1);
    fake(XCB_BUTTON_RELEASE, 1);
    return *this;
  }
  // Each character pressed and let go: a letter or digit, '\n' for Enter.
  FakeInput& type(const std::string& text) {
    for (const char c : text) {
      const xcb_keysym_t symbol = c == '\n' ? 0xFF0D : static_cast<xcb_keysym_t>(c);
      const std::uint8_t code = codes_.contains(symbol) ? codes_[symbol] : 0;
      fake(XCB_KEY_PRESS, code);
      fake(XCB_KEY_RELEASE, code);
    }
    return *this;
  }
  // Keys held down together, in this order, and let go in the other: a
  // shortcut such as Ctrl+Alt+Y ({0xFFE3, 0xFFE9, 'y'}).
  FakeInput& chord(std::initializer_list<xcb_keysym_t> symbols) {
    std::vector<std::uint8_t> codes;
    for (const xcb_keysym_t symbol : symbols) codes.push_back(codes_.contains(symbol) ? codes_[symbol] : 0);
    for (const std::uint8_t code : codes) fake(XCB_KEY_PRESS, code);
    for (auto code = codes.rbegin(); code != codes.rend(); ++code) fake(XCB_KEY_RELEASE, *code);
    return *this;
  }
  // Sends what was queued, in one write, and waits until the server has
  // taken it.
  void send() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

 private:
  // XTestFakeInput: minor opcode 2, nine 4-byte units.
  struct Request {
    std::uint8_t majorOpcode = 0;  // filled in by xcb
    std::uint8_t minorOpcode = 2;
    std::uint16_t length = 0;      // filled in by xcb
    std::uint8_t type = 0;
    std::uint8_t detail = 0;
    std::uint16_t pad0 = 0;
    std::uint32_t time = 0;        // now
    std::uint32_t root = 0;
    std::uint32_t pad1[2] = {};
    std::int16_t rootX = 0;
    std::int16_t rootY = 0;
    std::uint8_t pad2[7] = {};
    std::uint8_t deviceId = 0;     // the core devices
  };
  static_assert(sizeof(Request) == 36);

  void fake(std::uint8_t type, std::uint8_t detail, QPoint at = {}) {
    static xcb_extension_t extension = {"XTEST", 0};
    Request request;
    request.type = type;
    request.detail = detail;  // for motion: 0, absolute
    request.root = root_;
    request.rootX = static_cast<std::int16_t>(at.x());
    request.rootY = static_cast<std::int16_t>(at.y());
    // xcb writes its own header into the two slots before the first part.
    iovec parts[4] = {};
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    const xcb_protocol_request_t protocol = {1, &extension, 2, 1};
    xcb_send_request(connection_, 0, parts + 2, &protocol);
  }

  xcb_connection_t* connection_;
  xcb_window_t root_ = 0;
  std::map<xcb_keysym_t, std::uint8_t> codes_;  // the first code of each symbol
  bool ok_ = false;
};

}  // namespace velmoran::x_fake_input
