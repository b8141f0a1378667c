/*
 * Turns named SVG resources into square images and paints them in a brush. A paint first looks for
 * a finished image under name, pixel size and colour; failing that it takes the shape from the
 * mask cache, which rasterises the SVG on its first request, and fills that shape with the brush.
 * SymbolView is a thin widget over the same path. Both caches live as long as the process and have
 * no lock, so the calls must stay on one thread.
 */
#include "island/symbol_icons.h"

#include <cmath>
#include <map>
#include <string>
#include <tuple>

#include <QtCore/QFile>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>

#include "platform/gui/qt_text.h"

namespace velmoran::island {

namespace {

QString resourcePath(std::string_view name) {
  return QStringLiteral(":/island/icons/") + qtText(name) +
         QStringLiteral(".svg");
}

// Rasterised masks by (name, pixels), and tinted images by (name, pixels, rgba).
// The views use a few dozen symbol sizes in all, so nothing is evicted.
std::map<std::pair<std::string, int>, QImage>& maskCache() {
  static std::map<std::pair<std::string, int>, QImage> cache;
  return cache;
}
std::map<std::tuple<std::string, int, QRgb>, QImage>& tintCache() {
  static std::map<std::tuple<std::string, int, QRgb>, QImage> cache;
  return cache;
}

}  // namespace

bool SymbolIcons::contains(std::string_view name) { return QFile::exists(resourcePath(name)); }

QImage SymbolIcons::mask(std::string_view name, int pixels) {
  auto key = std::make_pair(std::string(name), pixels);
  auto& cache = maskCache();
  if (const auto it = cache.find(key); it != cache.end()) return it->second;

  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QSvgRenderer renderer(resourcePath(name));
  // An SVG that cannot be loaded leaves the image transparent, and that blank is cached like any
  // other, so later calls do not try again.
  if (renderer.isValid()) {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    // Parts under the id "cut" are holes: drawn with the rest, then erased,
    // which lets a symbol carry a stroked cut-out (a tick, a question mark).
    static const QString cut = QStringLiteral("cut");
    if (renderer.elementExists(cut)) {
      const QRectF viewBox = renderer.viewBoxF();
      // View-box units to pixels: with a box 24 wide and 48 pixels the scale is 2, so a cut at x
      // 6, 12 wide, lands at pixel 12, 24 wide. The width's scale serves both axes, which presumes
      // a square view box.
      const double scale = pixels / viewBox.width();
      const QRectF bounds = renderer.transformForElement(cut).mapRect(renderer.boundsOnElement(cut));
      const QRectF target((bounds.x() - viewBox.x()) * scale, (bounds.y() - viewBox.y()) * scale,
                          bounds.width() * scale, bounds.height() * scale);
      painter.setCompositionMode(QPainter::CompositionMode_DestinationOut);
      renderer.render(&painter, cut, target);
    }
  }
  cache.emplace(std::move(key), image);
  return image;
}

void SymbolIcons::paint(QPainter& painter, std::string_view name, const QRectF& rect, const QBrush& brush) {
  const double dpr = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
  const double side = std::min(rect.width(), rect.height());
  // Device pixels: a side of 13.2 at ratio 2 gives 26. The floor of 1 keeps the image from being
  // empty.
  const int pixels = std::max(1, static_cast<int>(std::lround(side * dpr)));
  const QRectF target(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);

  QImage tinted;
  // Only a solid brush is fully described by its colour. A gradient also depends on its stops and
  // on where the target lies, so its tint is made anew on each call.
  const bool solid = brush.style() == Qt::SolidPattern;
  const auto tintKey = std::make_tuple(std::string(name), pixels, brush.color().rgba());
  if (solid) {
    if (const auto it = tintCache().find(tintKey); it != tintCache().end()) tinted = it->second;
  }
  if (tinted.isNull()) {
    tinted = mask(name, pixels);
    QPainter tint(&tinted);
    // SourceIn keeps the brush only where the mask is opaque. Painting here detaches `tinted` from
    // the cached mask it shares data with, so the mask stays as it was.
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // A gradient brush is given in the painter's logical space: map it onto
    // the image's pixels.
    QTransform toImage;
    toImage.scale(pixels / side, pixels / side);
    // Qt applies the later call first: a point is moved by the target's corner, then scaled. With
    // the corner at 10 and a scale of 2, x 15 becomes 10.
    toImage.translate(-target.x(), -target.y());
    QBrush mapped = brush;
    mapped.setTransform(brush.transform() * toImage);
    tint.fillRect(tinted.rect(), mapped);
    tint.end();
    if (solid) tintCache().emplace(tintKey, tinted);
  }
  // Not the device's ratio but the one after rounding, so that the image covers exactly `side`: 26
  // pixels for 13.2 give 1.97.
  tinted.setDevicePixelRatio(pixels / side);
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target.topLeft(), tinted);
  painter.restore();
}

SymbolView::SymbolView(const std::string& symbol, double fontSize, const QBrush& brush, QWidget* parent)
    : QWidget(parent), symbol_(symbol), side_(SymbolIcons::side(fontSize)), brush_(brush) {
  setFixedSize(sizeHint());
}

QSize SymbolView::sizeHint() const {
  // Rounded up to whole units: font size 11 gives 13.2 and so a square of 14.
  const int side = static_cast<int>(std::ceil(side_));
  return {side, side};
}

void SymbolView::setSymbol(const std::string& symbol, const QBrush& brush) {
  symbol_ = symbol;
  brush_ = brush;
  update();
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  SymbolIcons::paint(painter, symbol_, QRectF(rect()), brush_);
}

}  // namespace velmoran::island
