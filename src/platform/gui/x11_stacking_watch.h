#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>

#include <QtCore/QAbstractNativeEventFilter>
#include <QtCore/QRect>
#include <QtGui/QRegion>

class QWidget;
struct xcb_connection_t;

namespace velmoran {

// Tells when another client's top-level window is mapped, unmapped, moved
// or restacked on the X screen of one of this application's windows, which may put it over a window that no
// window manager keeps on top (an override-redirect one) or take a screen
// locker away, and when one of this application's is mapped, and which of
// those windows came and went between two looks. Selects the root's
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

  // Runs `then` on the main thread, posted, once every change the X server
  // made before this call has been reported: a marker asked of the server
  // after them comes back behind them. At once off X11.
  void afterChanges(std::function<void()> then);

  // Where other clients' windows mapped since the last call lay, of those
  // that are no longer mapped: windows that came and went between two
  // looks at the stack, which the stack as it is now does not show. In the
  // server's pixels on the screen; `anywhere` where one of them can no
  // longer be placed (destroyed before its place was heard).
  struct Passed {
    QRegion frames;
    bool anywhere = false;
  };
  Passed takePassed();
  // `passed` as the part of the top-level `window` it lay over, in the
  // window's own coordinates (device-independent pixels).
  static QRegion over(const Passed& passed, const QWidget& window);

 private:
  // Another client's top-level window heard of since the last takePassed().
  struct Heard {
    QRect frame;  // the union of the places its events gave
    bool mapped = false;
  };
  static constexpr std::size_t kMaxHeard = 256;
  // Notes where the other client's window an event of `type` names lies,
  // and whether it was mapped; `event` is the event's 32 bytes.
  void hear(std::uint8_t type, const char* event);
  std::function<void()> restacked_;
  std::function<void(std::uint32_t)> ownMapped_;
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint32_t ownBase_ = 0;  // this client's resource ids: (id & ~ownMask_) == ownBase_
  std::uint32_t ownMask_ = 0;
  bool passOn_ = false;
  std::uint32_t marked_ = 0;  // the window whose property change marks a point
  std::uint32_t markAtom_ = 0;
  // The markers on their way, by the sequence number of their request.
  std::deque<std::pair<std::uint16_t, std::function<void()>>> waiting_;
  std::map<std::uint32_t, Heard> heard_;
  bool overflowed_ = false;  // more windows than kMaxHeard were heard
};

}  // namespace velmoran
