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
  QPainter painter(this);
  QFont font = this->font();
  const double width = contentsRect().width();
  double advance = QFontMetricsF(font).horizontalAdvance(text());
  if (advance > width && minimumScale_ < 1.0 && advance > 0) {
    const double scale = std::max(minimumScale_, width / advance);
    font.setPointSizeF(font.pointSizeF() * scale);
    painter.setFont(font);
  }
  const QFontMetricsF metrics(font);
  const QString shown = metrics.elidedText(text(), Qt::ElideRight, width);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(contentsRect(), static_cast<int>(alignment() | Qt::TextSingleLine), shown);
}

}  // namespace velmoran::island
