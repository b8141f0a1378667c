#pragma once

#include <cstdint>
#include <functional>

class QWindow;
struct xcb_connection_t;

namespace velmoran {

// Hears, while on, every press of one of the first three pointer buttons
// anywhere on the display of this application's windows, on any of its
// screens, whatever grab holds it (another program's menu or drag):
// XInput 2's raw events, on Qt's own X connection, which ask nothing of
// the window manager and hold no press up. Hearings share one selection,
// each hearing every press once while on. Off, it costs nothing and takes
// no event from anyone.
// Nothing off X11 or without XInput 2. Main thread; create after the Qt
// application.
class X11PressHearing final {
 public:
  // `pressed` runs on the main thread for each press heard, as Qt comes to
  // it: before the press itself reaches this application's window under it.
  explicit X11PressHearing(std::function<void()> pressed);
  ~X11PressHearing();
  X11PressHearing(const X11PressHearing&) = delete;
  X11PressHearing& operator=(const X11PressHearing&) = delete;

  // Starts hearing; `window`, which exists natively, names the display.
  void hear(QWindow& window);
  void stop();
  // A press heard on Qt's connection; runs `pressed` while on.
  void heard();

 private:
  std::function<void()> pressed_;
  xcb_connection_t* connection_ = nullptr;
  std::uint8_t opcode_ = 0;  // XInput's, once present
  std::uint32_t root_ = 0;   // heard on while not 0
};

}  // namespace velmoran
