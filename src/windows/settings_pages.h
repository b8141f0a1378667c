#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "windows/settings_page.h"
#include "windows/settings_store.h"

class QCheckBox;
class QObject;

namespace velmoran::windows {

class SettingsSection;

// What a page's contents may use: the state, through the one binding place,
// and the window host's two actions (either may be empty and then does
// nothing). Outlives every page.
struct SettingsPageContext {
  SettingsStore store;
  std::function<void()> close;
  std::function<void()> exportDiagnostics;
  // Plays the completion sound once, through the application's sound player.
  std::function<void()> playCompletionSound = {};
};

// Fills a page's sections, given in the order of settingsPageSections(page).
// The widgets it adds belong to the sections and keep themselves current
// from the state; nothing is built outside the sections. Main thread (GUI).
using SettingsPageBuilder = void (*)(const SettingsPageContext& context, std::span<SettingsSection* const> sections);

SettingsPageBuilder settingsPageBuilder(SettingsPage page);

// A switch row named `name` whose click calls `set` on `store`, then
// `refresh`, so the switch shows what the setter left behind: a change the
// application refuses springs back. Both run while `context` lives.
QCheckBox* addSettingSwitch(SettingsSection& section, std::string_view label, const char* name, QObject* context,
                            const SettingsStore& store, void (SettingsStore::*set)(bool) const,
                            std::function<void()> refresh);

// One builder per page, each in its own file.
void buildGeneralPage(const SettingsPageContext& context, std::span<SettingsSection* const> sections);
void buildToolsPage(const SettingsPageContext& context, std::span<SettingsSection* const> sections);
void buildQuotaPage(const SettingsPageContext& context, std::span<SettingsSection* const> sections);
void buildRemindersPage(const SettingsPageContext& context, std::span<SettingsSection* const> sections);
void buildAppearancePage(const SettingsPageContext& context, std::span<SettingsSection* const> sections);
void buildPrivacyPage(const SettingsPageContext& context, std::span<SettingsSection* const> sections);
void buildAccountPage(const SettingsPageContext& context, std::span<SettingsSection* const> sections);
void buildAboutPage(const SettingsPageContext& context, std::span<SettingsSection* const> sections);

// The appearance page's first four sections, "设置窗口外观", "灵动岛",
// "显示器" and "指挥中心布局": the window's theme, the island's hover and
// idle behaviour, its screen and its size, with the island's miniature.
void buildAppearanceIslandSections(const SettingsPageContext& context, std::span<SettingsSection* const> sections);

// The appearance page's sections five to ten, "任务卡信息" to "操作": the
// card's fields with a sample card, the retention of idle and finished
// cards, the top quota, where Codex opens, and the action switches.
void buildAppearanceCardSections(const SettingsPageContext& context, std::span<SettingsSection* const> sections);

// The appearance page's last two sections, "已隐藏任务" and "已忽略会话":
// the cards taken out of the island, each with the button that brings it
// back, redrawn as sessions, live mode or the demo card change.
void buildHiddenAndIgnoredSections(const SettingsPageContext& context, std::span<SettingsSection* const> sections);

}  // namespace velmoran::windows
