#pragma once

#include <QtWidgets/QComboBox>

namespace velmoran::windows {

// The settings pages' pop-up picker. A greyed-out picker keeps its popup
// closed for everyone: Qt opens it on an assistive tool's "open" action even
// while the picker is disabled, which would let a rule-disabled choice change.
// The wheel changes it only once focused (FocusedWheelFilter). Its list
// shows in the picker's palette, the window's scheme.
class SettingsPicker final : public QComboBox {
 public:
  explicit SettingsPicker(QWidget* parent);

  void showPopup() override;
};

}  // namespace velmoran::windows
