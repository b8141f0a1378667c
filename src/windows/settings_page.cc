/*
 * Keeps the fixed text of the settings pages in one constant table and answers lookups on it, both
 * from a page to its title, symbol and section titles and from a title back to its page. The
 * lookups go through entry(), which uses the enumerator's value as the index into kEntries, so the
 * rows must stand in the order of SettingsPage. The views handed out point into static constants
 * and stay valid for the whole run.
 */
#include "windows/settings_page.h"

namespace velmoran::windows {

namespace {

struct PageEntry {
  std::string_view title;
  std::string_view symbol;
  std::span<const std::string_view> sections;
};

constexpr std::string_view kGeneralSections[] = {"语言与系统"};
constexpr std::string_view kToolsSections[] = {
    "本地状态服务", "Codex",       "Codex Desktop 岛内答题", "WorkBuddy", "Antigravity（反重力）",
    "DeepSeek Harness", "本地模拟工具目录",
};
// The page builders take their sections by position, so a reordered list needs its builder changed
// too: buildQuotaPage puts the quota rows in the first and the interaction switch in the second.
constexpr std::string_view kQuotaSections[] = {"额度显示", "岛内交互"};
constexpr std::string_view kAppearanceSections[] = {
    "设置窗口外观", "灵动岛",     "显示器",   "指挥中心布局", "任务卡信息", "空闲任务卡",
    "完成任务卡",   "顶部额度",   "打开位置", "操作",         "已隐藏任务", "已忽略会话",
};
constexpr std::string_view kRemindersSections[] = {"自动提醒", "额度提醒", "声音"};
constexpr std::string_view kPrivacySections[] = {"本机数据"};
constexpr std::string_view kAccountSections[] = {"账号"};
constexpr std::string_view kAboutSections[] = {"Velmoran", "帮助"};

// Indexed by SettingsPage.
constexpr PageEntry kEntries[] = {
    {"通用", "gearshape", kGeneralSections},
    {"AI 工具", "wrench.and.screwdriver", kToolsSections},
    {"额度与交互", "chart.bar", kQuotaSections},
    {"界面", "rectangle.inset.filled", kAppearanceSections},
    {"提醒", "bell", kRemindersSections},
    {"隐私", "hand.raised", kPrivacySections},
    {"账号", "person.crop.circle", kAccountSections},
    {"关于", "info.circle", kAboutSections},
};
// Catches a missing or extra row, but not two rows in the wrong order.
static_assert(std::size(kEntries) == kSettingsPages.size());

// `page` must be one of the enumerators, as the index is not checked.
const PageEntry& entry(SettingsPage page) { return kEntries[static_cast<std::size_t>(page)]; }

}  // namespace

std::string_view settingsPageTitle(SettingsPage page) { return entry(page).title; }

std::string_view settingsPageSymbol(SettingsPage page) { return entry(page).symbol; }

std::optional<SettingsPage> settingsPageFromTitle(std::string_view title) {
  for (const SettingsPage page : kSettingsPages) {
    if (entry(page).title == title) return page;
  }
  return std::nullopt;
}

std::span<const std::string_view> settingsPageSections(SettingsPage page) { return entry(page).sections; }

}  // namespace velmoran::windows
