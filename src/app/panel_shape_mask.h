#pragma once

#include <functional>

#include <QtCore/QObject>
#include <QtCore/QSize>
#include <QtGui/QPainterPath>

class QWidget;

namespace velmoran::app {

// Cuts a translucent panel's window to the island's outline while no
// compositor draws its transparent pixels (which X shows black then), and
// lifts the cut while one does. The outline follows every resize. Borrows
// the panel, which owns this object; main thread only.
class PanelShapeMask final : public QObject {
 public:
  PanelShapeMask(QWidget& panel, std::function<QPainterPath(QSize)> outline);

  // Whether a compositor runs; the mask applies when not.
  void setComposited(bool composited);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void update();

  QWidget& panel_;
  std::function<QPainterPath(QSize)> outline_;
  bool composited_ = true;
};

}  // namespace velmoran::app
