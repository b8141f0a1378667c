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
// kTurnSeconds, clockwise. Main thread (GUI).
struct SpinningStatusArc {
  static constexpr double kTurnSeconds = 1.25;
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
  // The turn every arc shows now, in degrees (0 to 360), from one clock so
  // all arcs spin in step.
  static double currentDegrees();
};

// The one frame clock of every visible spinning arc: while at least one
// widget is registered it repaints them all kFramesPerSecond times a
// second, and it stops when the last one leaves. A widget registers only
// while it is visible and reduced motion is off. Main thread (GUI).
class SpinningArcClock final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kFramesPerSecond = 30;
  static SpinningArcClock& shared();
  ~SpinningArcClock() override;
  void add(QWidget* widget);
  void remove(QWidget* widget);
  bool contains(const QWidget* widget) const;
  bool isRunning() const;

 private:
  SpinningArcClock();
  void tick();

  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmoran::island
