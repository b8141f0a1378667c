#pragma once

#include <string_view>

#include "island/plain_label.h"

namespace velmoran::island {

// Text that may come from outside, wrapped over lines: always plain text,
// optionally limited to a number of lines (the last one cut with "…") and
// with extra space between lines. Its height follows its width. Main thread
// (GUI).
class WrappedLabel : public PlainLabel {
  Q_OBJECT

 public:
  explicit WrappedLabel(QWidget* parent = nullptr);
  void setMaximumLineCount(int lines) { maxLines_ = lines; updateGeometry(); }
  void setExtraLineSpacing(double pixels) { extraSpacing_ = pixels; updateGeometry(); }
  // Lines at `width` after the line limit.
  int lineCount(int width) const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Line {
    QString text;
    double width;
  };
  std::vector<Line> layoutLines(double width) const;

  int maxLines_ = 0;  // 0: no limit
  double extraSpacing_ = 0;
};

}  // namespace velmoran::island
