/*
 * Shows outside text literally: labels are fixed to plain text, and a tooltip is escaped only
 * where Qt might take it for markup.
 */
#include "island/plain_label.h"

#include <QtGui/QTextDocument>

#include "island/island_painter.h"
#include "platform/gui/qt_text.h"

namespace velmoran::island {

PlainLabel::PlainLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

void PlainLabel::setText(std::string_view text) {
  QLabel::setText(qtText(text));
  // A longer or shorter text changes the size hint, so the layout must ask again.
  updateGeometry();
}

QString plainToolTip(std::string_view text) {
  const QString plain = qtText(text);
  return Qt::mightBeRichText(plain) ? Qt::convertFromPlainText(plain, Qt::WhiteSpaceNormal) : plain;
}

void PlainLabel::setColor(const QColor& color) { IslandPainter::setTextColor(*this, color); }

}  // namespace velmoran::island
