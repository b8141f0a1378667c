#pragma once

#include <memory>
#include <string>

#include <QtCore/QObject>
#include <QtGui/QImage>

class QPainter;
class QPointF;
class QWidget;

namespace velmoran::island {

// The spinning gradient arc of a working session's status ring: a 135
// degree arc that brightens from its tail to a glowing head, drawn once per
// colour and rounded size into an image at twice the point size and kept
// for the life of the process, then painted rotated. One turn takes
// kTurnSeconds, clockwise, shown in whole frames: a ring under
// kSmallRing points, whose arc head moves a few pixels between frames
// anyway, at kSmallRingFramesPerSecond; a larger one at the clock's full
// rate. Main thread (GUI).
struct SpinningStatusArc {
  static constexpr double kTurnSeconds = 1.25;
  static constexpr double kSmallRing = 30;
  // 48 degrees a frame for the collapsed pill's ring at 24 points: each
  // frame wakes the whole event loop, and at 6 a second the pill with
  // working sessions costs under half a percent of a core.
  static constexpr int kSmallRingFramesPerSecond = 6;
  // How far the arc's image reaches beyond the ring on every side, in points.
  static constexpr double kOverhang = 3;

  // "<colour text>:<size × 2 rounded, halves away from zero>".
  static std::string cacheKey(const std::string& colorHex, double size);
  // The arc for a ring of `size` points: (size + 6) points square at a
  // pixel ratio of 2, at least 32 pixels; cached under cacheKey.
  static QImage image(const std::string& colorHex, double size);
  // Images drawn so far (a test sees the cache at work).
  static int cachedImageCount();
  // Paints the arc centred on `centre`, turned clockwise by `degrees`.
  static void paint(QPainter& painter, const std::string& colorHex, double size, const QPointF& centre,
                    double degrees);
  // How often a ring of `size` points shows a new turn.
  static int framesPerSecond(double size);
  // The frame a ring of `size` shows `millis` into the steady clock.
  static long long frameAt(long long millis, double size);
  // The turn of that frame, in degrees (0 to 360): from one clock, so arcs
  // of one size spin in step.
  static double frameDegrees(long long frame, double size);
  // The turn a ring of `size` shows now.
  static double currentDegrees(double size);
  // The steady clock, in milliseconds.
  static long long nowMillis();
};

// The one frame clock of every visible spinning arc: while at least one
// widget is registered it ticks at the fastest rate they need (at most
// kFramesPerSecond) and repaints each one only when its ring's frame
// changed; it stops when the last one leaves. A widget registers, with its
// ring's size, only while it is visible and reduced motion is off. Main
// thread (GUI).
class SpinningArcClock final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kFramesPerSecond = 30;
  static SpinningArcClock& shared();
  ~SpinningArcClock() override;
  void add(QWidget* widget, double size);
  void remove(QWidget* widget);
  bool contains(const QWidget* widget) const;
  bool isRunning() const;

 private:
  SpinningArcClock();
  void tick();
  void retime();

  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmoran::island
