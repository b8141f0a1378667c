#include "windows/settings_pages.h"

namespace velmoran::windows {

void buildAppearanceIslandSections(const SettingsPageContext&, std::span<SettingsSection* const>) {}

}  // namespace velmoran::windows
