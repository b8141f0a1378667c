#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace velmoran::windows {

// The pages of the settings window, in sidebar order.
enum class SettingsPage { General, Tools, Quota, Appearance, Reminders, Privacy, Account, About };

inline constexpr std::array<SettingsPage, 8> kSettingsPages = {
    SettingsPage::General, SettingsPage::Tools,   SettingsPage::Quota,   SettingsPage::Appearance,
    SettingsPage::Reminders, SettingsPage::Privacy, SettingsPage::Account, SettingsPage::About,
};

// The title the sidebar shows, which also names the page.
std::string_view settingsPageTitle(SettingsPage page);
// The name of the page's symbol in our icon set.
std::string_view settingsPageSymbol(SettingsPage page);
// The page whose title is exactly `title`; none for any other text.
std::optional<SettingsPage> settingsPageFromTitle(std::string_view title);
// The titles of the page's sections, top to bottom.
std::span<const std::string_view> settingsPageSections(SettingsPage page);

}  // namespace velmoran::windows
