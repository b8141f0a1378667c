#pragma once

#include <string_view>

#include "island/plain_label.h"

namespace velmoran::island {

// One line of text that may come from outside: always plain text (markup
// shows as typed), cut with "…" where it does not fit, optionally shrunk
// first down to a fraction of its size. Main thread (GUI).
class ElidedLabel : public PlainLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  // Before eliding, the font may shrink down to `factor` (0.85: 85 %).
  void setMinimumScaleFactor(double factor) { minimumScale_ = factor; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double minimumScale_ = 1.0;
  // The last fitting, kept until the text, font or width changes: shaping a
  // CJK line costs more than drawing it.
  struct Fitted {
    QString text;
    QFont font;
    int width = -1;
    QString shown;
    QFont shownFont;
  };
  Fitted fitted_;
};

}  // namespace velmoran::island
