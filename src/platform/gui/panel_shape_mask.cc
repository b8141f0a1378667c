/*
 * Cuts a panel to its outline while no compositor is running, and lifts the mask when one is.
 * Compositor changes and panel resizes both end in update(), which redoes the mask from the
 * current state and size.
 */
#include "platform/gui/panel_shape_mask.h"

#include <QtCore/QEvent>
#include <QtGui/QRegion>
#include <QtWidgets/QWidget>

#include "platform/gui/x11_compositor_watch.h"

namespace velmoran {

PanelShapeMask::PanelShapeMask(QWidget& panel, std::function<QPainterPath(QSize)> outline)
    : QObject(&panel), panel_(panel), outline_(std::move(outline)) {
  panel.installEventFilter(this);
}

PanelShapeMask::~PanelShapeMask() = default;

std::function<QPainterPath(QSize)> PanelShapeMask::roundedRect(double radius) {
  return [radius](QSize size) {
    QPainterPath outline;
    outline.addRoundedRect(QRectF(QPointF(), size), radius, radius);
    return outline;
  };
}

void PanelShapeMask::followCompositor() {
  compositor_ = std::make_unique<X11CompositorWatch>([this](bool composited) { setComposited(composited); });
  // Applies the present state at once, without waiting for a change to be reported.
  setComposited(compositor_->composited());
}

void PanelShapeMask::setComposited(bool composited) {
  composited_ = composited;
  update();
}

bool PanelShapeMask::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &panel_ && event->type() == QEvent::Resize) update();
  // False lets the panel handle the resize itself as well.
  return false;
}

void PanelShapeMask::update() {
  if (composited_) {
    panel_.clearMask();
    return;
  }
  // A mask works in whole pixels, so the curve is rounded to integer points.
  panel_.setMask(QRegion(outline_(panel_.size()).toFillPolygon().toPolygon()));
}

}  // namespace velmoran
