#include "windows/settings_picker.h"

#include "windows/focused_wheel_filter.h"

namespace velmoran::windows {

SettingsPicker::SettingsPicker(QWidget* parent) : QComboBox(parent) { FocusedWheelFilter::install(*this); }

void SettingsPicker::showPopup() {
  if (isEnabled()) QComboBox::showPopup();
}

}  // namespace velmoran::windows
