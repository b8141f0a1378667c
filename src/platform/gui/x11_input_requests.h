#pragma once

#include <sys/uio.h>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdint>

// XInput 2's requests and raw press event as this application's X code
// sends and reads them, built here: its client library is not needed for
// two requests and four fields. For the platform's own X code only.
namespace velmoran::x11_input {

constexpr std::uint8_t kXiQueryVersion = 47;
constexpr std::uint8_t kXiSelectEvents = 46;
// The master pointers' presses only: with every device selected, X.Org
// 21.1 no longer handed a press beside a window holding the pointer grab
// (the tray panel's, which closes on it) to that window.
constexpr std::uint16_t kXiAllMasterDevices = 1;
constexpr std::uint16_t kXiRawButtonPress = 15;
constexpr std::uint16_t kXiRawKeyPress = 13;
// A key event's flag: the keyboard's auto-repeat of a key held down.
constexpr std::uint32_t kXiKeyRepeat = 1u << 16;

struct XiQueryVersion {
  std::uint8_t majorOpcode = 0;  // filled in by xcb
  std::uint8_t minorOpcode = kXiQueryVersion;
  std::uint16_t length = 0;  // filled in by xcb
  std::uint16_t major = 2;
  std::uint16_t minor = 2;
};
static_assert(sizeof(XiQueryVersion) == 8);

// Selects the master pointers' raw presses on `window`; a mask of 0 stops.
struct XiSelectRawPresses {
  std::uint8_t majorOpcode = 0;
  std::uint8_t minorOpcode = kXiSelectEvents;
  std::uint16_t length = 0;
  std::uint32_t window = 0;
  std::uint16_t masks = 1;
  std::uint16_t pad = 0;
  std::uint16_t device = kXiAllMasterDevices;
  std::uint16_t maskUnits = 1;
  std::uint32_t mask = 1u << kXiRawButtonPress;
};
static_assert(sizeof(XiSelectRawPresses) == 20);

// The head of a raw device event, as it comes (a generic event).
struct XiRawEvent {
  std::uint8_t responseType;
  std::uint8_t extension;
  std::uint16_t sequence;
  std::uint32_t length;
  std::uint16_t type;
  std::uint16_t device;
  std::uint32_t time;
  std::uint32_t detail;  // the button, or the key's keycode
  std::uint16_t source;
  std::uint16_t valuatorsLength;
  std::uint32_t flags;
};

inline xcb_extension_t xInput = {"XInputExtension", 0};

// Sends one XInput request; xcb fills in its opcode and length. Checked:
// its error waits for xcb_request_check instead of the event queue.
template <typename Request>
unsigned int sendXi(xcb_connection_t* connection, Request& request, bool replies, bool checked = true) {
  // xcb writes its own header into the two slots before the first part.
  iovec parts[3] = {};
  parts[2].iov_base = &request;
  parts[2].iov_len = sizeof request;
  const std::uint8_t isVoid = replies ? 0 : 1;
  const xcb_protocol_request_t protocol = {1, &xInput, request.minorOpcode, isVoid};
  return xcb_send_request(connection, checked ? XCB_REQUEST_CHECKED : 0, parts + 2, &protocol);
}

// `event` as a raw press of one of the first three buttons from the
// extension whose major opcode is `opcode`; none for any other event.
inline const XiRawEvent* rawClickPress(const xcb_generic_event_t& event, std::uint8_t opcode) {
  // The server's own events only; another client may send made-up ones.
  if (event.response_type != XCB_GE_GENERIC) return nullptr;
  const auto& raw = reinterpret_cast<const XiRawEvent&>(event);
  const bool press = raw.extension == opcode && raw.type == kXiRawButtonPress && raw.detail >= 1 && raw.detail <= 3;
  return press ? &raw : nullptr;
}

// `event` as a raw key-down (no auto-repeat) from the extension whose major
// opcode is `opcode`; none for any other event. The server sends one for
// every key that goes down, whichever client the key event itself goes to
// or holds the keyboard (XInput 2.1 on), and none for the keyboard's
// auto-repeat.
inline const XiRawEvent* rawKeyDown(const xcb_generic_event_t& event, std::uint8_t opcode) {
  if (event.response_type != XCB_GE_GENERIC) return nullptr;
  const auto& raw = reinterpret_cast<const XiRawEvent&>(event);
  const bool down = raw.extension == opcode && raw.type == kXiRawKeyPress && (raw.flags & kXiKeyRepeat) == 0;
  return down ? &raw : nullptr;
}

}  // namespace velmoran::x11_input
