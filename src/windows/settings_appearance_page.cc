#include "windows/settings_pages.h"

namespace velmoran::windows {

void buildAppearancePage(const SettingsPageContext& context, std::span<SettingsSection* const> sections) {
  buildAppearanceIslandSections(context, sections.first(4));
  buildAppearanceCardSections(context, sections.subspan(4, 6));
  // The cards taken out of the island close the page.
  buildHiddenAndIgnoredSections(context, sections.last(2));
}

}  // namespace velmoran::windows
