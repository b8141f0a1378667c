#include "island/plain_label.h"

#include "island/island_painter.h"

namespace velmoran::island {

PlainLabel::PlainLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

void PlainLabel::setText(std::string_view text) {
  QLabel::setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  updateGeometry();
}

void PlainLabel::setColor(const QColor& color) { IslandPainter::setTextColor(*this, color); }

}  // namespace velmoran::island
