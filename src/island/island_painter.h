#pragma once

#include <QtGui/QBrush>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QPainterPath>
#include <QtGui/QPixmap>

#include <functional>

#include "island/color.h"

class QPainter;
class QWidget;
class QRectF;
class QPointF;

namespace velmoran::island {

// Drawing helpers every island view shares: colours from our Color values,
// fonts by pixel size, rounded and capsule fills with their border drawn
// inside the edge, and glowing dots. Stateless; main thread (GUI).
struct IslandPainter {
  static QColor qColor(const Color& color);
  static QColor qColor(const char* hex, double opacity = 1) { return qColor(Color::hex(hex).withOpacity(opacity)); }
  // The base font at a size in device-independent pixels and a weight.
  static QFont font(const QFont& base, double pixels, QFont::Weight weight);
  // A rounded rectangle filled with `fill`, then, when `borderWidth` is
  // positive, a border of that width lying wholly inside the shape.
  static void fillRoundedRect(QPainter& painter, const QRectF& rect, double radius, const QBrush& fill,
                              const QBrush& border = Qt::NoBrush, double borderWidth = 0);
  // The same with fully round ends.
  static void fillCapsule(QPainter& painter, const QRectF& rect, const QBrush& fill,
                          const QBrush& border = Qt::NoBrush, double borderWidth = 0);
  // The two capsule outlines of the island, drawn inside the capsule's edge:
  // the quiet one (white at 9 %, 0.8 px: the header's quota capsule, a
  // card's action group) and a tinted one in a colour, opacity and width of
  // the caller's (a card's failure button).
  static void quietCapsuleOutline(QPainter& painter, const QRectF& rect);
  static void tintedCapsuleOutline(QPainter& painter, const QRectF& rect, const char* hex, double opacity,
                                   double width);
  static void fillCircle(QPainter& painter, const QRectF& rect, const QBrush& fill,
                         const QBrush& border = Qt::NoBrush, double borderWidth = 0);
  // A dot of `diameter` with a soft glow of `glowOpacity` reaching `glowRadius` beyond it.
  static void glowDot(QPainter& painter, const QPointF& centre, double diameter, const QColor& color,
                      double glowOpacity, double glowRadius);
  // Draws what `draw` paints into a `size` box at the painter's pixel ratio
  // at `topLeft`, from a pixmap kept under `key`, size and ratio in Qt's
  // pixmap cache: gradients, clipped paths and symbols cost far more to
  // draw than to copy.
  static void drawCached(QPainter& painter, const QString& key, const QPointF& topLeft, const QSizeF& size,
                         const std::function<void(QPainter&)>& draw);
  // The colour a label's text is drawn in.
  static void setTextColor(QWidget& widget, const QColor& color);
  // A top-to-bottom gradient over `rect` through evenly spaced colours.
  static QLinearGradient verticalGradient(const QRectF& rect, std::initializer_list<QColor> colors);
  // From the leading (left) to the trailing edge.
  static QLinearGradient horizontalGradient(const QRectF& rect, std::initializer_list<QColor> colors);
};

// The island's outline: a straight top edge, straight sides and the two
// bottom corners rounded by quadratic curves whose control point is the
// corner. Pure; any thread that may use QPainterPath.
struct IslandPanelShape {
  // min(bottomRadius, half the smaller side), never below 0.
  static double cornerRadius(const QRectF& rect, double bottomRadius);
  static QPainterPath path(const QRectF& rect, double bottomRadius);
};

}  // namespace velmoran::island
