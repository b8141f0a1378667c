#include "island/elided_label.h"

#include <QtGui/QPainter>

#include "island/island_painter.h"

namespace velmoran::island {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(std::string_view text) {
  QLabel::setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void ElidedLabel::setColor(const QColor& color) { IslandPainter::setTextColor(*this, color); }

QSize ElidedLabel::sizeHint() const {
  const QFontMetricsF metrics(font());
  return QSize(static_cast<int>(std::ceil(metrics.horizontalAdvance(text()))), static_cast<int>(std::ceil(metrics.height())));
}

QSize ElidedLabel::minimumSizeHint() const { return QSize(0, sizeHint().height()); }

void ElidedLabel::paintEvent(QPaintEvent*) {
  const int width = contentsRect().width();
  if (fitted_.width != width || fitted_.text != text() || fitted_.font != font()) {
    QFont fittedFont = font();
    const double advance = QFontMetricsF(fittedFont).horizontalAdvance(text());
    if (advance > width && minimumScale_ < 1.0 && advance > 0) {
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
