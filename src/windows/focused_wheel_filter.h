#pragma once

#include <QtCore/QObject>

class QWidget;

namespace velmoran::windows {

// Keeps the mouse wheel from changing a settings control the user has not
// focused: over a slider or picker without focus the wheel scrolls the page
// instead, and the wheel never gives the focus (a click or Tab does). A
// long page scrolled with the wheel would otherwise change, and save,
// whatever passes under the pointer. Owned by the control it watches; main
// thread (GUI).
class FocusedWheelFilter final : public QObject {
 public:
  // Watches `control` for its lifetime and drops the wheel from its focus
  // policy.
  static void install(QWidget& control);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit FocusedWheelFilter(QObject* parent) : QObject(parent) {}
};

}  // namespace velmoran::windows
