/*
 * Draws a fading arc with a bright head once for each colour and rounded size, then caches the
 * image and only rotates it when painting. The angle comes from the steady clock, cut into frames,
 * and not from a counter. One shared timer serves the registered widgets and asks for a repaint
 * when a widget's frame number has changed. Painting and timer use the same frame calculation, so
 * they agree on when the arc moves.
 */
#include "island/spinning_status_arc.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtGui/QRadialGradient>
#include <QtWidgets/QWidget>

#include "island/color.h"

namespace velmoran::island {

namespace {

// Entries stay until the program ends, one for each colour and rounded size. No lock guards the
// map, so its callers must share one thread.
std::map<std::string, QImage>& imageCache() {
  static std::map<std::string, QImage> cache;
  return cache;
}

// Sizes are told apart in half points: 38.2 gives 76, while 38.3 gives 77 and so an image of its
// own.
long roundedDoubleSize(double size) { return std::lround(size * 2); }

QImage drawArc(const std::string& colorHex, double size) {
  // Measured in pixels, two to a point, with the overhang on both sides.
  const int side = std::max(32, static_cast<int>(std::lround((size + 2 * SpinningStatusArc::kOverhang) * 2)));
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  // Checked before a painter is opened, since painting cannot begin on a null image.
  if (image.isNull()) return image;
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const double centre = side / 2.0;
  const double radius = std::max(size, 4.0);  // pixels: a diameter of `size` points at ratio 2
  const QRectF circle(centre - radius, centre - radius, 2 * radius, 2 * radius);
  const Color base = Color::hex(colorHex);
  constexpr int kSegments = 32;
  constexpr double kSweepDegrees = 135;
  // Each segment has one flat colour, so the fade is built from 32 short strokes. From tail to
  // head the colour moves from the given one to light cyan, and the opacity rises from about 0.05
  // to 1.
  for (int i = 0; i < kSegments; ++i) {
    const double t = (i + 1) / static_cast<double>(kSegments);
    QColor stroke = QColor::fromRgbF(static_cast<float>(0.22 * t + base.red * (1 - t)),
                                     static_cast<float>(0.741 * t + base.green * (1 - t)),
                                     static_cast<float>(0.973 * t + base.blue * (1 - t)),
                                     static_cast<float>(0.96 * std::pow(t, 1.35) + 0.04));
    QPen pen(stroke, 4.4, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    // Clockwise on screen from 3 o'clock; Qt counts angles anticlockwise in 1/16 degree.
    const double from = i / static_cast<double>(kSegments) * kSweepDegrees;
    const double to = t * kSweepDegrees;
    // Negative angles run clockwise. A segment spans 67.5 sixteenths of a degree, rounded to 68,
    // and the round caps cover the joins.
    painter.drawArc(circle, static_cast<int>(std::lround(-from * 16)), static_cast<int>(std::lround(-(to - from) * 16)));
  }
  // The head: a white dot with a soft cyan glow, at the arc's end.
  const QPointF head(centre - 0.7071067811865475 * radius, centre + 0.7071067811865476 * radius);
  constexpr double kDot = 5.2;
  constexpr double kBlur = 4;
  QRadialGradient glow(head, kDot / 2 + kBlur);
  const QColor cyan = QColor::fromRgbF(0.5f, 0.92f, 1.0f, 0.85f);
  glow.setColorAt(0, cyan);
  // Full cyan up to the dot's edge, 2.6 of 6.6 or about 0.39 of the way, then fading out.
  glow.setColorAt(kDot / 2 / (kDot / 2 + kBlur), cyan);
  glow.setColorAt(1, QColor::fromRgbF(0.5f, 0.92f, 1.0f, 0.0f));
  painter.setPen(Qt::NoPen);
  painter.setBrush(glow);
  painter.drawEllipse(head, kDot / 2 + kBlur, kDot / 2 + kBlur);
  painter.setBrush(QColor::fromRgbF(1, 1, 1, 0.95f));
  painter.drawEllipse(head, kDot / 2, kDot / 2);
  painter.end();
  // Set after the drawing, so all coordinates above are plain pixels.
  image.setDevicePixelRatio(2);
  return image;
}

}  // namespace

std::string SpinningStatusArc::cacheKey(const std::string& colorHex, double size) {
  return colorHex + ":" + std::to_string(roundedDoubleSize(size));
}

QImage SpinningStatusArc::image(const std::string& colorHex, double size) {
  const std::string key = cacheKey(colorHex, size);
  auto& cache = imageCache();
  // Returning by value is cheap, as QImage shares its pixels until one copy is written to.
  if (const auto it = cache.find(key); it != cache.end()) return it->second;
  // The image for a rounded size: 38.2 shares the one of 38.
  QImage drawn = drawArc(colorHex, roundedDoubleSize(size) / 2.0);
  if (drawn.isNull()) return drawn;  // not cached: the next paint tries again
  cache.emplace(key, drawn);
  return drawn;
}

int SpinningStatusArc::cachedImageCount() { return static_cast<int>(imageCache().size()); }

void SpinningStatusArc::paint(QPainter& painter, const std::string& colorHex, double size, const QPointF& centre,
                              double degrees) {
  const QImage arc = image(colorHex, size);
  if (arc.isNull()) return;
  const QSizeF logical = arc.deviceIndependentSize();
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // The origin moves to the centre before the turn, and the image is then drawn around that
  // origin, so the arc spins in place.
  painter.translate(centre);
  painter.rotate(degrees);
  painter.drawImage(QRectF(-logical.width() / 2, -logical.height() / 2, logical.width(), logical.height()), arc);
  painter.restore();
}

int SpinningStatusArc::framesPerSecond(double size) {
  return size < kSmallRing ? kSmallRingFramesPerSecond : SpinningArcClock::kFramesPerSecond;
}

// Whole division gives the frame that has begun: at 30 frames a second, 1050 ms is frame 31.
long long SpinningStatusArc::frameAt(long long millis, double size) { return millis * framesPerSecond(size) / 1000; }

double SpinningStatusArc::frameDegrees(long long frame, double size) {
  // The frame's start, in milliseconds, within the turn.
  const double turn = kTurnSeconds * 1000;
  // At the same rate, frame 31 starts at about 1033 ms; with a turn of one second that would be 12
  // degrees.
  const double start = static_cast<double>(frame) * 1000.0 / framesPerSecond(size);
  return std::fmod(start, turn) / turn * 360.0;
}

// Taken from the time alone, so a ring that missed frames does not lag, and rings of the same rate
// turn in step.
double SpinningStatusArc::currentDegrees(double size) { return frameDegrees(frameAt(nowMillis(), size), size); }

long long SpinningStatusArc::nowMillis() {
  using namespace std::chrono;
  // The steady clock never goes back, so a change of the system time cannot make the arc jump.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

class SpinningArcClock::Impl {
 public:
  struct Arc {
    // Becomes null when the widget is destroyed, so an entry never removed does not dangle.
    QPointer<QWidget> widget;
    double size;
    long long frame;  // the frame last asked for
  };
  QTimer timer;
  std::vector<Arc> arcs;
};

SpinningArcClock& SpinningArcClock::shared() {
  // Parented to the application, so it goes before Qt does.
  static QPointer<SpinningArcClock> clock;
  // Null on first use and again once the application has deleted the clock, so a later call builds
  // a new one.
  if (clock.isNull()) {
    clock = new SpinningArcClock();
    clock->setParent(QCoreApplication::instance());
  }
  return *clock;
}

SpinningArcClock::SpinningArcClock() : impl_(std::make_unique<Impl>()) {
  impl_->timer.setTimerType(Qt::PreciseTimer);
  connect(&impl_->timer, &QTimer::timeout, this, [this] { tick(); });
}

// Defined here because deleting the Impl needs its full type.
SpinningArcClock::~SpinningArcClock() = default;

void SpinningArcClock::add(QWidget* widget, double size) {
  // A second add is ignored along with its size, so a widget whose size changes must be removed
  // first.
  if (contains(widget)) return;
  impl_->arcs.push_back({widget, size, SpinningStatusArc::frameAt(SpinningStatusArc::nowMillis(), size)});
  retime();
}

void SpinningArcClock::remove(QWidget* widget) {
  // Entries of destroyed widgets are swept out as well.
  std::erase_if(impl_->arcs, [widget](const Impl::Arc& arc) { return arc.widget.isNull() || arc.widget == widget; });
  retime();
}

bool SpinningArcClock::contains(const QWidget* widget) const {
  return std::any_of(impl_->arcs.begin(), impl_->arcs.end(),
                     [widget](const Impl::Arc& arc) { return arc.widget.data() == widget; });
}

bool SpinningArcClock::isRunning() const { return impl_->timer.isActive(); }

void SpinningArcClock::retime() {
  if (impl_->arcs.empty()) {
    impl_->timer.stop();
    return;
  }
  // The timer follows the fastest ring: at 60 frames a second the interval is 16 ms. Starting from
  // 1 keeps the division below from ever being by zero.
  int fastest = 1;
  for (const Impl::Arc& arc : impl_->arcs) fastest = std::max(fastest, SpinningStatusArc::framesPerSecond(arc.size));
  impl_->timer.setInterval(1000 / fastest);
  if (!impl_->timer.isActive()) impl_->timer.start();
}

void SpinningArcClock::tick() {
  const std::size_t before = impl_->arcs.size();
  std::erase_if(impl_->arcs, [](const Impl::Arc& arc) { return arc.widget.isNull(); });
  // Losing a ring may allow a slower timer, or stop it when none is left.
  if (impl_->arcs.size() != before) retime();
  const long long now = SpinningStatusArc::nowMillis();
  // Only the rings whose frame moved on are painted again.
  for (Impl::Arc& arc : impl_->arcs) {
    const long long frame = SpinningStatusArc::frameAt(now, arc.size);
    // A slower ring under a faster timer passes over the ticks between its frames.
    if (frame == arc.frame) continue;
    arc.frame = frame;
    // The widget is not null, as such entries were erased above. The call only schedules a paint,
    // so no painting happens during this loop.
    arc.widget->update();
  }
}

}  // namespace velmoran::island
