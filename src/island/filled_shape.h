#pragma once

#include <QtGui/QColor>
#include <QtWidgets/QWidget>

namespace velmoran::island {

// A widget that is only a filled shape, behind its children or on its own:
// a rounded rectangle of `radius`, fully round ends with kRound (a capsule,
// or a circle when square), optionally bordered inside its edge. Main
// thread (GUI).
class FilledShape final : public QWidget {
  Q_OBJECT

 public:
  static constexpr double kRound = -1;

  FilledShape(double radius, const QColor& fill, QWidget* parent = nullptr);
  void setFill(const QColor& fill);
  void setBorder(const QColor& color, double width);
  // A capsule bordered with the island's quiet outline.
  void setQuietOutline() { quietOutline_ = true; update(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double radius_;
  QColor fill_;
  QColor border_;
  double borderWidth_ = 0;
  bool quietOutline_ = false;
};

}  // namespace velmoran::island
