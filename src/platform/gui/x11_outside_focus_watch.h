#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QtCore/QAbstractNativeEventFilter>

struct xcb_connection_t;

namespace velmoran {

// Tells when the user turns to another window while one of this
// application's holds the keyboard, which some window managers never see:
// they take the window that had the keyboard before as active still, so a
// click on it changes nothing, and a key of theirs may name another window
// active without moving the keyboard there. While armed:
// - a press of one of the first three pointer buttons anywhere but on the
//   watched window stops the pointer and the keyboard (a passive grab on the
//   root, taken before any window manager's on the windows below) until the
//   report has returned, and then goes on as if nothing had held it. What
//   the report asks of the server on the application's connection (hand
//   the keyboard to the window clicked) comes before the press and before
//   any key pressed after it;
// - the window manager naming another client's window active
//   (_NET_ACTIVE_WINDOW) is reported with that window.
// Reports once: the watch disarms itself first. Nothing runs while
// disarmed; off X11 it never reports. Main thread; create after the Qt
// application.
class X11OutsideFocusWatch final : public QAbstractNativeEventFilter {
 public:
  // `turnedTo` runs on the main thread inside Qt's event handling, with the
  // window the user turned to: for a click, the client window under the
  // pointer that a window manager handles, else the top-level window there,
  // none on the bare root. Pointer and keyboard may wait while it runs: it
  // should not block.
  explicit X11OutsideFocusWatch(std::function<void(std::optional<std::uint32_t> window)> turnedTo);
  ~X11OutsideFocusWatch() override;
  X11OutsideFocusWatch(const X11OutsideFocusWatch&) = delete;
  X11OutsideFocusWatch& operator=(const X11OutsideFocusWatch&) = delete;

  // Reports the next turn away from the top-level `window`; presses on it
  // go on untouched.
  void arm(std::uint32_t window);
  void disarm();

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  // The window the user clicked, from `topLevel` down.
  std::optional<std::uint32_t> clientUnderPointer(std::uint32_t topLevel) const;
  void report(std::optional<std::uint32_t> window);

  std::function<void(std::optional<std::uint32_t>)> turnedTo_;
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint32_t ownBase_ = 0;  // this client's resource ids: (id & ~ownMask_) == ownBase_
  std::uint32_t ownMask_ = 0;
  std::uint32_t wmState_ = 0;
  std::uint32_t activeAtom_ = 0;
  std::uint32_t window_ = 0;
  std::uint32_t active_ = 0;  // the active window last seen while armed
  bool armed_ = false;
};

}  // namespace velmoran
