/*
 * Measures, shrinks and elides one line of text, keeping the result between paints.
 */
#include "island/elided_label.h"

#include <algorithm>
#include <cmath>

#include <QtGui/QPainter>

namespace velmoran::island {

ElidedLabel::ElidedLabel(QWidget* parent) : PlainLabel(parent) {
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetricsF metrics(font());
  // Rounded up, so a text 80.2 wide asks for 81 and is not cut at its own preferred size.
  return QSize(static_cast<int>(std::ceil(metrics.horizontalAdvance(text()))), static_cast<int>(std::ceil(metrics.height())));
}

// Zero width lets a layout squeeze the label below its text.
QSize ElidedLabel::minimumSizeHint() const { return QSize(0, sizeHint().height()); }

void ElidedLabel::paintEvent(QPaintEvent*) {
  const int width = contentsRect().width();
  if (fitted_.width != width || fitted_.text != text() || fitted_.font != font()) {
    QFont fittedFont = font();
    const double advance = QFontMetricsF(fittedFont).horizontalAdvance(text());
    if (advance > width && minimumScale_ < 1.0 && advance > 0) {
      // With a minimum of 0.85, text 100 wide in 90 shrinks to 0.9; in 50 it stops at 0.85 and is
      // then elided.
      fittedFont.setPointSizeF(fittedFont.pointSizeF() * std::max(minimumScale_, width / advance));
    }
    fitted_ = {text(), font(), width, QFontMetricsF(fittedFont).elidedText(text(), Qt::ElideRight, width), fittedFont};
  }
  QPainter painter(this);
  painter.setFont(fitted_.shownFont);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(contentsRect(), static_cast<int>(alignment() | Qt::TextSingleLine), fitted_.shown);
}

}  // namespace velmoran::island
