#include "windows/settings_pages.h"

namespace velmoran::windows {

void buildAppearanceCardSections(const SettingsPageContext&, std::span<SettingsSection* const>) {}

}  // namespace velmoran::windows
