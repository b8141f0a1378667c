#pragma once

#include <cstdint>
#include <functional>

#include <QtCore/QAbstractNativeEventFilter>

namespace velmoran {

// Whether the X server's screen saver is on (blanking the screen or showing
// its own window, the MIT-SCREEN-SAVER extension's state), followed through
// the extension's notify events: nothing runs while it stays as it is. Never
// on where the server has no such extension, or off X11. Main thread; create
// after the Qt application.
class X11ScreenSaverWatch final : public QAbstractNativeEventFilter {
 public:
  // `changed` runs on the main thread, inside Qt's event handling, with the
  // new state: it should only post work.
  explicit X11ScreenSaverWatch(std::function<void(bool on)> changed);
  ~X11ScreenSaverWatch() override;
  X11ScreenSaverWatch(const X11ScreenSaverWatch&) = delete;
  X11ScreenSaverWatch& operator=(const X11ScreenSaverWatch&) = delete;

  bool on() const { return on_; }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  std::function<void(bool)> changed_;
  bool watching_ = false;
  std::uint8_t notify_ = 0;  // the extension's notify event's response type
  bool on_ = false;
};

}  // namespace velmoran
