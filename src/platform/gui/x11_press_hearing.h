#pragma once

#include <cstdint>
#include <functional>

#include <QtCore/QAbstractNativeEventFilter>

class QWindow;
struct xcb_connection_t;

namespace velmoran {

// Hears, while on, every press of one of the first three pointer buttons
// anywhere on the screen of a window of this application, whatever grab
// holds it (another program's menu or drag): XInput 2's raw events on that
// screen's root, on Qt's own X connection, which ask nothing of the
// window manager and hold no press up. Off, it costs nothing. Nothing off
// X11 or without XInput 2. Main thread; create after the Qt application.
class X11PressHearing final : public QAbstractNativeEventFilter {
 public:
  // `pressed` runs on the main thread for each press heard, as Qt comes to
  // it: before the press itself reaches this application's window under it.
  explicit X11PressHearing(std::function<void()> pressed);
  ~X11PressHearing() override;
  X11PressHearing(const X11PressHearing&) = delete;
  X11PressHearing& operator=(const X11PressHearing&) = delete;

  // Starts hearing on the screen of `window`, which exists natively.
  void hear(QWindow& window);
  void stop();

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  void select(std::uint32_t mask);

  std::function<void()> pressed_;
  xcb_connection_t* connection_ = nullptr;
  std::uint8_t opcode_ = 0;  // XInput's, once present
  std::uint32_t root_ = 0;   // heard on while not 0
};

}  // namespace velmoran
