/*
 * Turns the island's colours, sizes and shapes into Qt painting calls. The rounded rectangle,
 * capsule and circle helpers differ in the corner radius they work out; they meet in fillInset(),
 * which sends plain colours through drawCached() and draws gradients directly. Both routes end in
 * drawInset(), so a shape looks the same whether it was cached or not. The glowing dot, the
 * gradient builders and the panel outline stand apart from that path, and the one state shared
 * between calls is Qt's pixmap cache.
 */
#include "island/island_painter.h"

#include <algorithm>

#include <cmath>

#include <QtGui/QLinearGradient>
#include <QtGui/QPixmapCache>
#include <QtGui/QPainter>
#include <QtGui/QRadialGradient>
#include <QtWidgets/QWidget>

namespace velmoran::island {

// The opacity alone is clamped to 0..1; red, green and blue pass through as they are.
QColor IslandPainter::qColor(const Color& color) {
  return QColor::fromRgbF(static_cast<float>(color.red), static_cast<float>(color.green),
                          static_cast<float>(color.blue), static_cast<float>(std::clamp(color.opacity, 0.0, 1.0)));
}

QFont IslandPainter::font(const QFont& base, double pixels, QFont::Weight weight) {
  QFont font = base;
  // Qt lays text out at 96 logical dots per inch under its high-DPI scaling,
  // so a point is 4/3 of a device-independent pixel.
  font.setPointSizeF(pixels * 72.0 / 96.0);
  font.setWeight(weight);
  return font;
}

// `key` must name everything `draw` depends on apart from size and pixel ratio, or two different
// pictures would share one pixmap. `draw` runs only on a cache miss and may not run at all, so it
// must have no other effects. It paints from (0, 0) in logical units, not at `topLeft`.
void IslandPainter::drawCached(QPainter& painter, const QString& key, const QPointF& topLeft, const QSizeF& size,
                               const std::function<void(QPainter&)>& draw) {
  const double ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
  const QString fullKey = key + QLatin1Char('@') + QString::number(size.width()) + QLatin1Char('x') +
                          QString::number(size.height()) + QLatin1Char('@') + QString::number(ratio);
  QPixmap pixmap;
  if (!QPixmapCache::find(fullKey, &pixmap)) {
    // The pixmap is sized in device pixels, rounded up: a 28 x 28 box at ratio 1.5 needs 42 x 42.
    // Setting the ratio afterwards lets `draw` keep using the 28 x 28 coordinates.
    pixmap = QPixmap(QSize(static_cast<int>(std::ceil(size.width() * ratio)), static_cast<int>(std::ceil(size.height() * ratio))));
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap's contents are undefined, so it is cleared before anything is blended onto it.
    pixmap.fill(Qt::transparent);
    QPainter cached(&pixmap);
    cached.setRenderHint(QPainter::Antialiasing);
    draw(cached);
    // Painting ends before the pixmap is shared with the cache. If the cache refuses or later
    // evicts it, the local copy still serves this call and a later call draws it again.
    cached.end();
    QPixmapCache::insert(fullKey, pixmap);
  }
  painter.drawPixmap(topLeft, pixmap);
}

// WindowText is the palette role a QLabel takes its text colour from; the other roles are carried
// over from the widget's current palette.
void IslandPainter::setTextColor(QWidget& widget, const QColor& color) {
  QPalette palette = widget.palette();
  palette.setColor(QPalette::WindowText, color);
  widget.setPalette(palette);
}

namespace {

// Qt centres a stroke on its path, so the border's path is moved in by half the width. With a 1 px
// border on a box from 0 to 28, the path runs from 0.5 to 27.5 and the stroke covers 0 to 1 at the
// left edge. The radius shrinks by the same half, from 10 to 9.5, to stay parallel to the outer
// edge.
void drawInset(QPainter& painter, const QRectF& rect, double radius, const QBrush& fill, const QBrush& border,
               double borderWidth) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(rect, radius, radius);
  if (borderWidth > 0 && border.style() != Qt::NoBrush) {
    const double half = borderWidth / 2;
    const QRectF inner = rect.adjusted(half, half, -half, -half);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(border, borderWidth));
    const double innerRadius = std::max(radius - half, 0.0);
    painter.drawRoundedRect(inner, innerRadius, innerRadius);
  }
  painter.restore();
}

// The cache key can describe a brush by a single colour or by its absence; gradients and patterns
// do not fit into it and must bypass the cache.
bool isPlain(const QBrush& brush) { return brush.style() == Qt::SolidPattern || brush.style() == Qt::NoBrush; }

void fillInset(QPainter& painter, const QRectF& rect, double radius, const QBrush& fill, const QBrush& border,
               double borderWidth) {
  // Antialiased rounded shapes cost tens of microseconds each on the raster
  // engine; in plain colours they are drawn once per size and kept.
  if (!isPlain(fill) || !isPlain(border)) {
    drawInset(painter, rect, radius, fill, border, borderWidth);
    return;
  }
  const auto rgba = [](const QBrush& brush) {
    return brush.style() == Qt::NoBrush ? QStringLiteral("-") : QString::number(brush.color().rgba(), 16);
  };
  // Radius 14, white at alpha 18, a white border at alpha 26 and width 0.8 give
  // "inset:14:12ffffff:1affffff:0.8". The position is left out, so equal shapes share a pixmap
  // wherever they stand, and the shape is therefore drawn at the origin.
  const QString key = QStringLiteral("inset:") + QString::number(radius) + QLatin1Char(':') + rgba(fill) +
                      QLatin1Char(':') + rgba(border) + QLatin1Char(':') + QString::number(borderWidth);
  IslandPainter::drawCached(painter, key, rect.topLeft(), rect.size(), [&](QPainter& cached) {
    drawInset(cached, QRectF(QPointF(0, 0), rect.size()), radius, fill, border, borderWidth);
  });
}

}  // namespace

void IslandPainter::fillRoundedRect(QPainter& painter, const QRectF& rect, double radius, const QBrush& fill,
                                    const QBrush& border, double borderWidth) {
  // The radius is held to half the shorter side: 14 asked for on a 60 x 20 box becomes 10, which
  // is a capsule.
  fillInset(painter, rect, std::min({radius, rect.width() / 2, rect.height() / 2}), fill, border, borderWidth);
}

void IslandPainter::fillCapsule(QPainter& painter, const QRectF& rect, const QBrush& fill, const QBrush& border,
                                double borderWidth) {
  fillInset(painter, rect, std::min(rect.width(), rect.height()) / 2, fill, border, borderWidth);
}

void IslandPainter::quietCapsuleOutline(QPainter& painter, const QRectF& rect) {
  fillCapsule(painter, rect, Qt::NoBrush, QColor(255, 255, 255, 23), 0.8);
}

void IslandPainter::tintedCapsuleOutline(QPainter& painter, const QRectF& rect, const char* hex, double opacity,
                                         double width) {
  fillCapsule(painter, rect, Qt::NoBrush, qColor(hex, opacity), width);
}

// A circle results only from a square `rect`; a longer one comes out as a capsule.
void IslandPainter::fillCircle(QPainter& painter, const QRectF& rect, const QBrush& fill, const QBrush& border,
                               double borderWidth) {
  fillInset(painter, rect, std::min(rect.width(), rect.height()) / 2, fill, border, borderWidth);
}

// `diameter` and `glowRadius` must add up to a positive outer radius, because the middle stop
// divides by it.
void IslandPainter::glowDot(QPainter& painter, const QPointF& centre, double diameter, const QColor& color,
                            double glowOpacity, double glowRadius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const double radius = diameter / 2;
  const double outer = radius + glowRadius;
  QRadialGradient glow(centre, outer);
  QColor inner = color;
  inner.setAlphaF(static_cast<float>(color.alphaF() * glowOpacity));
  QColor clear = inner;
  clear.setAlphaF(0);
  glow.setColorAt(0, inner);
  // The glow keeps full strength up to the dot's edge and fades beyond it: diameter 8 and glow 4
  // give radius 4, outer 8 and a stop at 0.5.
  glow.setColorAt(radius / outer, inner);
  glow.setColorAt(1, clear);
  painter.setBrush(glow);
  painter.drawEllipse(centre, outer, outer);
  // The dot goes on last, since the glow also covers its area.
  painter.setBrush(color);
  painter.drawEllipse(centre, radius, radius);
  painter.restore();
}

namespace {

template <typename Gradient>
Gradient withStops(Gradient gradient, std::initializer_list<QColor> colors) {
  const auto count = static_cast<double>(colors.size());
  double index = 0;
  for (const QColor& color : colors) {
    // Three colours land at 0, 0.5 and 1. A single colour goes to 0, which avoids dividing by
    // zero.
    gradient.setColorAt(count > 1 ? index / (count - 1) : 0, color);
    ++index;
  }
  return gradient;
}

}  // namespace

// The gradient is fixed to `rect` in the painter's coordinates, so pass the same rectangle that is
// going to be filled.
QLinearGradient IslandPainter::verticalGradient(const QRectF& rect, std::initializer_list<QColor> colors) {
  return withStops(QLinearGradient(rect.topLeft(), rect.bottomLeft()), colors);
}

QLinearGradient IslandPainter::horizontalGradient(const QRectF& rect, std::initializer_list<QColor> colors) {
  return withStops(QLinearGradient(rect.topLeft(), rect.topRight()), colors);
}

double IslandPanelShape::cornerRadius(const QRectF& rect, double bottomRadius) {
  // A 400 x 20 panel asked for 24 gets 10, and a negative radius gives 0.
  return std::max(0.0, std::min(std::min(rect.width(), rect.height()) * 0.5, bottomRadius));
}

// Runs clockwise from the top left. With a radius of 0 both curves collapse onto their corners and
// the outline is a plain rectangle.
QPainterPath IslandPanelShape::path(const QRectF& rect, double bottomRadius) {
  const double r = cornerRadius(rect, bottomRadius);
  QPainterPath path;
  path.moveTo(rect.left(), rect.top());
  path.lineTo(rect.right(), rect.top());
  path.lineTo(rect.right(), rect.bottom() - r);
  path.quadTo(rect.right(), rect.bottom(), rect.right() - r, rect.bottom());
  path.lineTo(rect.left() + r, rect.bottom());
  path.quadTo(rect.left(), rect.bottom(), rect.left(), rect.bottom() - r);
  path.closeSubpath();
  return path;
}

}  // namespace velmoran::island
