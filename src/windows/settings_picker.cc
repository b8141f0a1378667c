#include "windows/settings_picker.h"

namespace velmoran::windows {

void SettingsPicker::showPopup() {
  if (isEnabled()) QComboBox::showPopup();
}

}  // namespace velmoran::windows
