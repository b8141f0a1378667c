#include "windows/settings_pages.h"

namespace velmoran::windows {

namespace {

// The pages whose sections have no rows yet.
void buildEmptyPage(const SettingsPageContext&, std::span<SettingsSection* const>) {}

}  // namespace

SettingsPageBuilder settingsPageBuilder(SettingsPage page) {
  switch (page) {
    case SettingsPage::General:
      return &buildGeneralPage;
    case SettingsPage::Appearance:
      return &buildAppearancePage;
    case SettingsPage::Privacy:
      return &buildPrivacyPage;
    case SettingsPage::Account:
      return &buildAccountPage;
    case SettingsPage::About:
      return &buildAboutPage;
    case SettingsPage::Tools:
    case SettingsPage::Quota:
    case SettingsPage::Reminders:
      return &buildEmptyPage;
  }
  return &buildEmptyPage;
}

}  // namespace velmoran::windows
