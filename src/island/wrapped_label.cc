/*
 * Wraps plain text by hand with QTextLayout and paints the resulting lines itself. layoutLines()
 * is the single source of line breaks: lineCount(), heightForWidth() and paintEvent() all call it,
 * so the measured height matches the drawn lines when the widths agree. Nothing is cached, so each
 * call lays out the current text, font and line limit afresh.
 */
#include "island/wrapped_label.h"

#include <cmath>

#include <QtGui/QPainter>
#include <QtGui/QTextLayout>

namespace velmoran::island {

WrappedLabel::WrappedLabel(QWidget* parent) : PlainLabel(parent) {
  setWordWrap(true);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

std::vector<WrappedLabel::Line> WrappedLabel::layoutLines(double width) const {
  std::vector<Line> lines;
  const QString content = text();
  QTextLayout layout(content, font());
  QTextOption option;
  // Breaks between words where it can and inside a word where it must, so a long path still wraps.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  const QFontMetricsF metrics(font());
  while (true) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(std::max(width, 1.0));
    // With a limit of 2, this holds once one line is stored, so the second takes everything from
    // its start onward. A limit of 0 never gets here.
    if (maxLines_ > 0 && static_cast<int>(lines.size()) == maxLines_ - 1) {
      // The last allowed line takes the rest of the text, cut to fit.
      const QString rest = content.mid(line.textStart());
      const QString shown = metrics.elidedText(rest, Qt::ElideRight, width);
      lines.push_back({shown, metrics.horizontalAdvance(shown)});
      break;
    }
    lines.push_back({content.mid(line.textStart(), line.textLength()), line.naturalTextWidth()});
  }
  layout.endLayout();
  return lines;
}

int WrappedLabel::lineCount(int width) const { return static_cast<int>(layoutLines(width).size()); }

int WrappedLabel::heightForWidth(int width) const {
  // A layout may offer more room than the label takes; it wraps at its own width.
  const int taken = std::min(width, maximumWidth());
  // Counts at least one line, so the label keeps a line's height. Spacing goes only between lines:
  // 3 lines of 16 px with 4 px extra give 48 + 8 = 56.
  const auto count = static_cast<double>(std::max<std::size_t>(1, layoutLines(taken).size()));
  const QFontMetricsF metrics(font());
  return static_cast<int>(std::ceil(count * metrics.height() + (count - 1) * extraSpacing_));
}

QSize WrappedLabel::sizeHint() const {
  const QFontMetricsF metrics(font());
  const int natural = static_cast<int>(std::ceil(metrics.horizontalAdvance(text())));
  // QWIDGETSIZE_MAX is Qt's value for no maximum; the hint is then the width of the unwrapped
  // text.
  const int width = maximumWidth() < QWIDGETSIZE_MAX ? std::min(natural, maximumWidth()) : natural;
  return {width, heightForWidth(width)};
}

QSize WrappedLabel::minimumSizeHint() const { return {0, static_cast<int>(std::ceil(QFontMetricsF(font()).height()))}; }

void WrappedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.setFont(font());
  const QRectF box = contentsRect();
  const QFontMetricsF metrics(font());
  const std::vector<Line> lines = layoutLines(box.width());
  double y = box.top();
  for (const Line& line : lines) {
    double x = box.left();
    // The line's own width sets the offset: 120 px of text in a 200 px box starts 40 px in when
    // centred, 80 px when right-aligned.
    if (alignment() & Qt::AlignHCenter) x += (box.width() - line.width) / 2;
    else if (alignment() & Qt::AlignRight) x += box.width() - line.width;
    // drawText() takes the baseline at this point, hence the ascent added to the line's top.
    painter.drawText(QPointF(x, y + metrics.ascent()), line.text);
    y += metrics.height() + extraSpacing_;
  }
}

}  // namespace velmoran::island
