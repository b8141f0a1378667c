/*
 * Measures and paints a button from one style value. sizeHint, heightForWidth and paintEvent each
 * add up the same symbol side, spacing and padding, so a layout change in one must be made in the
 * others or titles get cut. The `leading` flag chooses between a wrapping full-width row and a
 * single centred line. Hovering is read at paint time and changes colours only, never the size.
 */
#include "island/card_button.h"

#include <cmath>

#include <QtGui/QFontDatabase>
#include <QtGui/QPainter>

#include "island/island_painter.h"
#include "island/symbol_icons.h"

namespace velmoran::island {

CardButton::CardButton(const CardButtonStyle& style, const std::string& title, QWidget* parent)
    : QAbstractButton(parent), style_(style) {
  setText(QString::fromStdString(title));
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);  // repainted as the pointer comes and goes
  // The size policy and the fixed size are taken from the style given here, and setStyle does not
  // redo them, so `leading` and `fixedSize` should stay the same for the button's whole life.
  QSizePolicy policy(style.leading ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
  policy.setHeightForWidth(style.leading);
  setSizePolicy(policy);
  if (style.fixedSize.isValid()) setFixedSize(style.fixedSize);
}

CardButton* CardButton::chip(const CardButtonStyle& style, const std::string& title, const char* objectName,
                             QWidget* parent) {
  auto* made = new CardButton(style, title, parent);
  made->setObjectName(QString::fromUtf8(objectName));
  // The mouse passes through to the widget beneath, so a chip does not block clicks meant for its
  // card.
  made->setAttribute(Qt::WA_TransparentForMouseEvents);
  made->setFocusPolicy(Qt::NoFocus);
  // Takes back the hand cursor that the constructor has just set.
  made->unsetCursor();
  return made;
}

void CardButton::setStyle(const CardButtonStyle& style) {
  style_ = style;
  updateGeometry();
  // A style that differs only in colour leaves the geometry as it was, so the repaint has to be
  // asked for separately.
  update();
}

void CardButton::setTitle(const std::string& title) {
  const QString text = QString::fromStdString(title);
  // An unchanged title costs no layout pass, which matters because callers set it on each refresh.
  if (text == this->text()) return;
  setText(text);
  updateGeometry();
}

QFont CardButton::titleFont() const {
  QFont base = style_.monospace ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : font();
  return IslandPainter::font(base, style_.titleSize, style_.titleWeight);
}

// With a symbol side of 14, spacing 3, a title 40 wide and horizontal padding 8 the width is 14 +
// 3 + 40 + 16 = 73. Sizes are rounded up, since a lost fraction would elide the title.
QSize CardButton::sizeHint() const {
  if (style_.fixedSize.isValid()) return style_.fixedSize;
  const QFontMetricsF metrics(titleFont());
  double width = 0;
  double height = 0;
  if (!style_.symbol.empty()) {
    width += SymbolIcons::side(style_.symbolSize);
    height = SymbolIcons::side(style_.symbolSize);
  }
  if (!text().isEmpty()) {
    if (width > 0) width += style_.spacing;
    width += metrics.horizontalAdvance(text());
    height = std::max(height, metrics.height());
  }
  return {static_cast<int>(std::ceil(width + 2 * style_.paddingX)),
          static_cast<int>(std::ceil(height + 2 * style_.paddingY))};
}

QSize CardButton::minimumSizeHint() const {
  const QSize hint = sizeHint();
  // A leading row may shrink to 60 because its title can wrap; a single line asks for its full
  // width.
  return style_.leading ? QSize(std::min(hint.width(), 60), hint.height()) : hint;
}

int CardButton::heightForWidth(int width) const {
  if (!style_.leading) return sizeHint().height();
  const double symbolSide = style_.symbol.empty() ? 0 : SymbolIcons::side(style_.symbolSize);
  // For a width of 300, padding 10, a symbol side of 16 and spacing 8, the title wraps within 300
  // - 20 - 24 = 256.
  const double textWidth = width - 2 * style_.paddingX - (symbolSide > 0 ? symbolSide + style_.spacing : 0);
  // The very tall rectangle lets the lines run on freely. The minimum width of 1 keeps it valid
  // when the row is narrower than its padding and symbol.
  const QRectF lines = QFontMetricsF(titleFont()).boundingRect(QRectF(0, 0, std::max(1.0, textWidth), 1e6),
                                                               Qt::TextWordWrap, text());
  return static_cast<int>(std::ceil(std::max(lines.height(), symbolSide) + 2 * style_.paddingY));
}

void CardButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box(rect());
  const QColor fill = underMouse() && style_.hoveredFill.isValid() ? style_.hoveredFill : style_.fill;
  const QBrush border = style_.borderWidth > 0 ? QBrush(style_.border) : QBrush(Qt::NoBrush);
  if (fill.alpha() > 0 || style_.borderWidth > 0) {
    if (style_.radius < 0) {
      IslandPainter::fillCapsule(painter, box, fill, border, style_.borderWidth);
    } else {
      IslandPainter::fillRoundedRect(painter, box, style_.radius, fill, border, style_.borderWidth);
    }
  }
  const QColor content = underMouse() && style_.hoveredContent.isValid() ? style_.hoveredContent : style_.content;
  const QFont font = titleFont();
  const QFontMetricsF metrics(font);
  const double symbolSide = style_.symbol.empty() ? 0 : SymbolIcons::side(style_.symbolSize);
  const double textWidth = text().isEmpty() ? 0 : metrics.horizontalAdvance(text());
  const double gap = symbolSide > 0 && textWidth > 0 ? style_.spacing : 0;
  const double inner = box.width() - 2 * style_.paddingX;
  // Capped at the inner width, so content that is too wide starts at the padding and not left of
  // it. With 80 inside, content of 50 starts 15 past the padding and content of 100 starts right
  // at it.
  const double used = std::min(inner, symbolSide + gap + textWidth);
  double x = style_.leading ? style_.paddingX : style_.paddingX + (inner - used) / 2;
  if (symbolSide > 0) {
    SymbolIcons::paint(painter, style_.symbol, QRectF(x, (box.height() - symbolSide) / 2, symbolSide, symbolSide),
                       content);
    x += symbolSide + gap;
  }
  if (textWidth > 0) {
    painter.setFont(font);
    painter.setPen(content);
    // `x` already lies past the symbol and its gap, so this is the room left up to the right
    // padding.
    const double available = box.width() - style_.paddingX - x;
    if (style_.leading) {
      const QRectF area(x, style_.paddingY, available, box.height() - 2 * style_.paddingY);
      painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, text());
    } else {
      // A title that fits comes back unchanged; a longer one ends in an ellipsis.
      const QString shown = metrics.elidedText(text(), Qt::ElideRight, available);
      painter.drawText(QRectF(x, 0, available, box.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                       shown);
    }
  }
}

}  // namespace velmoran::island
