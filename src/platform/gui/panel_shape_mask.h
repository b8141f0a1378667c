#pragma once

#include <functional>
#include <memory>

#include <QtCore/QObject>
#include <QtCore/QSize>
#include <QtGui/QPainterPath>

class QWidget;

namespace velmoran {

class X11CompositorWatch;

// Cuts a translucent window (the island's panels, the tray panel, the
// island's menus) to its rounded outline while no compositor draws its
// transparent pixels (which X shows black then), and lifts the cut while
// one does. The outline follows every resize. Borrows the window, which
// owns this object; main thread only.
class PanelShapeMask final : public QObject {
 public:
  PanelShapeMask(QWidget& panel, std::function<QPainterPath(QSize)> outline);
  ~PanelShapeMask() override;

  // The outline of a rectangle rounded by `radius` at all four corners.
  static std::function<QPainterPath(QSize)> roundedRect(double radius);

  // Whether a compositor runs; the mask applies when not.
  void setComposited(bool composited);
  // Follows the X server's compositor from now on through a watch of its
  // own, for a window that no shared watch tells.
  void followCompositor();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void update();

  QWidget& panel_;
  std::function<QPainterPath(QSize)> outline_;
  bool composited_ = true;
  std::unique_ptr<X11CompositorWatch> compositor_;
};

}  // namespace velmoran
