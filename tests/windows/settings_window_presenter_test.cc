/*
 * Checks the settings window's page table and the functions that present its scheme, alert,
 * received providers and general page. The page tests walk kSettingsPages and compare title,
 * symbol and sections with an expected table. The presenter tests set values on a new
 * SettingsState, or build a list of sessions, and read the result from the returned model. Texts
 * are matched exactly throughout, and a value that isn't recognised has a defined outcome in each
 * case.
 */
#include "windows/settings_window_presenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/agent_session.h"
#include "state/settings_state.h"
#include "windows/settings_page.h"

namespace velmoran::windows {
namespace {

TEST(SettingsPageTest, TheSidebarListsTheEightPagesInOrder) {
  struct Row {
    SettingsPage page;
    const char* title;
    const char* symbol;
    std::size_t sections;
    const char* firstSection;
  };
  const Row rows[] = {
      {SettingsPage::General, "通用", "gearshape", 1, "语言与系统"},
      {SettingsPage::Tools, "AI 工具", "wrench.and.screwdriver", 7, "本地状态服务"},
      {SettingsPage::Quota, "额度与交互", "chart.bar", 2, "额度显示"},
      {SettingsPage::Appearance, "界面", "rectangle.inset.filled", 12, "设置窗口外观"},
      {SettingsPage::Reminders, "提醒", "bell", 3, "自动提醒"},
      {SettingsPage::Privacy, "隐私", "hand.raised", 1, "本机数据"},
      {SettingsPage::Account, "账号", "person.crop.circle", 1, "账号"},
      {SettingsPage::About, "关于", "info.circle", 2, "Velmoran"},
  };
  // The loop uses one index for both arrays, so their sizes must agree before it starts.
  ASSERT_EQ(std::size(rows), kSettingsPages.size());
  for (std::size_t i = 0; i < kSettingsPages.size(); ++i) {
    SCOPED_TRACE(rows[i].title);
    EXPECT_EQ(kSettingsPages[i], rows[i].page);
    EXPECT_EQ(settingsPageTitle(rows[i].page), rows[i].title);
    EXPECT_EQ(settingsPageSymbol(rows[i].page), rows[i].symbol);
    // Asserted, not just expected, because the next line calls front, which is undefined on an
    // empty list.
    ASSERT_EQ(settingsPageSections(rows[i].page).size(), rows[i].sections);
    EXPECT_EQ(settingsPageSections(rows[i].page).front(), rows[i].firstSection);
  }
  EXPECT_EQ(settingsPageSections(SettingsPage::Appearance).back(), "已忽略会话");
  // The loop has already asserted seven sections for this page, so index 4 is in range.
  EXPECT_EQ(settingsPageSections(SettingsPage::Tools)[4], "Antigravity（反重力）");
}

// Titles aren't trimmed or normalised: a missing inner space, a trailing space or an English name
// gives no page.
TEST(SettingsPageTest, ATitleNamesItsPageOnlyExactly) {
  const struct {
    const char* title;
    std::optional<SettingsPage> want;
  } cases[] = {
      {"AI 工具", SettingsPage::Tools}, {"AI工具", std::nullopt}, {"通用", SettingsPage::General},
      {"关于", SettingsPage::About},    {"关于 ", std::nullopt},  {"", std::nullopt},
      {"general", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(settingsPageFromTitle(c.title), c.want);
  }
  // Going from page to title and back must return the same page, which also proves that no two
  // pages share a title.
  for (const SettingsPage page : kSettingsPages) EXPECT_EQ(settingsPageFromTitle(settingsPageTitle(page)), page);
}

// Just two theme texts force a scheme. Any other text used here, including "dark" and a forced one
// with a trailing space, follows the system's scheme.
TEST(SettingsWindowPresenterTest, ThemeForcesASchemeOrFollowsTheCapturedOne) {
  const struct {
    const char* theme;
    ColorScheme system;
    ColorScheme want;
  } cases[] = {
      {"浅色", ColorScheme::Dark, ColorScheme::Light},  {"深色", ColorScheme::Light, ColorScheme::Dark},
      {"跟随系统", ColorScheme::Dark, ColorScheme::Dark}, {"跟随系统", ColorScheme::Light, ColorScheme::Light},
      {"dark", ColorScheme::Light, ColorScheme::Light},  {"", ColorScheme::Dark, ColorScheme::Dark},
      {"深色 ", ColorScheme::Light, ColorScheme::Light},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme);
    EXPECT_EQ(settingsColorScheme(c.theme, c.system), c.want);
    state::SettingsState settings;
    settings.theme.set(c.theme);
    // The same case is run through the stored setting too, so the window model must use the same
    // rule as the function above.
    EXPECT_EQ(presentSettingsWindow(settings, c.system).colorScheme, c.want);
  }
}

// A new state has no alert. Once a notice is set, its text becomes the message unchanged, tags
// included, while title and button are fixed.
TEST(SettingsWindowPresenterTest, ANoticeRaisesTheAlert) {
  state::SettingsState settings;
  EXPECT_FALSE(presentSettingsWindow(settings, ColorScheme::Light).alert);
  settings.notice.set("<b>已模拟</b>");
  const auto alert = presentSettingsWindow(settings, ColorScheme::Light).alert;
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title, "演示提示");
  EXPECT_EQ(alert->message, "<b>已模拟</b>");
  EXPECT_EQ(alert->button, "好");
}

// The flag for a provider is set when at least one session has exactly that id. "Codex" with a
// capital doesn't count, and an id such as "deepseek" sets no flag.
TEST(SettingsWindowPresenterTest, ReceivedProvidersCountEverySessionOfTheExactId) {
  const auto session = [](const char* provider, bool child) {
    ledger::AgentSession s;
    s.provider = provider;
    s.sessionID = "s";
    if (child) s.parentSessionID = "root";
    // A child session is hidden here as well, so one case shows that neither a parent nor the
    // hidden flag keeps a session from counting.
    s.isHidden = child;
    return s;
  };
  const struct {
    const char* name;
    std::vector<ledger::AgentSession> sessions;
    bool codex, workBuddy, antigravity;
  } cases[] = {
      {"none", {}, false, false, false},
      {"sub-agent counts", {session("workbuddy", true)}, false, true, false},
      {"case matters", {session("Codex", false), session("deepseek", false)}, false, false, false},
      {"all three", {session("codex", false), session("antigravity", true), session("workbuddy", false)}, true, true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReceivedProviders got = presentReceivedProviders(c.sessions);
    EXPECT_EQ(got.codex, c.codex);
    EXPECT_EQ(got.workBuddy, c.workBuddy);
    EXPECT_EQ(got.antigravity, c.antigravity);
  }
}

// A stored language that isn't offered is added at the end and selected: with three offered,
// "Deutsch" becomes the fourth entry at index 3. An offered one leaves the list as it is.
TEST(SettingsWindowPresenterTest, GeneralPageShowsTheStoredLanguageEvenWhenNotOffered) {
  const std::vector<std::string> offered{"跟随系统", "简体中文", "English"};
  const struct {
    const char* language;
    std::vector<std::string> languages;
    int index;
  } cases[] = {
      {"跟随系统", offered, 0},
      {"English", offered, 2},
      {"Deutsch", {"跟随系统", "简体中文", "English", "Deutsch"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    state::SettingsState settings;
    settings.language.set(c.language);
    settings.launchAtLogin.set(true);
    const GeneralPageModel model = presentGeneralPage(settings);
    EXPECT_EQ(model.languages, c.languages);
    EXPECT_EQ(model.languageIndex, c.index);
    EXPECT_TRUE(model.launchAtLogin);
  }
}

}  // namespace
}  // namespace velmoran::windows
