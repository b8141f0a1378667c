#pragma once

#include <cstdint>
#include <functional>

#include <QtCore/QAbstractNativeEventFilter>

struct xcb_connection_t;

namespace velmoran {

// Whether a compositing manager owns this X screen's _NET_WM_CM_S<n>
// selection, followed through XFixes selection events as managers start and
// quit. Without one, X shows a translucent window's transparent pixels
// black. Off X11 (Wayland, offscreen) the answer is always yes: there is
// nothing to mend. Main thread; create after the Qt application.
class X11CompositorWatch final : public QAbstractNativeEventFilter {
 public:
  // `changed` runs on the main thread with the new answer.
  explicit X11CompositorWatch(std::function<void(bool composited)> changed);
  ~X11CompositorWatch() override;
  X11CompositorWatch(const X11CompositorWatch&) = delete;
  X11CompositorWatch& operator=(const X11CompositorWatch&) = delete;

  bool composited() const { return composited_; }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  bool ownerPresent() const;

  std::function<void(bool)> changed_;
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t selection_ = 0;
  std::uint8_t selectionNotify_ = 0;  // the XFixes event's response type
  bool composited_ = true;
};

}  // namespace velmoran
