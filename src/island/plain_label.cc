#include "island/plain_label.h"

#include <QtGui/QTextDocument>

#include "island/island_painter.h"

namespace velmoran::island {

PlainLabel::PlainLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

void PlainLabel::setText(std::string_view text) {
  QLabel::setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  updateGeometry();
}

QString plainToolTip(std::string_view text) {
  const QString plain = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  return Qt::mightBeRichText(plain) ? Qt::convertFromPlainText(plain, Qt::WhiteSpaceNormal) : plain;
}

void PlainLabel::setColor(const QColor& color) { IslandPainter::setTextColor(*this, color); }

}  // namespace velmoran::island
