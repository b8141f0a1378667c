/*
 * Paints one filled shape, choosing capsule, plain rectangle or rounded rectangle from the radius;
 * the setters store a value and ask for a repaint.
 */
#include "island/filled_shape.h"

#include <QtGui/QPainter>

#include "island/island_painter.h"

namespace velmoran::island {

FilledShape::FilledShape(double radius, const QColor& fill, QWidget* parent)
    : QWidget(parent), radius_(radius), fill_(fill) {}

void FilledShape::setFill(const QColor& fill) {
  fill_ = fill;
  update();
}

void FilledShape::setBorder(const QColor& color, double width) {
  border_ = color;
  borderWidth_ = width;
  update();
}

void FilledShape::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRectF box(rect());
  const QBrush border = borderWidth_ > 0 ? QBrush(border_) : QBrush(Qt::NoBrush);
  // kRound is -1, so it must be tested before the `<= 0` branch, which draws square corners and no
  // border.
  if (radius_ == kRound) {
    IslandPainter::fillCapsule(painter, box, fill_, border, borderWidth_);
    if (quietOutline_) IslandPainter::quietCapsuleOutline(painter, box);
  } else if (radius_ <= 0) {
    painter.fillRect(box, fill_);
  } else {
    IslandPainter::fillRoundedRect(painter, box, radius_, fill_, border, borderWidth_);
  }
}

}  // namespace velmoran::island
