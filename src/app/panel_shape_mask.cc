/*
 * Clips a panel to its outline while composited is off and removes the mask while it is on. The
 * constructor applies nothing yet: the mask first follows a resize or a setComposited call.
 */
#include "app/panel_shape_mask.h"

#include <QtCore/QEvent>
#include <QtGui/QRegion>
#include <QtWidgets/QWidget>

namespace velmoran::app {

PanelShapeMask::PanelShapeMask(QWidget& panel, std::function<QPainterPath(QSize)> outline)
    : QObject(&panel), panel_(panel), outline_(std::move(outline)) {
  panel.installEventFilter(this);
}

void PanelShapeMask::setComposited(bool composited) {
  composited_ = composited;
  update();
}

bool PanelShapeMask::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &panel_ && event->type() == QEvent::Resize) update();
  // False lets the resize go on to the panel itself.
  return false;
}

void PanelShapeMask::update() {
  if (composited_) {
    panel_.clearMask();
    return;
  }
  panel_.setMask(QRegion(outline_(panel_.size()).toFillPolygon().toPolygon()));
}

}  // namespace velmoran::app
