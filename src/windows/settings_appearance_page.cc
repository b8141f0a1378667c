#include "windows/settings_pages.h"

namespace velmoran::windows {

void buildAppearancePage(const SettingsPageContext& context, std::span<SettingsSection* const> sections) {
  // The cards taken out of the island close the page.
  buildHiddenAndIgnoredSections(context, sections.last(2));
}

}  // namespace velmoran::windows
