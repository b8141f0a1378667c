/*
 * Draws two kinds of icon: a provider's, taken from its desktop application or else from a
 * gradient tile with a symbol, and the companion's own mark, built from layered gradients. A
 * provider widget looks its application icon up when the provider is set, not when it paints;
 * painting scales that icon to device pixels and keeps the result. Tiles and marks are drawn
 * through caches. The static paint functions give other painters the same icons without a widget.
 */
#include "island/tool_icons.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <QtGui/QConicalGradient>
#include <QtGui/QPainter>
#include <QtGui/QRadialGradient>

#include "island/island_painter.h"
#include "island/symbol_icons.h"
#include "platform/gui/application_icon_lookup.h"

namespace velmoran::island {

namespace {

struct FallbackTile {
  const char* start;
  const char* end;
  const char* symbol;
};

FallbackTile fallbackTile(std::string_view provider) {
  if (provider == "codex") return {"#0EA5E9", "#6366F1", "cpu.fill"};
  if (provider == "workbuddy") return {"#10B981", "#0EA5E9", "person.2.wave.2.fill"};
  if (provider == "antigravity") return {"#38BDF8", "#A855F7", "atom"};
  if (provider == "deepseek") return {"#3B82F6", "#8B5CF6", "sparkles"};
  // A provider not listed above gets the slate terminal tile.
  return {"#475569", "#334155", "terminal.fill"};
}

// Declared ahead because paintFallbackTile calls it before its definition; both blocks belong to
// the same unnamed namespace.
void drawFallbackTile(QPainter& painter, const FallbackTile& tile, const QRectF& rect);

QSize squareHint(double size) {
  const int side = static_cast<int>(std::ceil(size));
  return {side, side};
}

}  // namespace

// `lookup` is borrowed and used again at every setProvider, so it must outlive the icon; null
// selects the shared one.
ProviderClientIcon::ProviderClientIcon(const std::string& provider, double size, QWidget* parent,
                                       ApplicationIconLookup* lookup)
    : QWidget(parent), size_(size), lookup_(lookup != nullptr ? lookup : &ApplicationIconLookup::shared()) {
  setFixedSize(squareHint(size));
  setProvider(provider);
}

QSize ProviderClientIcon::sizeHint() const { return squareHint(size_); }

std::vector<std::string> ProviderClientIcon::desktopIDs(std::string_view provider) {
  // Reverse-DNS names are the freedesktop convention for desktop entries;
  // the plain names are what the tools' Linux packages install.
  if (provider == "codex") return {"com.openai.codex", "codex"};
  if (provider == "workbuddy") return {"com.tencent.workbuddy", "com.workbuddy.workbuddy-ai", "workbuddy"};
  if (provider == "antigravity") return {"com.google.antigravity", "antigravity"};
  if (provider == "deepseek") return {"com.deepseek.desktop", "deepseek"};
  return {};
}

void ProviderClientIcon::setProvider(const std::string& provider) {
  provider_ = provider;
  applicationIcon_ = lookup_->icon(desktopIDs(provider));
  // Drops the previous provider's pixmap. paintEvent compares only size and ratio, so an old icon
  // of the same size would otherwise stay on show.
  scaled_ = QPixmap();
  update();
}

void ProviderClientIcon::paintFallbackTile(QPainter& painter, std::string_view provider, const QRectF& rect) {
  const FallbackTile tile = fallbackTile(provider);
  // The symbol alone names the tile, which works because each symbol in fallbackTile goes with one
  // pair of colours. A new tile that reuses a symbol needs a key that tells the two apart.
  const QString key = QStringLiteral("tile:") + QString::fromUtf8(tile.symbol);
  IslandPainter::drawCached(painter, key, rect.topLeft(), rect.size(), [&](QPainter& cached) {
    // Drawn at the origin, since the position is handed to drawCached separately.
    drawFallbackTile(cached, tile, QRectF(QPointF(0, 0), rect.size()));
  });
}

namespace {

void drawFallbackTile(QPainter& painter, const FallbackTile& tile, const QRectF& rect) {
  const double size = std::min(rect.width(), rect.height());
  QLinearGradient fill(rect.topLeft(), rect.bottomRight());
  fill.setColorAt(0, IslandPainter::qColor(tile.start));
  fill.setColorAt(1, IslandPainter::qColor(tile.end));
  IslandPainter::fillRoundedRect(painter, rect, size * 0.25, fill);
  // At size 24 the corner radius is 6 and the symbol fills a centred square of 14.4, which is 24 ×
  // 0.5 × 1.2.
  const double side = SymbolIcons::side(size * 0.5);
  SymbolIcons::paint(painter, tile.symbol,
                     QRectF(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side), Qt::white);
}

}  // namespace

void ProviderClientIcon::paint(QPainter& painter, std::string_view provider, const QRectF& rect,
                               const QImage& applicationIcon) {
  if (applicationIcon.isNull()) {
    paintFallbackTile(painter, provider, rect);
    return;
  }
  // Fits the whole icon without distortion: an image of 64 × 32 in a square of 24 is shown as 24 ×
  // 12, centred. It is scaled anew on each call, unlike in paintEvent.
  const QSizeF shown = QSizeF(applicationIcon.size()).scaled(rect.size(), Qt::KeepAspectRatio);
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(QRectF(rect.center().x() - shown.width() / 2, rect.center().y() - shown.height() / 2,
                           shown.width(), shown.height()),
                    applicationIcon);
  painter.restore();
}

void ProviderClientIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRectF box(0, 0, size_, size_);
  if (applicationIcon_.isNull()) {
    paintFallbackTile(painter, provider_, box);
    return;
  }
  const double ratio = devicePixelRatioF();
  const int pixels = std::max(1, static_cast<int>(std::lround(size_ * ratio)));
  // KeepAspectRatio brings only the longer side to `pixels`: 64 × 32 scaled to 48 becomes 48 × 24.
  // Testing the width alone would rescale a tall icon at every paint. The ratio is tested too, as
  // the window may move to another screen.
  if (scaled_.isNull() || scaled_.devicePixelRatio() != ratio || std::max(scaled_.width(), scaled_.height()) != pixels) {
    scaled_ = QPixmap::fromImage(
        applicationIcon_.scaled(pixels, pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    scaled_.setDevicePixelRatio(ratio);
  }
  const QSizeF shown = scaled_.deviceIndependentSize();
  if (cornerRadius_ > 0) {
    QPainterPath clip;
    clip.addRoundedRect(box, cornerRadius_, cornerRadius_);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipPath(clip);
  }
  painter.drawPixmap(QPointF((size_ - shown.width()) / 2, (size_ - shown.height()) / 2), scaled_);
}

CompanionBrandIcon::CompanionBrandIcon(double size, QWidget* parent) : QWidget(parent), size_(size) {
  setFixedSize(squareHint(size));
}

QSize CompanionBrandIcon::sizeHint() const { return squareHint(size_); }

// In proportion to the size, with a floor that keeps the line visible when small: 24 gives 2.04,
// while 16 would give 1.36 and gets 1.6.
double CompanionBrandIcon::ringWidth(double size) { return std::max(size * 0.085, 1.6); }
double CompanionBrandIcon::borderWidth(double size) { return std::max(size * 0.03, 0.8); }

namespace {

// Draws from back to front in the square from 0 to `s`. It leaves the painter's pen, brush and
// hints changed, so it is given a painter of its own.
void paintBrandMark(QPainter& painter, double s) {
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF frame(0, 0, s, s);
  const double corner = s * 0.25;
  QPainterPath tile;
  tile.addRoundedRect(frame, corner, corner);
  painter.setClipPath(tile);

  // 1: the tile.
  QLinearGradient base(frame.topLeft(), frame.bottomRight());
  base.setColorAt(0, IslandPainter::qColor("#101B3B"));
  base.setColorAt(0.5, IslandPainter::qColor("#090D1F"));
  base.setColorAt(1, IslandPainter::qColor("#1B123F"));
  painter.fillPath(tile, base);

  // 2: the glow, moved towards the top-leading corner.
  const QPointF glowCentre(s / 2 - s * 0.22, s / 2 - s * 0.22);
  QRadialGradient glow(glowCentre, s * 0.65);
  glow.setColorAt(0, IslandPainter::qColor("#22D3EE", 0.35));
  glow.setColorAt(1, IslandPainter::qColor("#22D3EE", 0));
  painter.setPen(Qt::NoPen);
  painter.setBrush(glow);
  // The centre lies at 0.28 s on both axes, so the circle reaches 0.22 s beyond the tile, where
  // the clip removes it. The gradient's radius of 0.65 s is larger than the circle's 0.5 s, so at
  // the rim the glow still has about 8 % opacity.
  painter.drawEllipse(glowCentre, s / 2, s / 2);

  // 3: the ring, from 8 % to 86 % of a circle turned 42 degrees back. Qt
  // counts angles counter-clockwise, so the clockwise stops run backwards.
  const QRectF ringRect = frame.adjusted(s * 0.17, s * 0.17, -s * 0.17, -s * 0.17);
  // The gradient starts and ends at 42 degrees, where its last colour meets its first. That seam
  // lies in the gap the arc leaves open, between 13.2 and 92.4 degrees.
  QConicalGradient sweep(frame.center(), 42);
  sweep.setColorAt(0, IslandPainter::qColor("#A855F7"));
  sweep.setColorAt(1.0 / 3, IslandPainter::qColor("#22D3EE"));
  sweep.setColorAt(2.0 / 3, IslandPainter::qColor("#38BDF8"));
  sweep.setColorAt(1, IslandPainter::qColor("#6366F1"));
  QPen ringPen(QBrush(sweep), CompanionBrandIcon::ringWidth(s), Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
  ringPen.setMiterLimit(10);
  painter.setPen(ringPen);
  painter.setBrush(Qt::NoBrush);
  // Start 13.2 degrees, span −280.8, negative for clockwise. drawArc takes sixteenths of a degree,
  // so these become 211 and −4493.
  const double startDegrees = -(0.08 * 360 - 42);
  const double spanDegrees = -(0.78 * 360);
  painter.drawArc(ringRect, static_cast<int>(std::lround(startDegrees * 16)), static_cast<int>(std::lround(spanDegrees * 16)));

  // 4: the spark.
  const double side = SymbolIcons::side(s * 0.42);
  const QRectF sparkRect(s / 2 - side / 2, s / 2 - side / 2, side, side);
  // Runs from the spark's own top to its bottom, in this painter's coordinates; SymbolIcons::paint
  // maps it onto its image.
  QLinearGradient spark(sparkRect.topLeft(), sparkRect.bottomLeft());
  spark.setColorAt(0, Qt::white);
  spark.setColorAt(1, IslandPainter::qColor("#7DD3FC"));
  SymbolIcons::paint(painter, "sparkles", sparkRect, spark);

  // The border, inside the tile's edge.
  painter.setClipping(false);
  const double width = CompanionBrandIcon::borderWidth(s);
  QLinearGradient edge(frame.topLeft(), frame.bottomRight());
  edge.setColorAt(0, QColor(255, 255, 255, 92));
  edge.setColorAt(1, IslandPainter::qColor("#6366F1", 0.22));
  painter.setPen(QPen(QBrush(edge), width));
  // A pen covers half its width on either side of its path, so the rectangle and the corner both
  // shrink by half: at 24 the width is 0.8, the inset 0.4 and the corner 5.6. The brush is still
  // empty from the ring, so only the outline is drawn.
  const QRectF inner = frame.adjusted(width / 2, width / 2, -width / 2, -width / 2);
  painter.drawRoundedRect(inner, corner - width / 2, corner - width / 2);
}

}  // namespace

void CompanionBrandIcon::paint(QPainter& painter, const QRectF& rect) {
  // One pixmap per device-pixel size: the gradients and the SVG spark are
  // too costly to draw on every repaint of the pill or the header.
  static std::map<std::pair<int, int>, QPixmap> cache;
  const double ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
  const double s = std::min(rect.width(), rect.height());
  // Hundredths as integers, so tiny floating-point differences do not make new entries: 24 at
  // ratio 1.5 is (2400, 150). Size and ratio stay separate because the minimum line widths depend
  // on the logical size. Entries are never evicted.
  const auto key = std::make_pair(static_cast<int>(std::lround(s * 100)), static_cast<int>(std::lround(ratio * 100)));
  auto it = cache.find(key);
  if (it == cache.end()) {
    // Rounded up so the mark's far edge is not cut off: 25 at ratio 1.25 is 31.25 and gets 32
    // pixels.
    const int pixels = std::max(1, static_cast<int>(std::ceil(s * ratio)));
    QPixmap pixmap(pixels, pixels);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap's content is undefined, and the corners outside the rounded tile are never
    // painted.
    pixmap.fill(Qt::transparent);
    QPainter mark(&pixmap);
    paintBrandMark(mark, s);
    mark.end();
    it = cache.emplace(key, pixmap).first;
  }
  painter.drawPixmap(QPointF(rect.center().x() - s / 2, rect.center().y() - s / 2), it->second);
}

void CompanionBrandIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, QRectF(0, 0, size_, size_));
}

}  // namespace velmoran::island
