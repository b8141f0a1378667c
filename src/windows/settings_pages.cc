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
    case SettingsPage::Tools:
      return &buildToolsPage;
    case SettingsPage::Quota:
      return &buildQuotaPage;
    case SettingsPage::Reminders:
      return &buildRemindersPage;
    case SettingsPage::Appearance:
    case SettingsPage::Privacy:
    case SettingsPage::Account:
    case SettingsPage::About:
      return &buildEmptyPage;
  }
  return &buildEmptyPage;
}

}  // namespace velmoran::windows
