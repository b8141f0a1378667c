#include "windows/settings_picker.h"

#include "island/window_palette.h"
#include "windows/focused_wheel_filter.h"

namespace velmoran::windows {

SettingsPicker::SettingsPicker(QWidget* parent) : QComboBox(parent) { FocusedWheelFilter::install(*this); }

void SettingsPicker::showPopup() {
  if (!isEnabled()) return;
  // In the window's scheme as it is now.
  island::setListPalette(*this, palette());
  QComboBox::showPopup();
}

}  // namespace velmoran::windows
