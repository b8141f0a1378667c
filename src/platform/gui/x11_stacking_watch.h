#pragma once

#include <cstdint>
#include <functional>

#include <QtCore/QAbstractNativeEventFilter>

class QWidget;
struct xcb_connection_t;

namespace velmoran {

// Tells when another client's top-level window is mapped, unmapped, moved
// or restacked on the X screen of one of this application's windows, which may put it over a window that no
// window manager keeps on top (an override-redirect one) or take a screen
// locker away, and when one of this application's is mapped. Selects the root's
// substructure events beside Qt's own root events, and keeps those events
// from Qt, which would take each for a change of the screens. Nothing runs
// while no window changes. Off X11 it never reports. Main thread; create
// after the Qt application.
class X11StackingWatch final : public QAbstractNativeEventFilter {
 public:
  // On the screen of the top-level `window`, whose native window exists.
  // `restacked` runs on the main thread, inside Qt's event handling: it
  // should only post work. So does `ownMapped`, with the id of one of this
  // application's top-level windows that was just mapped (by anyone).
  X11StackingWatch(const QWidget& window, std::function<void()> restacked,
                   std::function<void(std::uint32_t window)> ownMapped);
  ~X11StackingWatch() override;
  X11StackingWatch(const X11StackingWatch&) = delete;
  X11StackingWatch& operator=(const X11StackingWatch&) = delete;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  std::function<void()> restacked_;
  std::function<void(std::uint32_t)> ownMapped_;
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint32_t ownBase_ = 0;  // this client's resource ids: (id & ~ownMask_) == ownBase_
  std::uint32_t ownMask_ = 0;
  bool passOn_ = false;
};

}  // namespace velmoran
