#pragma once

#include <QtWidgets/QWidget>

#include "windows/appearance_island_presenter.h"

namespace velmoran::windows {

// A painted miniature of the collapsed island for the appearance page: the
// capsule at the width setting's scale, the brand mark, the running or the
// idle status and its dot, centred on a faint band across the form row.
// Takes no input and is one element for assistive tools, named by the
// model's label. Main thread (GUI).
class IslandSettingsPreview final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kCapsuleHeight = 48;
  static constexpr int kBandMargin = 14;

  explicit IslandSettingsPreview(QWidget* parent = nullptr);

  // Repaints only when the model differs from the one shown.
  void setModel(const IslandPreviewModel& model);
  const IslandPreviewModel& model() const { return model_; }
  // The capsule's box in this widget.
  QRectF capsuleRect() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  IslandPreviewModel model_;
};

}  // namespace velmoran::windows
