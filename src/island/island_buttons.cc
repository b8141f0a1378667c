/*
 * Draws the island's clickable controls by hand and keeps their look in step with the pointer. The
 * text button holds a hover flag that its paint code reads to pick a fill. The round buttons paint
 * whatever style they hold instead: IconButton turns its active and hover flags into a fresh style
 * in restyle(), and setRoundStyle() stores it and schedules the repaint. Enter and leave handlers
 * change the flag first, then pass the event on to the base class.
 */
#include "island/island_buttons.h"

#include <QtGui/QPainter>

#include "island/island_painter.h"
#include "island/plain_label.h"
#include "island/symbol_icons.h"

namespace velmoran::island {

namespace {

QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

IslandTextButton::IslandTextButton(Kind kind, const std::string& title, QWidget* parent)
    : QAbstractButton(parent), kind_(kind) {
  setText(fromUtf8(title));
  setFont(IslandPainter::font(font(), 12, kind == Kind::Primary ? QFont::DemiBold : QFont::Medium));
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Fractions are rounded up so the title keeps its full width: 40.3 px of text gives ceil(64.3) =
// 65. The fixed size policy makes a layout hold the button at this size.
QSize IslandTextButton::sizeHint() const {
  const QFontMetricsF metrics(font());
  return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text()) + 24)),
          static_cast<int>(std::ceil(metrics.height() + 12))};
}

void IslandTextButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void IslandTextButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void IslandTextButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRectF box = rect();
  if (kind_ == Kind::Primary) {
    // A gradient is redrawn on each paint, while the secondary capsule's plain colours come from
    // the pixmap cache, with one pixmap for each hover look.
    const QLinearGradient fill = hovered_ ? IslandPainter::horizontalGradient(
                                                box, {IslandPainter::qColor("#38BDF8"), IslandPainter::qColor("#6366F1")})
                                          : IslandPainter::horizontalGradient(
                                                box, {IslandPainter::qColor("#0284C7"), IslandPainter::qColor("#4F46E5")});
    IslandPainter::fillCapsule(painter, box, fill);
    painter.setPen(Qt::white);
  } else {
    IslandPainter::fillCapsule(painter, box, QColor(255, 255, 255, hovered_ ? 31 : 18), QColor(255, 255, 255, 26), 0.8);
    painter.setPen(IslandPainter::qColor("#CBD5E1"));
  }
  painter.setFont(font());
  painter.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, text());
}

RoundSymbolButton::RoundSymbolButton(const std::string& symbol, const std::string& label,
                                     const RoundSymbolStyle& style, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol), style_(style) {
  setToolTip(plainToolTip(label));
  setAccessibleName(fromUtf8(label));
  // The size is taken once, from the style given here. setRoundStyle() does not resize, so a later
  // style must keep the same `side`.
  setFixedSize(sizeHint());
  setCursor(Qt::PointingHandCursor);
}

QSize RoundSymbolButton::sizeHint() const {
  const int side = static_cast<int>(std::ceil(style_.side));
  return {side, side};
}

void RoundSymbolButton::setSymbol(const std::string& symbol) {
  if (symbol == symbol_) return;
  symbol_ = symbol;
  update();
}

void RoundSymbolButton::setRoundStyle(const RoundSymbolStyle& style) {
  style_ = style;
  update();
}

void RoundSymbolButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const double side = style_.side;
  // Without a border width the brush is NoBrush, which keeps an unset border colour out of the
  // cache key.
  IslandPainter::fillCircle(painter, QRectF(0, 0, side, side), style_.fill,
                            style_.borderWidth > 0 ? QBrush(style_.border) : QBrush(Qt::NoBrush), style_.borderWidth);
  // The symbol's box is centred in the circle: a 16 px box in a 28 px circle starts at (28 - 16) /
  // 2 = 6.
  const double symbol = SymbolIcons::side(style_.symbolSize);
  SymbolIcons::paint(painter, symbol_, QRectF((side - symbol) / 2, (side - symbol) / 2, symbol, symbol), style_.tint);
}

namespace {

// The values are positional, so they must follow the field order of RoundSymbolStyle.
RoundSymbolStyle iconButtonStyle(bool active, bool hovered) {
  return {28, 13, QColor(255, 255, 255, hovered ? 31 : 15), QColor(), 0,
          active ? IslandPainter::qColor("#38BDF8") : IslandPainter::qColor(hovered ? "#F8FAFC" : "#CBD5E1")};
}

}  // namespace

// The base class is built before active_ and hovered_ are initialised, so the resting style is
// asked for with literal false values.
IconButton::IconButton(const std::string& symbol, const std::string& label, QWidget* parent)
    : RoundSymbolButton(symbol, label, iconButtonStyle(false, false), parent) {
  setAttribute(Qt::WA_Hover);
}

void IconButton::restyle() { setRoundStyle(iconButtonStyle(active_, hovered_)); }

void IconButton::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  restyle();
}

void IconButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  restyle();
  RoundSymbolButton::enterEvent(event);
}

void IconButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  restyle();
  RoundSymbolButton::leaveEvent(event);
}

}  // namespace velmoran::island
