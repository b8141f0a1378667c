#include "windows/focused_wheel_filter.h"

#include <QtCore/QEvent>
#include <QtWidgets/QWidget>

namespace velmoran::windows {

void FocusedWheelFilter::install(QWidget& control) {
  // Qt::WheelFocus (a combo box's default) would focus the control on the
  // first notch and hand it the next ones.
  control.setFocusPolicy(Qt::StrongFocus);
  control.installEventFilter(new FocusedWheelFilter(&control));
}

bool FocusedWheelFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Wheel || static_cast<QWidget*>(watched)->hasFocus()) return false;
  // Filtered and ignored, the wheel goes on to the parents: the form's
  // scroll area takes it.
  event->ignore();
  return true;
}

}  // namespace velmoran::windows
