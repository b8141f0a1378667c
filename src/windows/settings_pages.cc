/*
 * Maps a settings page to the function that fills its sections, and builds the switch rows that
 * write through a SettingsStore setter. SettingsPageView makes the empty sections first, then
 * calls the returned builder on them once, in its constructor.
 */
#include "windows/settings_pages.h"

#include "windows/settings_section.h"

namespace velmoran::windows {

namespace {

// For a value outside the enumeration: a page of empty sections.
void buildEmptyPage(const SettingsPageContext&, std::span<SettingsSection* const>) {}

}  // namespace

QCheckBox* addSettingSwitch(SettingsSection& section, std::string_view label, const char* name, QObject* context,
                            const SettingsStore& store, void (SettingsStore::*set)(bool) const,
                            std::function<void()> refresh) {
  // The handler holds its own copy of the store, so the caller's `store` need not outlive this
  // call.
  return section.addSwitch(label, name, context, [store, set, refresh = std::move(refresh)](bool on) {
    (store.*set)(on);
    refresh();
  });
}

// There is no default case, so a compiler can warn when a new enumerator has no builder.
SettingsPageBuilder settingsPageBuilder(SettingsPage page) {
  switch (page) {
    case SettingsPage::General:
      return &buildGeneralPage;
    case SettingsPage::Tools:
      return &buildToolsPage;
    case SettingsPage::Quota:
      return &buildQuotaPage;
    case SettingsPage::Appearance:
      return &buildAppearancePage;
    case SettingsPage::Reminders:
      return &buildRemindersPage;
    case SettingsPage::Privacy:
      return &buildPrivacyPage;
    case SettingsPage::Account:
      return &buildAccountPage;
    case SettingsPage::About:
      return &buildAboutPage;
  }
  return &buildEmptyPage;
}

}  // namespace velmoran::windows
