/*
 * Drives the settings window offscreen through its real widgets and checks what reaches the
 * application state, and also the reverse path, where a value set in the state has to show on the
 * open page. Tests look widgets up by object name, click or key them, and then read the store, a
 * fake host or a fake ledger. A press often takes effect inside the click, but a change made in
 * the state is redrawn on a later event turn, so settle() or waitFor() has to run before the page
 * is read again. Most tests take the window from the shell in the fixture. Others build a window
 * over a page context of their own, to choose the captured colour scheme, supply a callback or
 * show a second, restarted state. The rendering tests save images in both schemes and check a few
 * pixels and sizes.
 */
#include "windows/settings_window.h"

#include <gtest/gtest.h>

#include <QtGui/QScreen>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtGui/QAccessible>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QSlider>

#include "app/desktop_services.h"
#include "app/shell_windows.h"
#include "backend/local_backend.h"
#include "catalogs/codex_quota_reader.h"
#include "catalogs/codex_quota_snapshot.h"
#include "island/island_painter.h"
#include "island/island_test_support.h"
#include "island/live_task_card.h"
#include "island/symbol_icons.h"
#include "platform/gui/qt_scheduler.h"
#include "platform/sound_player.h"
#include "state/app_state.h"
#include "state/state_host.h"
#include "state/state_test_support.h"
#include "platform/user_defaults.h"
#include "support/fake_clock.h"
#include "support/fake_desktop_services.h"
#include "support/fake_login_item.h"
#include "support/manual_scheduler.h"
#include "support/temp_home.h"
#include "state/companion_preferences.h"
#include "state/state_test_support.h"
#include "windows/island_settings_preview.h"
#include "windows/settings_page_view.h"
#include "windows/settings_section.h"
#include "windows/settled_layout.h"
#include "island/window_palette.h"

namespace velmoran::windows {
namespace {

using island_test_support::child;
using island_test_support::near;
using island_test_support::pixel;
using settled_layout::layOut;

// Runs the event loop until `done()` is true or 10000 ms have passed, and returns whether the
// condition was met. Use it for results that need several event turns, a timer or another thread.
// Wrap the call in ASSERT_TRUE where later lines rely on the result, because a timeout only
// returns false.
template <typename Done>
bool waitFor(Done done) {
  return QTest::qWaitFor(done, 10000);
}

// Delivers what is already queued, without waiting for timers or other threads. Three rounds are
// run because handling one posted event may post another, for example a redraw that queues a
// layout request. DeferredDelete is sent by name because a plain sendPostedEvents() call leaves
// deleteLater() objects alive when no event loop has been entered, and tests that check an alert
// or a row is gone would still find it.
void settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Reads the accessible names, not the visible title labels, so a comparison with this list checks
// the order of the sections and what a screen reader announces for them.
std::vector<std::string> sectionTitles(const SettingsPageView& view) {
  std::vector<std::string> titles;
  for (const SettingsSection* section : view.sections()) titles.push_back(section->accessibleName().toStdString());
  return titles;
}

// The label that names `control` on its row.
QLabel* caption(const QWidget& window, const QWidget* control) {
  // The link is the label's buddy, so a row whose label was never given its control as buddy is
  // not found, however close the two stand on screen. The first match wins. When nothing matches,
  // a failure naming the control is recorded and null is returned.
  for (QLabel* label : window.findChildren<QLabel*>()) {
    if (label->buddy() == control) return label;
  }
  ADD_FAILURE() << "no caption for " << control->objectName().toStdString();
  return nullptr;
}

// Points $HOME at a test's folder for its lifetime.
class HomeOverride {
 public:
  // HOME belongs to the whole process, so an object of this class has to outlive whatever reads
  // the folder. The old value is copied into a string before setenv runs, because the pointer from
  // getenv may no longer be valid once the variable is changed.
  explicit HomeOverride(const std::string& home) {
    if (const char* value = std::getenv("HOME")) saved_ = value;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeOverride() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // A copy would restore HOME a second time, possibly while the first override is still meant to
  // hold.
  HomeOverride(const HomeOverride&) = delete;
  HomeOverride& operator=(const HomeOverride&) = delete;

 private:
  // Empty when HOME was not set at all. The destructor then removes the variable, which is
  // different from setting it to an empty string.
  std::optional<std::string> saved_;
};

// The order of the members matters. The store is built on the scheduler and the defaults, and the
// shell on the store, so destruction in reverse order takes the shell and its window away before
// the state they use. GoogleTest builds a new fixture for each test, so no choice leaks from one
// test to the next.
class SettingsWindowTest : public ::testing::Test {
 protected:
  QtScheduler scheduler;
  MemoryUserDefaults defaults;
  state::AppState store{scheduler, defaults};
  // Counts calls of the shell's first callback, which runs when the settings are shown. Its
  // partner `collapsed` counts the second callback, which runs when they are closed. Together they
  // show that opening and closing stay paired: after two rounds both stand at 2.
  int expanded = 0;
  int collapsed = 0;
  app::ShellWindows shell{store, defaults, {[this] { ++expanded; }, [this] { ++collapsed; }, {}}};

  SettingsWindow& open() {
    // Goes through the shell, as the application does, so the presented flag and the expand
    // callback are exercised too. The shell owns the window and hands out the same one on later
    // calls, which means that a test calling open() twice sees the state the first use left
    // behind.
    shell.showSettings();
    settle();
    return *shell.settings();
  }

  // Runs `draw(window, scheme, name)` once per forced scheme, each time on a
  // window of its own that is hidden afterwards.
  template <typename Draw>
  void inBothSchemes(Draw draw) {
    // The theme is stored before the window is built, so the window comes up in the forced scheme
    // without a redraw. Both passes share the fixture's store: what a draw function changes in the
    // first pass is still there in the second, and the dark theme stays set when the helper
    // returns.
    for (const auto& [theme, scheme, schemeName] :
         {std::tuple{"浅色", ColorScheme::Light, "light"}, std::tuple{"深色", ColorScheme::Dark, "dark"}}) {
      store.preferences().settings().theme.set(theme);
      SettingsPageContext context{SettingsStore(store), {}, {}};
      // The captured scheme is Light in both passes. The dark pass can therefore only come out
      // dark if the stored theme overrides the captured scheme.
      SettingsWindow window(context, ColorScheme::Light);
      draw(window, scheme, std::string(schemeName));
      // Hiding and settling come before the window leaves scope, so queued redraws and deferred
      // deletions run while the window and its context still exist.
      window.hide();
      settle();
    }
  }
};

TEST_F(SettingsWindowTest, OneWindowIsReusedAndKeepsItsPage) {
  SettingsWindow& window = open();
  EXPECT_EQ(expanded, 1);
  EXPECT_TRUE(store.isSettingsPresented().get());
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Velmoran设置"));
  // At most its own size: the offscreen screen is 800 wide.
  EXPECT_EQ(window.size(), QSize(940, 720).boundedTo(window.screen()->availableGeometry().size() - QSize(8, 32)));
  EXPECT_EQ(window.minimumSize(), QSize(780, 600));
  EXPECT_EQ(window.selectedPage(), SettingsPage::General);
  EXPECT_EQ(child<QLabel>(window, "navigationTitle")->text(), QStringLiteral("设置"));
  QWidget* sidebar = child<QWidget>(window, "settingsSidebar");
  EXPECT_GE(sidebar->width(), 210);
  EXPECT_LE(sidebar->width(), 220);
  auto* list = child<QListWidget>(window, "pageList");
  // An ASSERT, because item(1) on the next line is null in a list that is too short and would be
  // dereferenced.
  ASSERT_EQ(list->count(), 8);
  EXPECT_EQ(list->item(1)->text(), QStringLiteral("AI 工具"));
  EXPECT_EQ(list->currentRow(), 0);

  // Changes the row and not the page, so the link from the list to the page is tested as well.
  // Rows follow the page order, counted from 0: row 0 is General, row 1 the tools and row 4
  // Reminders.
  list->setCurrentRow(4);
  ASSERT_EQ(window.selectedPage(), SettingsPage::Reminders);
  SettingsPageView* reminders = window.pageView(SettingsPage::Reminders);
  ASSERT_NE(reminders, nullptr);
  EXPECT_TRUE(reminders->isVisible());
  EXPECT_EQ(sectionTitles(*reminders), (std::vector<std::string>{"自动提醒", "额度提醒", "声音"}));

  // The page's own "关闭": hidden, no longer presented, the island collapsed.
  QPushButton* close = reminders->closeButton();
  EXPECT_EQ(close->text(), QStringLiteral("关闭"));
  EXPECT_EQ(close->accessibleName(), QStringLiteral("关闭设置"));
  EXPECT_EQ(close->geometry().top(), SettingsPageView::kTopMargin);
  // QRect::right() is the last column inside the rectangle, hence the extra 1. In a page 700 px
  // wide whose button ends at column 679, the gap is 700 - 679 - 1 = 20 px.
  EXPECT_EQ(reminders->width() - close->geometry().right() - 1, SettingsPageView::kSideMargin);
  close->click();
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(store.isSettingsPresented().get());
  EXPECT_EQ(collapsed, 1);

  // Closing only hides the window. The same object comes back with its page and row, and the
  // `list` pointer taken before the close is still valid because the widgets were not rebuilt.
  SettingsWindow& again = open();
  EXPECT_EQ(&again, &window);
  EXPECT_EQ(again.selectedPage(), SettingsPage::Reminders);
  EXPECT_EQ(list->currentRow(), 4);
  EXPECT_EQ(expanded, 2);

  // The window's own close does the same.
  window.close();
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(store.isSettingsPresented().get());
  EXPECT_EQ(collapsed, 2);
}

// The notice is an optional text in the state, and the alert is its view. Whichever way the alert
// goes away, the text has to be cleared with it, since a text left behind would bring the alert up
// again the next time the window is opened.
TEST_F(SettingsWindowTest, NoticeAlertIsClearedByItsButtonByDismissingAndByHiding) {
  SettingsWindow& window = open();
  auto& notice = store.preferences().settings().notice;
  EXPECT_EQ(window.noticeAlert(), nullptr);

  // The text holds markup on purpose. The label is expected to keep the tags as typed, because its
  // format is PlainText; QLabel's default would recognise the tags and draw bold text.
  notice.set("<b>已模拟配置</b>");
  ASSERT_TRUE(waitFor([&] { return window.noticeAlert() != nullptr; }));
  QMessageBox* alert = window.noticeAlert();
  EXPECT_EQ(alert->text(), QStringLiteral("演示提示"));
  auto* message = child<QLabel>(*alert, "noticeMessage");
  EXPECT_EQ(message->text(), QStringLiteral("<b>已模拟配置</b>"));
  EXPECT_EQ(message->textFormat(), Qt::PlainText);
  auto* ok = child<QPushButton>(*alert, "noticeOkButton");
  EXPECT_EQ(ok->text(), QStringLiteral("好"));
  ok->click();
  // The value is cleared within the click itself. The alert is only expected to be gone after
  // settle(), once the queued events have run.
  EXPECT_FALSE(notice.get());
  settle();
  EXPECT_EQ(window.noticeAlert(), nullptr);

  notice.set("第二条");
  ASSERT_TRUE(waitFor([&] { return window.noticeAlert() != nullptr; }));
  QTest::keyClick(window.noticeAlert(), Qt::Key_Escape);
  EXPECT_FALSE(notice.get());

  notice.set("第三条");
  ASSERT_TRUE(waitFor([&] { return window.noticeAlert() != nullptr; }));
  // Closing the settings is the third way out. Here both the text and the alert are gone as soon
  // as the call returns, with no settle() in between, and reopening must not bring the old notice
  // back.
  shell.closeSettings();
  EXPECT_FALSE(notice.get());
  EXPECT_EQ(window.noticeAlert(), nullptr);
  open();
  EXPECT_EQ(window.noticeAlert(), nullptr);
}

TEST_F(SettingsWindowTest, KeysMoveThroughPagesAndControlsThatAllHaveNames) {
  SettingsWindow& window = open();
  // Qt reports a focus widget only for the active window. Without this call setFocus() would
  // merely be remembered inside the window, and QApplication::focusWidget() below would not return
  // the expected control.
  QApplication::setActiveWindow(&window);
  auto* list = child<QListWidget>(window, "pageList");
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Down);
  EXPECT_EQ(window.selectedPage(), SettingsPage::Tools);
  QTest::keyClick(list, Qt::Key_End);
  EXPECT_EQ(window.selectedPage(), SettingsPage::About);
  QTest::keyClick(list, Qt::Key_Home);
  EXPECT_EQ(window.selectedPage(), SettingsPage::General);

  // Tab is sent to whichever widget has the focus at that moment, so the chain is followed as a
  // keyboard user would: from the page list to the language picker, then the launch switch, then
  // the close button. A control added to the General page has to be added to this chain.
  QTest::keyClick(list, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), child<QComboBox>(window, "languagePicker"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), child<QCheckBox>(window, "launchAtLoginToggle"));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("closeSettingsButton"));

  // Each page is visited before the walk over the widgets, so the two checks below do not depend
  // on the pages having been built when the window opened.
  for (const SettingsPage page : kSettingsPages) window.selectPage(page);
  for (QWidget* control : window.findChildren<QWidget*>()) {
    if (qobject_cast<QAbstractButton*>(control) || qobject_cast<QComboBox*>(control) ||
        qobject_cast<QListWidget*>(control)) {
      EXPECT_FALSE(control->accessibleName().isEmpty()) << control->objectName().toStdString();
    }
  }
  for (const QLabel* label : window.findChildren<QLabel*>()) {
    // QLabel guesses the format by default and would draw a text that looks like markup as rich
    // text. Requiring PlainText on each label covers those that show texts from outside, such as
    // tool messages and project names.
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
}

TEST_F(SettingsWindowTest, ThemeForcesASchemeAndOtherwiseKeepsTheCapturedOne) {
  SettingsPageContext context{SettingsStore(store), {}, {}};
  // Built directly and not through the shell, because the captured scheme has to be known: Dark.
  // The test then passes through the three cases: no forced theme gives Dark, the light theme
  // forces Light, and a theme text the page does not offer falls back to Dark again.
  SettingsWindow window(context, ColorScheme::Dark);
  const auto windowColour = [&] { return window.palette().color(QPalette::Window); };
  EXPECT_EQ(window.colorScheme(), ColorScheme::Dark);
  EXPECT_EQ(windowColour(), windowColors(ColorScheme::Dark).page);
  store.preferences().settings().theme.set("浅色");
  settle();
  EXPECT_EQ(window.colorScheme(), ColorScheme::Light);
  EXPECT_EQ(windowColour(), windowColors(ColorScheme::Light).page);
  store.preferences().settings().theme.set("自动");  // not offered: follows the captured scheme
  settle();
  EXPECT_EQ(window.colorScheme(), ColorScheme::Dark);
  // Checks a control inside the page and not only the window, so a palette that stops at the top
  // level would be noticed.
  EXPECT_EQ(child<QComboBox>(window, "languagePicker")->palette().color(QPalette::Button),
            windowColors(ColorScheme::Dark).control);
}

TEST_F(SettingsWindowTest, LanguagePickerStoresTheChoice) {
  SettingsWindow& window = open();
  auto* picker = child<QComboBox>(window, "languagePicker");
  ASSERT_EQ(picker->count(), 3);
  EXPECT_EQ(picker->currentText(), QStringLiteral("跟随系统"));
  picker->setFocus();
  // Down on the closed picker moves one entry, from the first option to the second, and counts as
  // a choice by the user. The state is read straight afterwards because the write happens within
  // the key press.
  QTest::keyClick(picker, Qt::Key_Down);
  EXPECT_EQ(store.preferences().settings().language.get(), "简体中文");
  store.preferences().settings().language.set("English");
  settle();
  EXPECT_EQ(picker->currentText(), QStringLiteral("English"));
}

// The switch against the real backend: a refused registration leaves it off,
// an accepted one turns it on.
TEST_F(SettingsWindowTest, LaunchAtLoginSwitchSpringsBackWhenTheSystemRefuses) {
  // The order of the declarations sets the lifetimes. The folder, the HOME override and the fake
  // login item stand outside the inner block, so the backend that uses them is destroyed first,
  // also when an ASSERT leaves the test early.
  testing::TempHome home;
  HomeOverride homeOverride(home.path());  // the backend's connector probe reads the tools' files there
  testing::FakeLoginItem loginItem;
  // Error number 13 is EACCES on Linux, which is where the "Permission denied" at the end of the
  // expected notice comes from.
  loginItem.failure = FileError{FileError::Code::System, 13, "autostart"};
  {
    backend::LocalBackendOptions options;
    options.paths = home.paths();
    options.loginItem = &loginItem;
    backend::LocalBackend backend(scheduler, store, options);
    backend.start();
    ASSERT_TRUE(waitFor([&] { return backend.isRunning(); }));

    SettingsWindow& window = open();
    auto* toggle = child<QCheckBox>(window, "launchAtLoginToggle");
    ASSERT_FALSE(toggle->isChecked());
    std::vector<std::string> notices;
    const auto id = store.backendNotice().observe([&] { notices.push_back(store.backendNotice().get().value_or("")); });
    // A shared_ptr runs its deleter even for a null pointer, which a unique_ptr does not, so this
    // works as a scope guard. It is declared after `notices` and thus destroyed before it, and the
    // observer is removed before the vector it writes to disappears, whichever way the block is
    // left.
    const std::shared_ptr<void> unobserve(nullptr, [&](void*) { store.backendNotice().unobserve(id); });
    toggle->click();
    // Other parts of the backend report here too (no Codex on this machine),
    // so every notice is kept.
    const std::string refused = "更改登录时启动设置失败：文件操作失败：Permission denied";
    // Searches the whole list and not only the latest notice, because another notice may arrive
    // after the expected one.
    ASSERT_TRUE(waitFor([&] { return std::find(notices.begin(), notices.end(), refused) != notices.end(); }));
    settle();
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(store.preferences().settings().launchAtLogin.get());

    loginItem.failure.reset();
    toggle->click();
    // Waits for the stored value and not for the switch, since the value changes only once the
    // registration has succeeded. The settle() after it lets the switch catch up.
    ASSERT_TRUE(waitFor([&] { return store.preferences().settings().launchAtLogin.get(); }));
    settle();
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(loginItem.enabled);
    backend.shutdown();
  }
}

// Holds a read until the test answers it, as the app-server would.
class HeldQuotaReader final : public catalogs::CodexQuotaReader {
 public:
  // Only counts the call and keeps the callback, so the page stays in its "reading" state for as
  // long as the test wants. A second read would replace the callback of the first; the test
  // expects the count to stay at 1 while an answer is outstanding.
  void read(double, Done done) override {
    ++reads;
    pending = std::move(done);
  }
  int reads = 0;
  // Filled by the latest read. Calling it delivers the answer, so it may be called only after a
  // read has been made.
  Done pending;
};

TEST_F(SettingsWindowTest, QuotaPageFollowsTheQuotaAndItsSwitches) {
  HeldQuotaReader reader;
  // The store keeps a pointer to this local reader. The last line of the test sets it back to
  // null, because the store is a member of the fixture and outlives the test body.
  store.quota().setReader(&reader);
  SettingsWindow& window = open();
  window.selectPage(SettingsPage::Quota);
  settle();
  auto* enabled = child<QCheckBox>(window, "quotaEnabledToggle");
  auto* remaining = child<QCheckBox>(window, "quotaShowsRemainingToggle");
  auto* fiveHour = child<QLabel>(window, "fiveHourQuotaValue");
  auto* sevenDay = child<QLabel>(window, "sevenDayQuotaValue");
  auto* refresh = child<QPushButton>(window, "refreshQuotaButton");
  auto* reload = child<QPushButton>(window, "reloadQuotaCacheButton");
  auto* status = child<QLabel>(window, "quotaStatusNote");
  EXPECT_EQ(refresh->text(), QStringLiteral("从 Codex 联网刷新额度"));
  EXPECT_EQ(reload->text(), QStringLiteral("重新载入本机缓存"));
  // The demo's figures until a quota is read.
  EXPECT_EQ(fiveHour->text(), QStringLiteral("56% 剩余"));
  EXPECT_EQ(sevenDay->text(), QStringLiteral("62% 剩余"));
  EXPECT_EQ(status->text(), QStringLiteral("本机暂无 Codex 额度缓存"));

  // Switches the display from what is left to what is used, each being 100 minus the other: 56
  // left becomes 44 used, and 62 left becomes 38 used. The second click goes back, so that the
  // later texts are again in terms of what is left.
  remaining->click();
  EXPECT_FALSE(store.quota().chips()->showRemaining);
  EXPECT_EQ(fiveHour->text(), QStringLiteral("44% 已用"));
  EXPECT_EQ(sevenDay->text(), QStringLiteral("38% 已用"));
  remaining->click();

  // With the quota off, both values give way to a fixed text and the other controls on the page go
  // grey, the caption of the switch included. Turning it on again has to bring back the earlier
  // figures.
  enabled->click();
  EXPECT_FALSE(store.quota().enabled().get());
  EXPECT_EQ(fiveHour->text(), QStringLiteral("额度未接入"));
  EXPECT_EQ(sevenDay->text(), QStringLiteral("额度未接入"));
  EXPECT_FALSE(remaining->isEnabled());
  EXPECT_FALSE(caption(window, remaining)->isEnabled()) << "the row reads as disabled";
  EXPECT_FALSE(refresh->isEnabled());
  EXPECT_FALSE(reload->isEnabled());
  enabled->click();
  EXPECT_EQ(fiveHour->text(), QStringLiteral("56% 剩余"));
  EXPECT_TRUE(caption(window, remaining)->isEnabled());
  ASSERT_TRUE(refresh->isEnabled());

  // One read at a time: the buttons stay off until it answers.
  refresh->click();
  settle();
  EXPECT_EQ(reader.reads, 1);
  EXPECT_FALSE(refresh->isEnabled());
  EXPECT_FALSE(reload->isEnabled());
  EXPECT_EQ(status->text(), QStringLiteral("正在通过 Codex 读取额度…"));
  // Calls the state directly, going round the disabled button. The count staying at 1 shows that
  // the rule of one read at a time is kept by the state and does not rest on the button being
  // grey.
  store.quota().refresh();
  EXPECT_EQ(reader.reads, 1);
  const Instant now = store.now();
  catalogs::CodexQuotaSnapshot reading{30, 80, 300, 10080, now.plusSeconds(3600), now.plusSeconds(3 * 86400.0)};
  // Answers the held read. The first two numbers of the reading, 30 and 80, come back as the
  // percentages left. No ledger is attached to this store, so the figures are shown while the
  // status line says that they could not be saved.
  reader.pending(reading);
  settle();
  EXPECT_TRUE(refresh->isEnabled());
  EXPECT_EQ(fiveHour->text(), QStringLiteral("30% 剩余"));
  EXPECT_EQ(sevenDay->text(), QStringLiteral("80% 剩余"));
  EXPECT_EQ(status->text(), QStringLiteral("已从 Codex 读取额度，但保存本机缓存失败"));

  // Without a ledger the reload says so in the status line.
  reload->click();
  settle();
  EXPECT_EQ(status->text(), QStringLiteral("本机存储未就绪，无法读取额度缓存"));
  store.quota().setReader(nullptr);
}

TEST_F(SettingsWindowTest, QuotaPageStatusFollowsTheModeAndTheInteractionSwitch) {
  // The theme is fixed before the window opens, so that the expected colours come from a known
  // palette whatever scheme the machine uses.
  store.preferences().settings().theme.set("深色");
  SettingsWindow& window = open();
  window.selectPage(SettingsPage::Quota);
  settle();
  auto* toggle = child<QCheckBox>(window, "islandInteractionToggle");
  auto* status = child<QLabel>(window, "islandRequestStatus");
  // The expected colours are taken from the same palette table the window uses, so a changed shade
  // does not break the test, while a wrong role, such as green in place of grey, does.
  const island::WindowColors& dark = windowColors(ColorScheme::Dark);
  const auto colour = [&] { return status->palette().color(QPalette::WindowText); };
  ASSERT_TRUE(store.isDemoMode().get());
  EXPECT_EQ(status->text(), QStringLiteral("可模拟提交"));
  EXPECT_EQ(colour(), dark.green);

  toggle->click();
  EXPECT_FALSE(store.preferences().isIslandInteractionEnabled().get());
  EXPECT_EQ(status->text(), QStringLiteral("仅显示请求"));
  EXPECT_EQ(colour(), dark.secondaryText);

  // Leaves the demo while the interaction switch is still off. With neither a demo nor a live
  // session the line says that it is waiting for a task.
  store.setDemoMode(false);
  settle();
  EXPECT_EQ(status->text(), QStringLiteral("等待实时任务"));

  // The colour follows a change of scheme while the page is shown.
  toggle->click();
  settle();
  EXPECT_EQ(colour(), dark.green);
  store.preferences().settings().theme.set("浅色");
  settle();
  EXPECT_EQ(colour(), windowColors(ColorScheme::Light).green);

  // A working live session: answers go back to its tool, in orange.
  store.live().restore(
      {island_test_support::session("codex", "s1", ledger::AgentSessionState::Working, "修复登录")});
  settle();
  ASSERT_TRUE(store.live().isLiveMode().get());
  EXPECT_EQ(status->text(), QStringLiteral("问题回答请回Codex"));
  EXPECT_EQ(colour(), windowColors(ColorScheme::Light).orange);
  island_test_support::renderBoth(window, "settings-quota-live-light");
}

TEST_F(SettingsWindowTest, RemindersPageDisablesWhatTheMasterSwitchesRuleOutAndStoresEachChoice) {
  int plays = 0;
  // Stands in for the sound player, so a press can be counted without any audio.
  shell.setPlayCompletionSound([&] { ++plays; });
  SettingsWindow& window = open();
  window.selectPage(SettingsPage::Reminders);
  settle();
  const state::Preferences& preferences = store.preferences();
  auto* reminder = child<QCheckBox>(window, "reminderToggle");
  auto* system = child<QCheckBox>(window, "systemNotificationsToggle");
  auto* start = child<QCheckBox>(window, "startReminderToggle");
  auto* complete = child<QCheckBox>(window, "completionReminderToggle");
  auto* question = child<QCheckBox>(window, "questionReminderToggle");
  auto* quotaLow = child<QCheckBox>(window, "quotaLowReminderToggle");
  auto* threshold = child<QComboBox>(window, "quotaThresholdPicker");
  auto* quotaReset = child<QCheckBox>(window, "quotaResetReminderToggle");
  auto* sound = child<QCheckBox>(window, "soundToggle");
  auto* preview = child<QPushButton>(window, "previewCompletionSoundButton");
  EXPECT_EQ(child<QLabel>(window, "systemNotificationStatus")->text(), QStringLiteral("未请求"));
  EXPECT_EQ(system->accessibleName(), QStringLiteral("使用系统通知服务"));
  // The order is start, completion, question, low quota, threshold and quota reset. The expected
  // vectors below use these positions, so index 4 is the threshold picker, the one control that
  // depends on two switches besides the main one.
  const auto enabled = [&] {
    return std::vector<bool>{start->isEnabled(), complete->isEnabled(), question->isEnabled(),
                             quotaLow->isEnabled(), threshold->isEnabled(), quotaReset->isEnabled()};
  };
  // In-app reminders on, system notifications off: the quota controls wait.
  EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true, false, false, false}));
  // Not even an assistive tool's "open" brings up the greyed picker's list.
  const auto openAsAssistiveTool = [&] {
    // The helper reports whether the request could be made at all. With a plain attempt, a picker
    // without an action interface would leave its list closed too, and the check that the greyed
    // picker refuses to open would pass for the wrong reason.
    QAccessibleInterface* picker = QAccessible::queryAccessibleInterface(threshold);
    QAccessibleActionInterface* actions = picker != nullptr ? picker->actionInterface() : nullptr;
    if (actions == nullptr) return false;
    actions->doAction(QAccessibleActionInterface::showMenuAction());
    return true;
  };
  ASSERT_TRUE(openAsAssistiveTool());
  EXPECT_FALSE(threshold->view()->isVisible());
  system->click();
  EXPECT_TRUE(preferences.systemNotificationsEnabled().get());
  // System notifications free the low quota and reset switches, but the threshold still waits for
  // the low quota switch. Only when both are on are all six controls enabled.
  EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true, true, false, true}));
  quotaLow->click();
  EXPECT_TRUE(preferences.notifyOnQuotaLow().get());
  EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true, true, true, true}));
  ASSERT_TRUE(openAsAssistiveTool());
  EXPECT_TRUE(threshold->view()->isVisible());
  threshold->hidePopup();
  // The main switch greys all six controls. The second click below turns it on again before the
  // test goes on, because the threshold picker cannot be used while it is disabled.
  reminder->click();
  EXPECT_FALSE(preferences.isReminderEnabled().get());
  EXPECT_EQ(enabled(), (std::vector<bool>{false, false, false, false, false, false}));
  reminder->click();

  threshold->setFocus();
  // One step down from 10 to 20. The neighbouring option above it is 5, which the restart test
  // below reaches with one step up.
  QTest::keyClick(threshold, Qt::Key_Down);
  EXPECT_EQ(preferences.quotaLowThresholdPercent().get(), 20);
  EXPECT_EQ(threshold->currentText(), QStringLiteral("余 20% 时"));
  // 7 is not one of the picker's options. The picker then reads 10%, not the closer 5%, so a value
  // outside the list must not be expected to round to its nearest neighbour.
  store.quota().setLowThresholdPercent(7);
  settle();
  EXPECT_EQ(threshold->currentText(), QStringLiteral("余 10% 时"));

  // Each click flips a switch away from its initial value, which is why the expected results
  // differ: the start and reset reminders begin off and end on, while the completion and question
  // reminders begin on and end off.
  for (QCheckBox* toggle : {start, complete, question, quotaReset}) toggle->click();
  EXPECT_TRUE(preferences.notifyOnStart().get());
  EXPECT_FALSE(preferences.notifyOnComplete().get());
  EXPECT_FALSE(preferences.notifyOnQuestion().get());
  EXPECT_TRUE(preferences.notifyOnQuotaReset().get());

  // The preview plays once per press, and only with the sounds on.
  EXPECT_FALSE(preview->isEnabled());
  // click() does nothing on a disabled button, so the count stays at 0 while sounds are off. After
  // the sound switch is turned on, two presses give exactly 2.
  preview->click();
  EXPECT_EQ(plays, 0);
  sound->click();
  EXPECT_TRUE(preferences.isSoundEnabled().get());
  EXPECT_TRUE(store.preferences().settings().soundEnabled.get());
  ASSERT_TRUE(preview->isEnabled());
  preview->click();
  preview->click();
  EXPECT_EQ(plays, 2);

  // A value set elsewhere reaches the page.
  store.reminders().setSystemNotificationStatus("系统设置中已关闭");
  // Changes the state behind the page's back. The main switch has to follow to off and grey its
  // dependants, just as it does when it is pressed.
  store.reminders().setEnabled(false);
  settle();
  EXPECT_EQ(child<QLabel>(window, "systemNotificationStatus")->text(), QStringLiteral("系统设置中已关闭"));
  EXPECT_FALSE(reminder->isChecked());
  EXPECT_FALSE(start->isEnabled());
}

// The pages write through the state's setters, so what they change is in
// the preferences record the next start restores.
TEST_F(SettingsWindowTest, QuotaAndReminderChoicesSurviveARestart) {
  state::testing::FakeStateLedger ledger{scheduler};
  store.attachPersistence(ledger);
  // The choices below have to wait until the ledger is ready and its record has been read. Saving
  // starts only after that, so a click made earlier would not be a sure test of what is saved.
  ASSERT_TRUE(waitFor([&] { return store.persistenceStatus().get() == "本地 SQLite 已就绪"; }));
  settle();  // the stored record is read, and saving starts
  SettingsWindow& window = open();
  window.selectPage(SettingsPage::Quota);
  settle();
  // These three switches start on, so one click turns each of them off. The quota switch comes
  // last because turning it off disables the switch that chooses between left and used.
  for (const char* name : {"quotaShowsRemainingToggle", "islandInteractionToggle", "quotaEnabledToggle"}) {
    child<QCheckBox>(window, name)->click();
  }
  window.selectPage(SettingsPage::Reminders);
  settle();
  for (const char* name : {"systemNotificationsToggle", "startReminderToggle", "completionReminderToggle",
                           "quotaLowReminderToggle", "quotaResetReminderToggle", "soundToggle"}) {
    child<QCheckBox>(window, name)->click();
  }
  auto* threshold = child<QComboBox>(window, "quotaThresholdPicker");
  threshold->setFocus();
  QTest::keyClick(threshold, Qt::Key_Up);
  ASSERT_EQ(store.preferences().quotaLowThresholdPercent().get(), 5);
  const std::string key(state::CompanionPreferences::kSettingsKey);
  // Polls the record as the ledger holds it, decoded again, and not the live state, which changed
  // at once. The threshold is the last thing altered, so a record with 5 in it was written after
  // the clicks above.
  ASSERT_TRUE(waitFor([&] {
    const auto saved = ledger.settings.count(key) ? state::CompanionPreferences::decode(ledger.settings[key]) : std::nullopt;
    return saved && saved->soundEnabled && saved->quotaLowThresholdPercent == 5;
  }));

  // A second state over the same ledger and the same defaults plays the part of the next start.
  // Sounds are off in a fresh state, so the wait below can only end once the saved record has been
  // applied.
  state::AppState restarted{scheduler, defaults};
  restarted.attachPersistence(ledger);
  ASSERT_TRUE(waitFor([&] { return restarted.preferences().isSoundEnabled().get(); }));
  SettingsPageContext context{SettingsStore(restarted), {}, {}};
  SettingsWindow again(context, ColorScheme::Light);
  // Selects the page and settles before it looks the switches up, then returns their positions in
  // the order of `names`. The expected vectors have to list the switches in that same order.
  const auto checked = [&](SettingsPage page, std::vector<const char*> names) {
    again.selectPage(page);
    settle();
    std::vector<bool> shown;
    for (const char* name : names) shown.push_back(child<QCheckBox>(again, name)->isChecked());
    return shown;
  };
  EXPECT_EQ(checked(SettingsPage::Quota, {"quotaEnabledToggle", "quotaShowsRemainingToggle", "islandInteractionToggle"}),
            (std::vector<bool>{false, false, false}));
  EXPECT_EQ(child<QLabel>(again, "fiveHourQuotaValue")->text(), QStringLiteral("额度未接入"));
  // In the expected row only the completion reminder is off: it starts on and was clicked once.
  // The main switch and the question reminder were left alone and keep their initial on, and the
  // other five were clicked from off to on.
  EXPECT_EQ(checked(SettingsPage::Reminders,
                    {"reminderToggle", "systemNotificationsToggle", "startReminderToggle", "completionReminderToggle",
                     "questionReminderToggle", "quotaLowReminderToggle", "quotaResetReminderToggle", "soundToggle"}),
            (std::vector<bool>{true, true, true, false, true, true, true, true}));
  EXPECT_EQ(child<QComboBox>(again, "quotaThresholdPicker")->currentText(), QStringLiteral("余 5% 时"));
  EXPECT_TRUE(restarted.preferences().settings().soundEnabled.get());
}

TEST_F(SettingsWindowTest, RendersEveryPageInBothSchemes) {
  // Indexed by the numeric value of the page, so the order has to match the enum. A page added in
  // the middle without its name here would put wrong names on the images that follow it.
  const char* names[] = {"general", "tools", "quota", "appearance", "reminders", "privacy", "account", "about"};
  inBothSchemes([&](SettingsWindow& window, ColorScheme scheme, const std::string& schemeName) {
    window.show();
    settle();
    for (const SettingsPage page : kSettingsPages) {
      SCOPED_TRACE(names[static_cast<int>(page)]);
      window.selectPage(page);
      settle();
      const QImage image = island_test_support::renderBoth(
          window, std::string("settings-") + names[static_cast<int>(page)] + "-" + schemeName);
      const island::WindowColors& colors = windowColors(scheme);
      // One sample lies 8 px from the left edge, inside the sidebar, and the other at x = 600,
      // well to the right of a sidebar at most 220 px wide. near() allows a small difference in
      // colour.
      EXPECT_TRUE(near(pixel(image, 8, 600), colors.sidebar)) << pixel(image, 8, 600).name().toStdString();
      EXPECT_TRUE(near(pixel(image, 600, 4), colors.page)) << pixel(image, 600, 4).name().toStdString();
    }
    store.preferences().settings().notice.set("已模拟配置 13 个连接器；没有扫描本机应用或安装 Hook");
    // An ASSERT inside the lambda returns from the lambda only. A failure here ends this scheme's
    // pass, and the other pass is still run.
    ASSERT_TRUE(waitFor([&] { return window.noticeAlert() != nullptr; }));
    QMessageBox* alert = window.noticeAlert();
    alert->adjustSize();
    island_test_support::renderBoth(*alert, std::string("settings-notice-") + schemeName);
  });
}


// The application's side of the tools page: which presses reached it.
struct RecordingHost final : state::StateHost {
  // Connecting is recorded as "+" with the provider, disconnecting as "-" with the provider, and
  // the bridge switch as "+ipc" or "-ipc", in the order of the presses. The host changes nothing
  // in the state, so the tests have to play the connector's progress themselves.
  std::vector<std::string> presses;
  void connectTool(std::string_view provider) override { presses.push_back("+" + std::string(provider)); }
  void disconnectTool(std::string_view provider) override { presses.push_back("-" + std::string(provider)); }
  void codexDesktopIPCEnabledChanged(bool enabled) override { presses.push_back(enabled ? "+ipc" : "-ipc"); }
};

// Reads the palette of the mark's text label and not a pixel, so neither font smoothing nor the
// page's scroll position can alter the result.
QColor colourOf(QWidget& mark) { return child<QLabel>(mark, "markText")->palette().color(QPalette::WindowText); }

// The hue of a mark's word as drawn: green near 140, orange near 30, cyan
// near 195.
int hueOf(QWidget& mark) { return colourOf(mark).hslHue(); }

// Reading a text also checks that its label takes it as plain text, so each use of this helper
// covers markup as well as wording.
std::string textOf(QWidget& page, const char* name) {
  auto* label = child<QLabel>(page, name);
  EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
  return label->text().toStdString();
}

TEST_F(SettingsWindowTest, ToolsPageFollowsTheConnectionsAndHandsEveryPressToTheApplication) {
  RecordingHost host;
  // The host is a local object, while the store belongs to the fixture. The clearHost() at the end
  // of the test takes it out again before it is destroyed.
  store.setHost(host);
  SettingsWindow& window = open();
  window.selectPage(SettingsPage::Tools);
  settle();
  SettingsPageView& page = *window.pageView(SettingsPage::Tools);
  EXPECT_EQ(sectionTitles(page), (std::vector<std::string>{"本地状态服务", "Codex", "Codex Desktop 岛内答题", "WorkBuddy",
                                                           "Antigravity（反重力）", "DeepSeek Harness", "本地模拟工具目录"}));
  auto* connect = child<QPushButton>(page, "codexConnectButton");
  auto* disconnect = child<QPushButton>(page, "codexDisconnectButton");
  QWidget* status = child<QWidget>(page, "codexStatus");
  EXPECT_EQ(connect->text(), QStringLiteral("连接 Codex"));
  EXPECT_EQ(textOf(*status, "markText"), "未连接");
  EXPECT_EQ(colourOf(*status), windowColors(window.colorScheme()).secondaryText);
  EXPECT_EQ(textOf(page, "codexEventStatus"), "未连接");
  EXPECT_TRUE(connect->isEnabled());
  EXPECT_FALSE(disconnect->isEnabled());

  // The press only reaches the application; the connector's progress
  // comes back through the state.
  connect->click();
  EXPECT_EQ(host.presses, std::vector<std::string>{"+codex"});
  // The test now acts for the connector. A press alone leaves the row as it was; only the
  // connecting state greys both buttons, and the installed state then lets the user disconnect but
  // not connect again.
  store.connections().setConnecting("codex", true);
  settle();
  EXPECT_EQ(textOf(*status, "markText"), "正在配置");
  EXPECT_FALSE(connect->isEnabled());
  EXPECT_FALSE(disconnect->isEnabled());
  store.connections().setConnecting("codex", false);
  store.connections().setInstalled("codex", true, false);
  settle();
  EXPECT_EQ(textOf(*status, "markText"), "已配置，待信任/事件");
  EXPECT_EQ(child<island::SymbolView>(*status, "markSymbol")->symbol(), "exclamationmark.circle.fill");
  EXPECT_NEAR(hueOf(*status), 30, 15) << "orange";
  EXPECT_FALSE(connect->isEnabled());
  EXPECT_TRUE(disconnect->isEnabled());
  // The first Codex session, hidden as it may be, turns it green.
  auto hidden = state::testing::sessionFor("codex", "s-1", ledger::AgentSessionState::Working);
  // The hidden flag keeps a session off the list of cards, but its events still prove that the
  // hook works, so the mark must turn green all the same.
  hidden.isHidden = true;
  store.live().restore({hidden});
  settle();
  EXPECT_EQ(textOf(*status, "markText"), "已收到会话事件");
  EXPECT_NEAR(hueOf(*status), 135, 20) << "green";
  disconnect->click();
  EXPECT_EQ(host.presses, (std::vector<std::string>{"+codex", "-codex"}));

  // WorkBuddy's sessions are known without its hook: cyan, connect offered.
  const auto workBuddySession = state::testing::sessionFor("workbuddy", "w-1", ledger::AgentSessionState::Working);
  // The list is passed whole, so the earlier session is included again along with the new one. The
  // new session belongs to a tool whose hook is not installed: its mark is cyan, and the connect
  // button stays enabled.
  store.live().restore({hidden, workBuddySession});
  settle();
  QWidget* workBuddy = child<QWidget>(page, "workbuddyStatus");
  EXPECT_EQ(textOf(*workBuddy, "markText"), "本机目录实时同步中（未装 Hook）");
  EXPECT_NEAR(hueOf(*workBuddy), 195, 15) << "cyan";
  EXPECT_TRUE(child<QPushButton>(page, "workbuddyConnectButton")->isEnabled());

  // Outside texts stay plain; the failure line shows only for its tool.
  store.connections().setProviderHealth("deepseek", "连接失败：<b>dsh</b> not found");
  intake::HelperFailureSummary failures;
  // An entry holds the provider, a failure code and a count. Only the row of the named provider
  // may show its failure line, and the checks below look at one row with an entry and one without.
  failures.entries = {{"antigravity", "socket_unavailable:61", 2}};
  store.setHelperFailureSummary(failures);
  store.setBackendNotice("DeepSeek Harness 连接失败：<i>dsh</i>");
  settle();
  EXPECT_EQ(textOf(page, "deepseekEventStatus"), "连接失败：<b>dsh</b> not found");
  // isVisibleTo() asks whether the label would show if the page were shown. It leaves aside where
  // the form is scrolled to, so a line further down counts as visible.
  EXPECT_TRUE(child<QLabel>(page, "antigravityFailureLine")->isVisibleTo(&page));
  EXPECT_FALSE(child<QLabel>(page, "codexFailureLine")->isVisibleTo(&page));
  EXPECT_EQ(textOf(page, "recentStatus"), "最近状态：DeepSeek Harness 连接失败：<i>dsh</i>");
  store.setEventReceiverStatus("事件接收器绑定失败：Address already in use");
  settle();
  EXPECT_NEAR(child<QLabel>(page, "receiverStatus")->palette().color(QPalette::WindowText).hslHue(), 30, 15);

  // The bridge's switch asks the state, which answers with the status.
  auto* bridge = child<QCheckBox>(page, "codexDesktopSwitch");
  EXPECT_EQ(bridge->accessibleName(), QStringLiteral("连接 Codex Desktop IPC"));
  // The state takes the change and tells the host within the click. The status text is read only
  // after settle(), because the label is redrawn on a later turn.
  bridge->click();
  EXPECT_TRUE(store.interactions().codexDesktopIPCEnabled().get());
  EXPECT_EQ(host.presses.back(), "+ipc");
  settle();
  EXPECT_EQ(textOf(page, "codexDesktopStatus"), "正在连接 Codex Desktop IPC…");
  store.interactions().setCodexDesktopIPCStatus("已连接 Codex Desktop IPC");
  settle();
  EXPECT_EQ(textOf(page, "codexDesktopStatus"), "已连接 Codex Desktop IPC");
  EXPECT_TRUE(bridge->isChecked());

  // The catalog: "全部可模拟" turns on every switch there is; one switch
  // takes its tool out again.
  child<QPushButton>(page, "allToolsButton")->click();
  settle();
  const auto switches = page.findChildren<QCheckBox*>(QStringLiteral("catalogSwitch"));
  // An ASSERT, because front() is used below and would be invalid on an empty list. The number has
  // to be changed together with the catalog.
  ASSERT_EQ(switches.size(), 13);
  EXPECT_TRUE(std::all_of(switches.begin(), switches.end(), [](QCheckBox* s) { return s->isChecked(); }));
  EXPECT_EQ(switches.front()->accessibleName(), QStringLiteral("模拟连接 Codex"));
  // A click on a single switch takes that tool's name out of the set of connected tools, and the
  // switch is off at once.
  switches.front()->click();
  EXPECT_FALSE(store.connectedTools().get().contains("Codex"));
  EXPECT_FALSE(switches.front()->isChecked());
  store.clearHost(host);
}

// The whole page, tall enough for every section, in both schemes and with
// every kind of mark showing.
TEST_F(SettingsWindowTest, RendersTheToolsPageWithEveryKindOfMark) {
  // The state is filled before any window exists, so both schemes draw the same content from the
  // start. The calls are chosen to give different marks: installed, connecting, failed, and known
  // through its sessions alone. One failure text is long enough to have to wrap.
  auto& connections = store.connections();
  connections.setInstalled("codex", true, false);
  connections.setInstalled("antigravity", false, false);
  connections.setConnecting("antigravity", true);
  connections.setInstalled("deepseek", true, false);
  connections.setProviderHealth("codex", "事件接收正常");
  connections.setProviderHealth("workbuddy", "本机会话目录监听中（未启用工具级 Hook）");
  connections.setProviderHealth("deepseek",
                                "连接失败：dsh plugin add exited with status 1: ERR_PNPM_FETCH_404 GET "
                                "https://registry.npmjs.org/@deepseek-ai%2Fdsh-hooks-codex: Not Found - 404");
  store.live().restore({state::testing::sessionFor("codex", "s-1", ledger::AgentSessionState::Working),
                             state::testing::sessionFor("workbuddy", "w-1", ledger::AgentSessionState::Working)});
  intake::HelperFailureSummary failures;
  failures.entries = {{"workbuddy", "projection_failed", 1}, {"workbuddy", "socket_unavailable:61", 2}};
  store.setHelperFailureSummary(failures);
  store.setPersistenceStatus("本地 SQLite 已就绪");
  store.setEventReceiverStatus("事件接收器绑定失败：Address already in use");
  store.setBackendNotice("Antigravity 插件配置失败：目录不可写");
  store.interactions().setCodexDesktopIPCEnabled(true);
  // With no notice pending, no alert comes up beside the window while it is drawn.
  store.preferences().settings().notice.set(std::nullopt);
  inBothSchemes([&](SettingsWindow& window, ColorScheme scheme, const std::string& schemeName) {
    window.selectPage(SettingsPage::Tools);
    window.show();
    settle();
    QWidget* form = child<QWidget>(*window.pageView(SettingsPage::Tools), "settingsForm");
    // The window is made as tall as the form wants to be, so the image holds the rows and not just
    // the first screenful. The settle() after it lets the new size reach the labels before their
    // heights are compared.
    window.resize(SettingsWindow::kWidth, form->sizeHint().height());
    settle();
    const QImage image = island_test_support::renderBoth(window, std::string("settings-tools-marks-") + schemeName);
    EXPECT_TRUE(near(pixel(image, 600, 4), windowColors(scheme).page));
    // No row is cut: every label is as tall as its text needs.
    for (const QLabel* label : form->findChildren<QLabel*>()) {
      if (!label->isVisibleTo(form)) continue;
      // heightForWidth() gives the height a wrapped text needs at the label's present width, and
      // -1 for a label that does not wrap. As -1 is not above 0, such a label is measured by its
      // size hint instead.
      EXPECT_GE(label->height(), label->heightForWidth(label->width()) > 0 ? label->heightForWidth(label->width())
                                                                           : label->sizeHint().height())
          << label->text().toStdString();
    }
  });
}

ledger::AgentSession liveSession(const char* id, ledger::AgentSessionState state, bool hidden, bool ignored,
                                 const char* project = nullptr) {
  // The id becomes part of the title, so id "i" gives the title "会话 i 的标题" and a row can be traced
  // to its session. In the list tests a row shows the project where one is given and the title
  // where it is not. A null project leaves the session's project name as the test helper set it.
  ledger::AgentSession session =
      island_test_support::session("codex", id, state, std::string("会话 ") + id + " 的标题");
  session.isHidden = hidden;
  session.isIgnored = ignored;
  if (project) session.projectName = project;
  return session;
}

// The rows of a section's list, by their labels.
std::vector<std::string> rowLabels(SettingsSection& section) {
  std::vector<std::string> labels;
  // Only rows that would show within the section are counted, so a label that is merely hidden is
  // not taken for an entry of the list.
  for (QLabel* label : section.findChildren<QLabel*>(QStringLiteral("restorableLabel"))) {
    if (label->isVisibleTo(&section)) labels.push_back(label->text().toStdString());
  }
  return labels;
}

TEST_F(SettingsWindowTest, HiddenAndIgnoredCardsAreListedAndRestoredFromTheAppearancePage) {
  using ledger::AgentSessionState;
  // One card is plain, one hidden and one ignored, so each of the two lists should hold exactly
  // one row. The order also fixes the indexes used below: 0 for "a", 1 for "h" and 2 for "i".
  store.live().restore({liveSession("a", AgentSessionState::Working, false, false),
                             liveSession("h", AgentSessionState::Working, true, false, "<i>webapp</i>"),
                             liveSession("i", AgentSessionState::Working, false, true)});
  SettingsWindow& window = open();
  window.selectPage(SettingsPage::Appearance);
  settle();
  SettingsPageView* page = window.pageView(SettingsPage::Appearance);
  // Checked first because the two lists are taken by position, 10 and 11, the last two of twelve
  // sections.
  ASSERT_EQ(page->sections().size(), 12u);
  SettingsSection& hidden = *page->sections()[10];
  SettingsSection& ignored = *page->sections()[11];
  EXPECT_EQ(hidden.accessibleName(), QStringLiteral("已隐藏任务"));
  EXPECT_EQ(ignored.accessibleName(), QStringLiteral("已忽略会话"));
  EXPECT_EQ(rowLabels(hidden), (std::vector<std::string>{"<i>webapp</i>"}));
  EXPECT_EQ(rowLabels(ignored), (std::vector<std::string>{"会话 i 的标题"}));
  EXPECT_FALSE(child<QLabel>(hidden, "emptyListText")->isVisibleTo(&hidden));
  EXPECT_FALSE(child<QLabel>(hidden, "sectionNote")->isVisibleTo(&hidden));
  EXPECT_TRUE(child<QLabel>(ignored, "sectionNote")->isVisibleTo(&ignored));

  auto* restoreHidden = child<QPushButton>(hidden, "restoreHiddenButton");
  EXPECT_EQ(restoreHidden->text(), QStringLiteral("恢复显示"));
  EXPECT_EQ(restoreHidden->accessibleName(), QStringLiteral("恢复显示：<i>webapp</i>"));
  restoreHidden->click();
  // The flag is cleared within the click. The row goes only on a later turn, so the list is read
  // after settle(), and the button's pointer is not used again from there on.
  EXPECT_FALSE(store.live().sessions().get()[1].isHidden);
  settle();
  EXPECT_TRUE(rowLabels(hidden).empty());
  auto* empty = child<QLabel>(hidden, "emptyListText");
  EXPECT_TRUE(empty->isVisibleTo(&hidden));
  EXPECT_EQ(empty->text(), QStringLiteral("没有已隐藏的 AI 工具会话"));

  child<QPushButton>(ignored, "restoreIgnoredButton")->click();
  EXPECT_FALSE(store.live().sessions().get()[2].isIgnored);
  settle();
  EXPECT_TRUE(rowLabels(ignored).empty());
  EXPECT_EQ(child<QLabel>(ignored, "emptyListText")->text(), QStringLiteral("没有已忽略的 AI 工具会话"));
  EXPECT_FALSE(child<QLabel>(ignored, "sectionNote")->isVisibleTo(&ignored));

  // Hidden on the island while the page is open: listed on the next turn,
  // its row kept (not rebuilt) while another session changes.
  store.live().setHidden("codex:a", true);
  settle();
  EXPECT_EQ(rowLabels(hidden), (std::vector<std::string>{"会话 a 的标题"}));
  QWidget* row = child<QWidget>(hidden, "restorableRow");
  // Changes the title of a session that is in neither list. The row pointer must stay the same,
  // because a row rebuilt for an unrelated change could lose the keyboard focus or a press in
  // progress.
  auto sessions = store.live().sessions().get();
  sessions[2].title = "改过的标题";
  store.live().restore(sessions);
  settle();
  EXPECT_EQ(child<QWidget>(hidden, "restorableRow"), row);
}

TEST_F(SettingsWindowTest, TheDemoCardIsListedOutsideLiveMode) {
  SettingsWindow& window = open();
  window.selectPage(SettingsPage::Appearance);
  SettingsSection& hidden = *window.pageView(SettingsPage::Appearance)->sections()[10];
  EXPECT_EQ(child<QLabel>(hidden, "emptyListText")->text(), QStringLiteral("没有已隐藏的任务"));
  // Outside live mode there are no sessions, and what can be hidden is the single demo card. The
  // list shows it as its only row, and the restore button has to make the demo task visible again.
  store.live().toggleVisibility();
  settle();
  EXPECT_EQ(rowLabels(hidden), (std::vector<std::string>{"整理本地工作记录"}));
  EXPECT_EQ(child<QLabel>(hidden, "sectionNote")->text(), QStringLiteral("隐藏不会停止任务；恢复后继续显示当前状态。"));
  // The demo row with its note over the empty ignored list, kept to look at.
  auto* scroll = window.pageView(SettingsPage::Appearance)->findChild<QScrollArea*>();
  // The layout request is delivered first because the scroll bar takes its range from the layout.
  // Read too early, maximum() would be the range from before the row appeared, and the view would
  // stop short of the end.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  settle();
  island_test_support::renderBoth(window, "settings-appearance-demo-card-light");
  child<QPushButton>(hidden, "restoreHiddenButton")->click();
  EXPECT_TRUE(store.isTaskVisible().get());
  settle();
  EXPECT_TRUE(rowLabels(hidden).empty());
}

TEST_F(SettingsWindowTest, PrivacyAndAccountPagesStateTheirFixedTexts) {
  SettingsWindow& window = open();
  const auto texts = [&](SettingsPage page) {
    window.selectPage(page);
    std::vector<std::string> shown;
    // Collects all labels of the first section except its heading, so a line added to the section
    // fails the comparison just as a changed one does.
    for (QLabel* label : window.pageView(page)->sections()[0]->findChildren<QLabel*>()) {
      if (label->objectName() != QStringLiteral("sectionTitle")) shown.push_back(label->text().toStdString());
    }
    return shown;
  };
  EXPECT_EQ(texts(SettingsPage::Privacy),
            (std::vector<std::string>{"任务状态与工作账本", "保存在本机 SQLite", "聊天正文与工具内容", "不写入应用数据库",
                                      "网络访问", "由用户触发的联网功能使用",
                                      "隐私控制面板暂未接入。Codex 额度只在手动刷新时联网；连接器状态可在对应设置中查看。"}));
  EXPECT_EQ(texts(SettingsPage::Account),
            (std::vector<std::string>{"账号与同步", "暂未接入", "账号登录、账号资料与云同步暂未接入。"}));
}

TEST_F(SettingsWindowTest, AboutPageFollowsTheStoreAndRunsItsButtons) {
  int exports = 0;
  // The third member of the context is the export action. The other tests leave it empty, so this
  // window is built here to supply one that can be counted.
  SettingsPageContext context{SettingsStore(store), {}, [&] { ++exports; }};
  SettingsWindow window(context, ColorScheme::Light);
  window.selectPage(SettingsPage::About);
  window.show();
  settle();
  EXPECT_EQ(child<QLabel>(window, "versionValue")->text(), QStringLiteral("0.1.0 · 本地版"));
  EXPECT_EQ(child<QLabel>(window, "runModeValue")->text(), QStringLiteral("本机模拟数据"));
  EXPECT_EQ(child<QLabel>(window, "connectorsValue")->text(), QStringLiteral("未连接"));
  auto* demo = child<QPushButton>(window, "demoModeButton");
  auto* advance = child<QPushButton>(window, "advanceSimulationButton");
  EXPECT_EQ(demo->text(), QStringLiteral("退出本地演示"));
  EXPECT_TRUE(advance->isEnabled());

  // One button serves both directions, and its text and accessible name change with the mode.
  // Stepping the simulation makes sense only in the demo, so that button goes grey when the demo
  // ends.
  demo->click();
  EXPECT_FALSE(store.isDemoMode().get());
  settle();
  EXPECT_EQ(demo->text(), QStringLiteral("进入本地演示"));
  EXPECT_EQ(demo->accessibleName(), QStringLiteral("进入本地演示"));
  EXPECT_FALSE(advance->isEnabled());
  EXPECT_EQ(child<QLabel>(window, "runModeValue")->text(), QStringLiteral("等待实时事件 + 本机 SQLite"));

  // Sessions and hooks arrive while the page shows.
  store.live().restore({island_test_support::session("antigravity", "g", ledger::AgentSessionState::Working, "g")});
  // The two sources are told apart in the connectors line. One tool is listed for its installed
  // hook, the other only because a session of it has arrived, which is shown as directory sync.
  store.connections().setInstalled("codex", true, false);
  settle();
  EXPECT_EQ(child<QLabel>(window, "runModeValue")->text(), QStringLiteral("Antigravity 实时事件 + 本机 SQLite"));
  EXPECT_EQ(child<QLabel>(window, "connectorsValue")->text(), QStringLiteral("Codex Hook、Antigravity 目录同步"));
  demo->click();  // refused in live mode
  EXPECT_FALSE(store.isDemoMode().get());

  child<QPushButton>(window, "quickHelpButton")->click();
  ASSERT_TRUE(waitFor([&] { return window.noticeAlert() != nullptr; }));
  EXPECT_EQ(child<QLabel>(*window.noticeAlert(), "noticeMessage")->text(),
            QStringLiteral("点击顶部胶囊展开任务卡；通过“更多”菜单可打开演示控制。"));
  child<QPushButton>(*window.noticeAlert(), "noticeOkButton")->click();
  settle();
  // The second press asks for the very same text as the first. This is the case in which a notice
  // left uncleared would look unchanged and bring up no alert.
  child<QPushButton>(window, "quickHelpButton")->click();
  EXPECT_TRUE(waitFor([&] { return window.noticeAlert() != nullptr; })) << "shown again after it was dismissed";

  child<QPushButton>(window, "exportDiagnosticsButton")->click();
  EXPECT_EQ(exports, 1);
}

// The four page parts with content, in both schemes: the appearance page
// scrolled to its lists, privacy, account and about.
TEST_F(SettingsWindowTest, RendersTheListsAndTheSmallPagesWithContent) {
  using ledger::AgentSessionState;
  // The names are picked for the layout: one project is short, one is too long for a line, and the
  // ignored session has no project of its own. Both lists thus have content in the images.
  store.live().restore(
      {liveSession("a", AgentSessionState::Working, false, false),
       liveSession("h1", AgentSessionState::Working, true, false, "velmoran-desktop"),
       liveSession("h2", AgentSessionState::Detected, true, false,
                   "一个名字非常长的项目，长到一行放不下它的全部文字，必须在按钮之前截断"),
       liveSession("i1", AgentSessionState::Completed, false, true)});
  store.connections().setInstalled("codex", true, false);
  store.connections().setInstalled("workbuddy", true, false);
  store.connections().setInstalled("antigravity", true, false);
  store.connections().setInstalled("deepseek", true, false);
  inBothSchemes([&](SettingsWindow& window, ColorScheme scheme, const std::string& schemeName) {
    window.show();
    settle();
    const island::WindowColors& colors = windowColors(scheme);
    window.selectPage(SettingsPage::Appearance);
    settle();
    auto* scroll = window.pageView(SettingsPage::Appearance)->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // Activating the layout gives the form its final height, so that maximum() on the next line is
    // the true end of the page, where the two lists stand.
    scroll->widget()->layout()->activate();
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    settle();
    island_test_support::renderBoth(window, std::string("settings-appearance-lists-") + schemeName);
    // The long label stops before its button.
    for (QWidget* row : window.pageView(SettingsPage::Appearance)->findChildren<QWidget*>(QStringLiteral("restorableRow"))) {
      const QLabel* label = row->findChild<QLabel*>(QStringLiteral("restorableLabel"));
      const QPushButton* button = row->findChild<QPushButton*>();
      // Both rectangles are in the row's coordinates, so they can be compared directly. The long
      // name has to be shortened or wrapped before the button and must not run beneath it.
      EXPECT_LE(label->geometry().right(), button->geometry().left());
      EXPECT_EQ(button->palette().color(QPalette::Button), colors.control);
    }
    for (const auto& [page, name] : {std::pair{SettingsPage::Privacy, "privacy"},
                                     std::pair{SettingsPage::Account, "account"}, std::pair{SettingsPage::About, "about"}}) {
      window.selectPage(page);
      settle();
      island_test_support::renderBoth(window, std::string("settings-") + name + "-content-" + schemeName);
    }
    // The four connectors wrap inside the group instead of widening it.
    QLabel* connectors = child<QLabel>(window, "connectorsValue");
    QWidget* group = connectors->parentWidget();
    // The label's geometry is relative to its parent, the group, so its right edge can be held
    // against the group's width without any mapping.
    EXPECT_LE(connectors->geometry().right(), group->width());
    EXPECT_EQ(connectors->palette().color(connectors->foregroundRole()), colors.secondaryText);
  });
}

// ---- The appearance page's card, retention and action sections ----

// The appearance page shown, with its card sections' controls by name.
SettingsPageView& showAppearance(SettingsWindow& window) {
  // Selecting alone is not enough, as the page's queued updates and layout requests have yet to
  // run. The returned reference stays good for as long as the window lives.
  window.selectPage(SettingsPage::Appearance);
  settle();
  return *window.pageView(SettingsPage::Appearance);
}

std::string shownText(QWidget& window, const char* name) { return child<QLabel>(window, name)->text().toStdString(); }

TEST_F(SettingsWindowTest, CardSectionsWriteThroughTheStateAndFollowIt) {
  SettingsWindow& window = open();
  SettingsPageView& page = showAppearance(window);
  const std::vector<std::string> titles = sectionTitles(page);
  ASSERT_GE(titles.size(), 10u);
  // Takes positions 4 to 9. The four sections before them have a test of their own further down,
  // and the two restore lists follow at 10 and 11.
  EXPECT_EQ(std::vector<std::string>(titles.begin() + 4, titles.begin() + 10),
            (std::vector<std::string>{"任务卡信息", "空闲任务卡", "完成任务卡", "顶部额度", "打开位置", "操作"}));
  state::SettingsState& settings = store.preferences().settings();
  const state::Preferences& preferences = store.preferences();

  // Each switch of the card's fields changes its value and the sample's line.
  const std::string model = store.task()->model;
  const std::string elapsed = store.task()->elapsed;
  ASSERT_FALSE(model.empty());
  // The sample joins the fields that are switched on with " · ". The model is off at first and
  // therefore absent; the click below puts it in second place, right after the source.
  EXPECT_EQ(shownText(window, "sampleCardDetails"), "Codex · 高 · 速度未接入 · " + elapsed);
  child<QCheckBox>(window, "showModelToggle")->click();
  EXPECT_TRUE(preferences.showModel().get());
  EXPECT_EQ(shownText(window, "sampleCardDetails"), "Codex · " + model + " · 高 · 速度未接入 · " + elapsed);
  // The model is clicked for the second time and goes off again, and the other three go from on to
  // off. Only the thinking level is left, so the sample's line shrinks to that single word.
  for (const char* name : {"showTaskSourceToggle", "showModelToggle", "showSpeedToggle", "showElapsedToggle"}) {
    child<QCheckBox>(window, name)->click();
  }
  EXPECT_EQ(std::vector<bool>({settings.showTaskSource.get(), preferences.showModel().get(), settings.showThinking.get(),
                               settings.showSpeed.get(), preferences.showElapsed().get()}),
            std::vector<bool>({false, false, true, false, false}));
  EXPECT_EQ(shownText(window, "sampleCardDetails"), "高");
  child<QCheckBox>(window, "showThinkingToggle")->click();
  EXPECT_FALSE(child<QLabel>(window, "sampleCardDetails")->isVisibleTo(&window)) << "only the title is left";

  // The retention sliders reach their ends through the keyboard.
  auto* idle = child<QSlider>(window, "idleRetentionSlider");
  auto* finished = child<QSlider>(window, "completedRetentionSlider");
  EXPECT_EQ(shownText(window, "idleRetentionValue"), "15 分钟");
  EXPECT_EQ(shownText(window, "completedRetentionValue"), "60 分钟");
  EXPECT_EQ(caption(window, idle)->text(), QStringLiteral("保留时间"));
  // A table of key presses and what they should leave in the state and on the label. `stored` is a
  // reference to the live value, so it is read after the key and not when the table is built.
  const struct {
    QSlider* slider;
    Qt::Key key;
    const state::Observable<double>& stored;
    double want;
    const char* valueName;
    const char* wantText;
  } ends[] = {
      {idle, Qt::Key_Home, settings.idleRetentionMinutes, 1, "idleRetentionValue", "1 分钟"},
      {idle, Qt::Key_End, settings.idleRetentionMinutes, 120, "idleRetentionValue", "120 分钟"},
      {finished, Qt::Key_End, settings.completedRetentionMinutes, 1440, "completedRetentionValue", "1440 分钟"},
      {finished, Qt::Key_Left, settings.completedRetentionMinutes, 1439, "completedRetentionValue", "1439 分钟"},
  };
  // The rows build on one another. The finished slider first goes to its end at 1440, and the next
  // row steps it one to the left, to 1439.
  for (const auto& end : ends) {
    SCOPED_TRACE(end.wantText);
    QTest::keyClick(end.slider, end.key);
    EXPECT_EQ(end.stored.get(), end.want);
    EXPECT_EQ(shownText(window, end.valueName), end.wantText);
  }
  // A value set elsewhere moves the slider.
  store.live().setIdleRetentionMinutes(45);
  settle();
  EXPECT_EQ(idle->value(), 45);
  EXPECT_EQ(shownText(window, "idleRetentionValue"), "45 分钟");

  // Auto-hide off disables the finished row, label included; the idle row stays.
  child<QCheckBox>(window, "autoHideCompletedToggle")->click();
  EXPECT_FALSE(settings.autoHideCompleted.get());
  EXPECT_FALSE(finished->isEnabled());
  EXPECT_FALSE(caption(window, finished)->isEnabled());
  EXPECT_TRUE(idle->isEnabled());
  // Set in the state and not by a click, so the row is enabled again only after settle(). The
  // click above needed no such wait.
  settings.autoHideCompleted.set(true);
  settle();
  EXPECT_TRUE(finished->isEnabled());

  auto* location = child<QComboBox>(window, "codexOpenLocationPicker");
  ASSERT_EQ(location->count(), 2);
  EXPECT_EQ(location->currentText(), QStringLiteral("IDE 窗口"));
  // The picker's object name and the field it writes to differ: the choice made in
  // `codexOpenLocationPicker` is stored in `cursorOpenLocation`. Down moves from the first of the
  // two options to the second.
  location->setFocus();
  QTest::keyClick(location, Qt::Key_Down);
  EXPECT_EQ(settings.cursorOpenLocation.get(), "最近使用的窗口");

  for (const char* name : {"showQuotaPlanToggle", "enterSubmitsAnswerToggle", "disableTaskJumpToggle"}) {
    child<QCheckBox>(window, name)->click();
  }
  EXPECT_FALSE(settings.showQuotaPlan.get());
  EXPECT_TRUE(settings.enterSubmitsAnswer.get());
  EXPECT_TRUE(settings.disableTaskJump.get());
  settings.disableTaskJump.set(false);
  settle();
  EXPECT_FALSE(child<QCheckBox>(window, "disableTaskJumpToggle")->isChecked());
}

TEST_F(SettingsWindowTest, TheSampleCardFollowsTheThemeAndTheTaskFontSize) {
  // Each case changes the theme and the font size together. The card is white only for the light
  // theme; following the system gives a black card, the same as the dark theme does.
  const struct {
    const char* theme;
    const char* fontSize;
    const char* name;
    QColor wantCard;
    double wantTitle;
    double wantDetails;
  } cases[] = {
      {"浅色", "紧凑", "light-compact", Qt::white, 15, 10},
      {"深色", "大号", "dark-large", Qt::black, 19, 13},
      {"跟随系统", "标准", "system-standard", Qt::black, 17, 11},
  };
  SettingsWindow& window = open();
  showAppearance(window);
  auto* card = child<QWidget>(window, "sampleTaskCard");
  auto* title = child<QLabel>(window, "sampleCardTitle");
  auto* details = child<QLabel>(window, "sampleCardDetails");
  EXPECT_EQ(title->text(), QStringLiteral("整理本地工作记录"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.preferences().settings().theme.set(c.theme);
    store.preferences().settings().taskFontSize.set(c.fontSize);
    settle();
    // The expected font is derived from the label's own font with the wanted size and weight, so
    // family and other traits cannot cause a difference. What is tested is the size: 15, 19 and 17
    // for the title, and 10, 13 and 11 for the details.
    EXPECT_EQ(title->font(), island::IslandPainter::font(title->font(), c.wantTitle, QFont::Bold));
    EXPECT_EQ(details->font(), island::IslandPainter::font(details->font(), c.wantDetails, QFont::Normal));
    QWidget& section = *card->parentWidget();
    island_test_support::renderBoth(section, std::string("settings-appearance-sample-") + c.name);
    const QImage image = island_test_support::render(*card, 2);
    EXPECT_TRUE(near(pixel(image, card->width() - 40, 5), c.wantCard));
    // Dark text on the white card, white text on the black one.
    const QColor text = title->palette().color(QPalette::WindowText);
    // Lightness runs from 0 to 255, and above 128 counts as light text. Both sides are yes-or-no
    // values that have to agree: light text on the black card, and not light on the white one.
    EXPECT_EQ(text.lightness() > 128, c.wantCard == QColor(Qt::black)) << text.name().toStdString();
  }
}

// Plays nothing: the shortcut test needs no sound.
class SilentSoundPlayer final : public SoundPlayer {
 public:
  // An empty result means success, so a caller sees the sound as played.
  Result<void, SoundError> play(std::string_view) override { return {}; }
};

// The shortcut switch against the application's own registration on a fake
// key grabber: a refused key turns the switch back off, with the reason.
TEST_F(SettingsWindowTest, ShortcutSwitchFallsBackToOffWhenTheKeysCannotBeRegistered) {
  namespace fakes = fake_desktop_services;
  // The fakes are declared before the services built on them, so they are also destroyed after
  // them.
  fakes::FakeNotificationCenter center{scheduler};
  SilentSoundPlayer sounds;
  fakes::FakeGlobalKeyGrabber keys;
  fakes::FakeDesktopLauncher launcher{scheduler};
  fakes::FakeSpeechSynthesizer speech;
  testing::FakeClock clock;
  app::DesktopServices services{store, {center, sounds, keys, launcher, speech, clock, {}, {}}};
  state::testing::CallbackHost host;
  // Closes the loop that the application normally provides. The switch writes to the state, the
  // state tells the host, the host asks the services, and these try the fake key grabber. A
  // refusal travels back through the state, all within the one click.
  host.onGlobalApprovalShortcutsChanged = [&](bool enabled) { services.setGlobalApprovalShortcuts(enabled); };
  store.setHost(host);
  // A scope guard: the deleter runs although the pointer is null. It stands after the host and the
  // services, so the store lets go of the host before either is destroyed.
  const std::shared_ptr<void> detach(nullptr, [&](void*) { store.clearHost(host); });

  SettingsWindow& window = open();
  showAppearance(window);
  auto* toggle = child<QCheckBox>(window, "globalApprovalShortcutsToggle");
  EXPECT_EQ(caption(window, toggle)->text(), QStringLiteral("启用全局 Ctrl+Alt+Y / Ctrl+Alt+N"));
  // Puts the switch, both key texts and the note into one list, so that a half-updated section,
  // such as a switch that is off beside a text naming the global keys, fails the comparison.
  const auto shown = [&] {
    return std::vector<std::string>{toggle->isChecked() ? "on" : "off", shownText(window, "allowShortcutValue"),
                                    shownText(window, "denyShortcutValue"), shownText(window, "actionsNote")};
  };
  const std::vector<std::string> off{"off", "岛内按钮", "岛内按钮",
                                     "全局快捷键仅作用于当前等待中的一次性审批；问题回答仍需回到原工具处理。"};
  const std::vector<std::string> on{"on", "全局 Ctrl+Alt+Y · 岛内按钮", "全局 Ctrl+Alt+N · 岛内按钮",
                                    "全局快捷键已注册，仅作用于当前等待中的一次性审批。问题回答仍需回到原工具处理。"};
  EXPECT_EQ(shown(), off);

  keys.takenLetter = 'n';  // another program holds Ctrl+Alt+N
  toggle->click();
  EXPECT_EQ(shown(), off);
  EXPECT_FALSE(store.preferences().settings().globalApprovalShortcuts.get());
  // Two keys are registered together. With N taken, Y must not stay grabbed on its own, or other
  // programs would lose the key while the switch reads off.
  EXPECT_TRUE(keys.grabbed.empty());
  EXPECT_TRUE(store.backendNotice().get().value_or("").starts_with("全局审批快捷键注册失败："));
  settle();
  EXPECT_EQ(shown(), off) << "the queued redraw agrees";

  keys.takenLetter = '\0';
  toggle->click();
  EXPECT_EQ(shown(), on);
  EXPECT_EQ(keys.grabbed.size(), 2u);
  toggle->click();
  EXPECT_EQ(shown(), off);
  EXPECT_TRUE(keys.grabbed.empty());
}

// The page beside the island's card on a store whose time the test moves:
// what the page changes reaches the card and the store's timers.
class CardSettingsReachTheIslandTest : public ::testing::Test {
 protected:
  // Runs after all members are built, also those declared further down, so the host and the window
  // are ready here. The window is shown directly, with no shell in between.
  CardSettingsReachTheIslandTest() {
    store.setHost(host);
    window.show();
    showAppearance(window);
  }
  // Detaches the host in the destructor's body, while the store and the host are both still alive.
  // The members go afterwards in reverse order, the window first.
  ~CardSettingsReachTheIslandTest() override { store.clearHost(host); }

  // Ids have the form of the provider, a colon and the session's own id, so a session "done" is
  // looked up as "codex:done".
  bool listed(const std::string& id) const {
    const auto roots = store.live().rootSessions();
    return std::any_of(roots.begin(), roots.end(), [&](const ledger::AgentSession& s) { return s.id() == id; });
  }

  // Time stands still at this instant and moves only through advance(), so the retention tests can
  // stop one second short of a limit without really waiting.
  testing::ManualScheduler scheduler{Instant::fromMillis(1'740'816'930'000)};
  MemoryUserDefaults defaults;
  state::AppState store{scheduler, defaults};
  state::testing::CallbackHost host;
  SettingsPageContext context{SettingsStore(store), {}, {}};
  SettingsWindow window{context, ColorScheme::Dark};
};

TEST_F(CardSettingsReachTheIslandTest, TheFieldSwitchesAndTheJumpSwitchReachTheIslandsCard) {
  auto session = island_test_support::session("codex", "m", ledger::AgentSessionState::Working, "修复登录");
  session.modelName = "gpt-5.2";
  store.live().restore({session});
  // A real card over the same store stands in for the island. Page and card know nothing of each
  // other, so whatever a switch changes on the card has travelled through the state.
  island::LiveTaskCard card(store, session, {}, {});
  card.resize(640, card.sizeHint().height());
  card.show();
  settle();
  // Asks whether the part would show within the card, so the answer does not depend on the card's
  // window being exposed on screen.
  const auto visible = [&](const char* name) { return child<QWidget>(card, name)->isVisibleTo(&card); };
  EXPECT_FALSE(visible("cardModel"));
  EXPECT_TRUE(visible("elapsedLabel"));
  EXPECT_TRUE(visible("cardSourceIcon"));

  child<QCheckBox>(window, "showModelToggle")->click();
  child<QCheckBox>(window, "showElapsedToggle")->click();
  child<QCheckBox>(window, "showTaskSourceToggle")->click();
  settle();
  EXPECT_TRUE(visible("cardModel"));
  EXPECT_EQ(child<QLabel>(card, "cardModel")->text(), QStringLiteral("gpt-5.2"));
  EXPECT_FALSE(visible("elapsedLabel"));
  EXPECT_FALSE(visible("cardSourceIcon"));
  // The sample reads the same session's model.
  EXPECT_EQ(shownText(window, "sampleCardDetails"), "gpt-5.2 · 高 · 速度未接入");

  child<QCheckBox>(window, "disableTaskJumpToggle")->click();
  // With jumping disabled, the press must end in a notice and never reach the host. The count is
  // taken again after the switch is turned back, where the same press has to arrive exactly once.
  child<QAbstractButton>(card, "jumpButton")->click();
  EXPECT_EQ(store.notice().get(), "任务卡跳转已禁用；请在设置 → 界面中重新开启");
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "jumpToSession"), 0);
  child<QCheckBox>(window, "disableTaskJumpToggle")->click();
  child<QAbstractButton>(card, "jumpButton")->click();
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "jumpToSession"), 1);
}

TEST_F(CardSettingsReachTheIslandTest, TheRetentionSlidersRearmTheStoresTimers) {
  // The idle demo card folds away after the idle time the page sets.
  store.live().setHideIslandWhenIdle(true);
  store.demo().setSelectedScenario(state::SimulationScenario::Idle);
  store.demo().startScenario();
  // The scenario is already running when the slider moves, so the waiting timer has to be set
  // again. Home means 1 minute: after 59 seconds the card still shows, and the 60th takes it away.
  // With the initial 15 minutes it would still be there.
  QTest::keyClick(child<QSlider>(window, "idleRetentionSlider"), Qt::Key_Home);
  scheduler.advance(59);
  EXPECT_TRUE(store.isTaskVisible().get());
  scheduler.advance(1);
  EXPECT_FALSE(store.isTaskVisible().get());

  // A finished session goes after the finished time the page sets.
  const Instant now = scheduler.clock().now();
  auto done = island_test_support::session("codex", "done", ledger::AgentSessionState::Completed, "已完成");
  auto busy = island_test_support::session("codex", "busy", ledger::AgentSessionState::Working, "进行中");
  // Both sessions get the same last activity, so age alone cannot explain why one of them leaves.
  // The finished one goes and the working one stays.
  done.lastActivityAt = busy.lastActivityAt = now;
  store.live().restore({busy, done});
  auto* finished = child<QSlider>(window, "completedRetentionSlider");
  QTest::keyClick(finished, Qt::Key_Home);
  // Home gives 1 minute and one step to the right gives 2, which is 120 seconds. At 119 the
  // session is still listed, and one second later it is gone.
  QTest::keyClick(finished, Qt::Key_Right);
  ASSERT_EQ(store.preferences().settings().completedRetentionMinutes.get(), 2);
  scheduler.advance(119);
  EXPECT_TRUE(listed("codex:done"));
  scheduler.advance(1);
  EXPECT_FALSE(listed("codex:done"));
  EXPECT_TRUE(listed("codex:busy"));
}

// The whole appearance page at its full height, in both schemes.
TEST_F(SettingsWindowTest, RendersTheWholeAppearancePageInBothSchemes) {
  store.preferences().setShowModel(true);
  inBothSchemes([&](SettingsWindow& window, ColorScheme scheme, const std::string& schemeName) {
    window.show();
    SettingsPageView& page = showAppearance(window);
    auto* scroll = page.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    scroll->widget()->layout()->activate();
    // What the viewport cannot show is the form's height minus its own. For a form of 1800 px in a
    // viewport of 600 px the window grows by 1200 px. A form that already fits gives a negative
    // number, which max() turns into no growth.
    const int hidden = scroll->widget()->sizeHint().height() - scroll->viewport()->height();
    window.resize(window.width(), window.height() + std::max(0, hidden));
    settle();
    // Activated again because the resize gives the form a new size. The scroll bar's visibility is
    // read only after that, so it reflects the taller window.
    scroll->widget()->layout()->activate();
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible()) << "all of the page is in view";
    const QImage image = island_test_support::renderBoth(window, "settings-appearance-full-" + schemeName);
    // The sample is white only under "浅色", whatever the window's scheme.
    QWidget* card = child<QWidget>(window, "sampleTaskCard");
    // The sample point is set relative to the card and then mapped to the window, because the
    // image is of the whole window.
    const QPoint inCard = card->mapTo(&window, QPoint(card->width() - 40, 5));
    EXPECT_TRUE(near(pixel(image, inCard.x(), inCard.y()), scheme == ColorScheme::Light ? Qt::white : Qt::black));
    // Nothing of the card sections runs past the group it sits in.
    for (const char* name : {"idleRetentionSlider", "completedRetentionSlider"}) {
      auto* slider = child<QSlider>(window, name);
      const QWidget* group = slider->parentWidget()->parentWidget();
      // Maps the point just past the slider's right end into the group, two parents up, and
      // compares it with the group's width. A slider that ends exactly at the edge still passes.
      EXPECT_LE(slider->mapTo(group, QPoint(slider->width(), 0)).x(), group->width()) << slider->objectName().toStdString();
    }
  });
}

// Every control of the card sections writes a preference the next start
// restores and shows.
TEST_F(SettingsWindowTest, CardSectionChoicesSurviveARestart) {
  state::testing::FakeStateLedger ledger{scheduler};
  store.attachPersistence(ledger);
  ASSERT_TRUE(waitFor([&] { return store.persistenceStatus().get() == "本地 SQLite 已就绪"; }));
  settle();
  SettingsWindow& window = open();
  showAppearance(window);
  // The order matters twice: it is the order of the clicks, and the expected vector at the end
  // lists the results by the same positions.
  const std::vector<const char*> switches{
      "showTaskSourceToggle",    "showModelToggle",       "showThinkingToggle",
      "showSpeedToggle",         "showElapsedToggle",     "autoHideCompletedToggle",
      "showQuotaPlanToggle",     "disableTaskJumpToggle", "globalApprovalShortcutsToggle",
      "enterSubmitsAnswerToggle"};
  QTest::keyClick(child<QSlider>(window, "idleRetentionSlider"), Qt::Key_Home);
  QTest::keyClick(child<QSlider>(window, "completedRetentionSlider"), Qt::Key_End);
  auto* location = child<QComboBox>(window, "codexOpenLocationPicker");
  location->setFocus();
  QTest::keyClick(location, Qt::Key_Down);
  // Last, as switching auto-hide off disables the finished slider.
  for (const char* name : switches) child<QCheckBox>(window, name)->click();
  const std::string key(state::CompanionPreferences::kSettingsKey);
  // Waits for a record that holds the last click, the Enter switch, along with two of the earlier
  // changes. Checking the live state would say nothing about what has been saved.
  ASSERT_TRUE(waitFor([&] {
    const auto saved = ledger.settings.count(key) ? state::CompanionPreferences::decode(ledger.settings[key]) : std::nullopt;
    return saved && saved->idleRetentionMinutes == 1 && saved->cursorOpenLocation == "最近使用的窗口" &&
           saved->enterSubmitsAnswer;
  }));

  state::AppState restarted{scheduler, defaults};
  restarted.attachPersistence(ledger);
  // A fresh state starts with 15 minutes, so a value of 1 shows that the saved record has been
  // applied before the second window is built.
  ASSERT_TRUE(waitFor([&] { return restarted.preferences().settings().idleRetentionMinutes.get() == 1; }));
  SettingsPageContext context{SettingsStore(restarted), {}, {}};
  SettingsWindow again(context, ColorScheme::Light);
  showAppearance(again);
  std::vector<bool> shown;
  for (const char* name : switches) shown.push_back(child<QCheckBox>(again, name)->isChecked());
  // Each switch was clicked once, so the values are the opposites of the initial ones. The model,
  // the jump lock, the global shortcuts and the Enter switch went from off to on, and the other
  // six from on to off. No host is attached here, so nothing refuses the shortcuts and they stay
  // on.
  EXPECT_EQ(shown, (std::vector<bool>{false, true, false, false, false, false, false, true, true, true}));
  EXPECT_EQ(shownText(again, "idleRetentionValue"), "1 分钟");
  EXPECT_EQ(shownText(again, "completedRetentionValue"), "1440 分钟");
  // Auto-hide was saved as off, so the finished slider has to come up disabled while still showing
  // its saved 1440 minutes.
  EXPECT_FALSE(child<QSlider>(again, "completedRetentionSlider")->isEnabled());
  EXPECT_EQ(child<QComboBox>(again, "codexOpenLocationPicker")->currentText(), QStringLiteral("最近使用的窗口"));
  EXPECT_EQ(shownText(again, "allowShortcutValue"), "全局 Ctrl+Alt+Y · 岛内按钮");
}

// The appearance page's first four sections: each control writes its value
// through the state and shows what the state holds afterwards.
TEST_F(SettingsWindowTest, AppearanceIslandSectionsFollowTheStateAndWriteThroughIt) {
  SettingsWindow& window = open();
  window.selectPage(SettingsPage::Appearance);
  settle();
  SettingsPageView& page = *window.pageView(SettingsPage::Appearance);
  const std::vector<std::string> titles = sectionTitles(page);
  ASSERT_GE(titles.size(), 4U);
  EXPECT_EQ(std::vector<std::string>(titles.begin(), titles.begin() + 4),
            (std::vector<std::string>{"设置窗口外观", "灵动岛", "显示器", "指挥中心布局"}));
  state::SettingsState& settings = store.preferences().settings();

  // The theme's segments switch the window's scheme at once.
  QWidget* theme = child<QWidget>(page, "themePicker");
  // The segments stand in the order system, light, dark. A choice made through the state has to
  // move the checked segment too, with the earlier one released.
  const auto segments = theme->findChildren<QPushButton*>();
  ASSERT_EQ(segments.size(), 3);
  EXPECT_TRUE(segments[0]->isChecked());
  segments[2]->click();
  settle();
  EXPECT_EQ(settings.theme.get(), "深色");
  EXPECT_EQ(window.colorScheme(), ColorScheme::Dark);
  settings.theme.set("浅色");
  settle();
  EXPECT_TRUE(segments[1]->isChecked());
  EXPECT_FALSE(segments[2]->isChecked());
  EXPECT_EQ(window.colorScheme(), ColorScheme::Light);

  // A preset sets the size; a slider step turns it into "自定义".
  auto* preset = child<QComboBox>(page, "layoutPresetPicker");
  auto* width = child<QSlider>(page, "islandWidthSlider");
  auto* height = child<QSlider>(page, "islandHeightSlider");
  // QComboBox emits activated() when the user picks an entry. Emitting it directly stands for that
  // choice without opening the list, and does not by itself change the entry shown.
  Q_EMIT preset->activated(2);
  settle();
  EXPECT_EQ(settings.islandWidth.get(), 920);
  EXPECT_EQ(settings.islandHeight.get(), 580);
  EXPECT_EQ(child<QLabel>(page, "islandWidthValue")->text(), QStringLiteral("920 pt"));
  EXPECT_EQ(child<QLabel>(page, "islandHeightValue")->text(), QStringLiteral("580 pt"));
  const auto previews = page.findChildren<IslandSettingsPreview*>();
  ASSERT_EQ(previews.size(), 2);
  // At 920 pt this miniature's capsule is 280 wide, less than the 331.2 that a factor of 0.36
  // would give. At 610 pt, checked below on the other miniature, the width is exactly 610 * 0.36 =
  // 219.6.
  EXPECT_EQ(previews[1]->capsuleRect().width(), 280);
  EXPECT_EQ(previews[1]->accessibleName(), QStringLiteral("灵动岛布局预览，宽度 920 点"));
  Q_EMIT preset->activated(0);
  width->setValue(613);  // between steps, as a tool may set it
  settle();
  // 613 lies between two steps and is stored as 610, and the slider itself is moved back to 610 so
  // that it agrees with the state. The height stays at the 300 that preset 0 gave it, and the
  // preset now reads as custom.
  EXPECT_EQ(settings.islandWidth.get(), 610);
  EXPECT_EQ(width->value(), 610);
  EXPECT_EQ(settings.islandHeight.get(), 300);
  EXPECT_EQ(preset->currentText(), QStringLiteral("自定义"));
  EXPECT_EQ(previews[0]->capsuleRect().width(), 610 * 0.36);
  height->setValue(400);
  settle();
  EXPECT_EQ(settings.islandHeight.get(), 400);
  EXPECT_EQ(child<QLabel>(page, "islandHeightValue")->text(), QStringLiteral("400 pt"));

  // Hover off disables the whole delay row and rewrites the caption; on
  // again, the delay is the one before.
  auto* delay = child<QSlider>(page, "hoverDelaySlider");
  // The slider counts hundredths of a second: 40 is stored as 0.4 and shown as 0.40. Turning hover
  // off and on again below must leave it at 40.
  delay->setValue(40);
  settle();
  EXPECT_EQ(store.preferences().hoverExpandDelay().get(), 0.4);
  EXPECT_EQ(child<QLabel>(page, "hoverDelayValue")->text(), QStringLiteral("0.40 秒"));
  child<QCheckBox>(page, "collapseOnPointerExitToggle")->click();
  settle();
  EXPECT_FALSE(store.preferences().collapseOnPointerExit().get());
  EXPECT_EQ(child<QLabel>(page, "hoverCaption")->text(), QStringLiteral("指针停留 0.40 秒后展开；保持展开"));
  child<QCheckBox>(page, "hoverExpandToggle")->click();
  settle();
  EXPECT_FALSE(store.preferences().hoverExpandEnabled().get());
  EXPECT_FALSE(delay->isEnabled());
  EXPECT_FALSE(child<QLabel>(page, "hoverDelayValue")->isEnabled());
  EXPECT_EQ(child<QLabel>(page, "hoverCaption")->text(), QStringLiteral("悬停不会展开任务卡"));
  child<QCheckBox>(page, "hoverExpandToggle")->click();
  settle();
  EXPECT_TRUE(delay->isEnabled());
  EXPECT_EQ(delay->value(), 40);

  // The idle switch changes only the hover section's miniature.
  child<QCheckBox>(page, "hideIslandWhenIdleToggle")->click();
  settle();
  EXPECT_TRUE(settings.hideIslandWhenIdle.get());
  // The two miniatures are separate. The first belongs to the hover rows and changes its status
  // text, while the second, in the layout section, keeps showing a running task.
  EXPECT_EQ(previews[0]->model().statusText, "空闲时自动收起");
  EXPECT_EQ(previews[1]->model().statusText, "正在运行 · 实时感知");

  // The screen pickers and the font size store the option's own text.
  Q_EMIT child<QComboBox>(page, "displayRoutingPicker")->activated(2);
  Q_EMIT child<QComboBox>(page, "calibratedDisplayPicker")->activated(1);
  Q_EMIT child<QComboBox>(page, "taskFontSizePicker")->activated(2);
  settle();
  EXPECT_EQ(settings.displayRouting.get(), "主显示器");
  EXPECT_EQ(settings.calibratedDisplay.get(), "外接显示器");
  EXPECT_EQ(settings.taskFontSize.get(), "大号");
}

// The top of "界面" in both schemes: the theme, the hover rows with the
// idle miniature, the screens and the layout.
TEST_F(SettingsWindowTest, RendersTheAppearancePageTop) {
  // Puts the page into its less common form, with the idle text in the miniature and the hover
  // delay greyed, so the images show how the disabled row looks.
  store.preferences().settings().hideIslandWhenIdle.set(true);
  store.preferences().setHoverExpandEnabled(false);
  inBothSchemes([&](SettingsWindow& window, ColorScheme scheme, const std::string& schemeName) {
    window.selectPage(SettingsPage::Appearance);
    window.show();
    settle();
    QWidget* form = child<QWidget>(*window.pageView(SettingsPage::Appearance), "settingsForm");
    const auto previews = form->findChildren<IslandSettingsPreview*>();
    ASSERT_EQ(previews.size(), 2);
    // Tall enough to show the four sections whole.
    window.resize(SettingsWindow::kWidth, previews[1]->parentWidget()->mapTo(&window, QPoint()).y() + 400);
    settle();
    const QImage image = island_test_support::renderBoth(window, std::string("settings-appearance-top-") + schemeName);
    EXPECT_TRUE(near(pixel(image, 600, 4), windowColors(scheme).page));
    // The capsule's dark gradient stands at the preview's centre in both schemes.
    const QPoint centre = previews[0]->mapTo(&window, previews[0]->rect().center());
    // Samples 18 px below the centre of the miniature and requires a lightness under 60 of 255,
    // which holds in both schemes because the capsule does not follow the theme.
    EXPECT_LT(pixel(image, centre.x(), centre.y() + 18).lightness(), 60);
    for (const QLabel* label : form->findChildren<QLabel*>()) {
      if (!label->isVisibleTo(form)) continue;
      EXPECT_GE(label->height(), label->heightForWidth(label->width()) > 0 ? label->heightForWidth(label->width())
                                                                           : label->sizeHint().height())
          << label->text().toStdString();
    }
  });
}

// Scrolled anywhere, nothing of a page shows under its "关闭" button.
TEST_F(SettingsWindowTest, NothingOfAPageLiesUnderTheCloseButtonAtAnyScrollPosition) {
  SettingsWindow& window = open();
  for (const SettingsPage page : kSettingsPages) {
    SCOPED_TRACE(std::string(settingsPageTitle(page)));
    window.selectPage(page);
    settle();
    SettingsPageView& view = *window.pageView(page);
    auto* scroll = view.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    const QRect button = view.closeButton()->geometry();
    // Both rectangles are brought into the page view's coordinates: the button is a child of the
    // view, and the viewport is mapped there. Without a common origin the intersection would mean
    // nothing.
    const QRect shown(scroll->viewport()->mapTo(&view, QPoint()), scroll->viewport()->size());
    QScrollBar* bar = scroll->verticalScrollBar();
    std::vector<std::string> covered;
    // Walks down in steps of 4 px, with the last step cut so that the end itself is tested. For a
    // maximum of 10 the positions are 0, 4, 8 and 10. A page that does not scroll has a maximum of
    // 0 and is tested once.
    for (int at = 0;; at = std::min(at + 4, bar->maximum())) {
      bar->setValue(at);
      for (const QWidget* part : scroll->widget()->findChildren<QWidget*>()) {
        // Only widgets that draw something are considered. Plain containers may reach across the
        // button's place with their empty area, and that is not a collision.
        const bool drawn = qobject_cast<const QLabel*>(part) || qobject_cast<const QAbstractButton*>(part) ||
                           qobject_cast<const QSlider*>(part) || qobject_cast<const QComboBox*>(part);
        if (!drawn || !part->isVisibleTo(&view)) continue;
        // Cut down to the viewport, because a part that is scrolled out of view cannot be seen
        // under the button even if its rectangle lies there.
        const QRect box = QRect(part->mapTo(&view, QPoint()), part->size()) & shown;
        if (box.intersects(button)) {
          covered.push_back(part->objectName().toStdString() + " at " + std::to_string(at));
        }
      }
      if (at == bar->maximum()) break;
    }
    // The text after << is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(covered.empty()) << covered.size() << " parts under the button, first " << covered.front();
    if (page == SettingsPage::Tools) {
      bar->setValue(bar->maximum() / 2);
      island_test_support::renderBoth(window, "settings-tools-scrolled");
    }
  }
}

// A control the user pressed stays where it shows while lines above it
// change height: the "最近状态：" line that shows, wraps longer or goes,
// and a tool's event line that wraps, also with the form scrolled to its
// end, where the form's range only grows after its rows moved.
TEST_F(SettingsWindowTest, ThePressedControlStaysWhereItShowsWhileLinesAboveItChangeHeight) {
  const std::string longNotice =
      "DeepSeek Harness 连接失败：dsh plugin add exited with status 1: ERR_PNPM_FETCH_404 GET "
      "https://registry.npmjs.org/@deepseek-ai%2Fdsh-hooks-codex: Not Found - 404; "
      "the bridge package was left as it was and no profile was changed";
  // `before` sets the lines as they are when the control is pressed, and `after` makes the change
  // above it. `render` ends up in the image's name, and `control` is the object name of what is
  // pressed.
  struct Case {
    const char* name;
    const char* render;
    const char* control;
    double scrolled;  // of the form's range
    std::function<void()> before;
    std::function<void()> after;
  };
  // Returns a function to be run later, with the text copied into it, so the table can hold it
  // after the argument is gone. An empty text takes the line away.
  const auto notice = [this](std::optional<std::string> text) {
    return [this, text] { store.setBackendNotice(text); };
  };
  const Case cases[] = {
      {"the notice line shows, scrolled to the end", "end", "catalogSwitch", 1.0, notice(std::nullopt), notice(longNotice)},
      {"the notice line wraps longer, in the middle", "middle", "deepseekConnectButton", 0.5, notice("已连接"),
       notice(longNotice)},
      {"the notice line goes, near the top", "top", "codexConnectButton", 0.1, notice(longNotice), notice(std::nullopt)},
      {"the tool's event line wraps", "event-line", "deepseekConnectButton", 0.5, notice(std::nullopt),
       [&] { store.connections().setProviderHealth("deepseek", longNotice); }},
  };
  SettingsWindow& window = open();
  window.selectPage(SettingsPage::Tools);
  window.activateWindow();
  // A click gives a widget the focus only in an active window, and the test checks the focus
  // below.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  SettingsPageView& page = *window.pageView(SettingsPage::Tools);
  QScrollBar* bar = page.findChild<QScrollArea*>()->verticalScrollBar();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one window and one store, so the lines are put back to a known state before
    // each case sets its own.
    store.setPersistenceStatus("本地 SQLite 已就绪");
    store.connections().setProviderHealth("deepseek", "未知");
    c.before();
    layOut(window);
    // The layout is settled first, so that maximum() belongs to the texts just set; the second
    // layOut() lets the scrolled position take effect. With a range of 900, a share of 0.5 scrolls
    // to 450.
    bar->setValue(static_cast<int>(c.scrolled * bar->maximum()));
    layOut(window);
    const auto controls = page.findChildren<QWidget*>(QString::fromUtf8(c.control));
    ASSERT_FALSE(controls.empty());
    // The catalog has many switches of the same name, and the last one found is taken. The other
    // names in the table belong to a single button.
    QWidget* control = controls.back();
    QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(4, control->height() / 2));
    ASSERT_EQ(QApplication::focusWidget(), control);
    // Taken in window coordinates, where the user sees the control. When a line above grows by 40
    // px, the scroll position has to move by 40 px as well for this point to stay the same.
    const QPoint shown = control->mapTo(&window, QPoint());
    c.after();
    layOut(window);
    EXPECT_EQ(control->mapTo(&window, QPoint()), shown) << "scrolled to " << bar->value() << " of " << bar->maximum();
    island_test_support::renderBoth(window, std::string("settings-tools-kept-") + c.render);
  }
}

// A window narrower than it asks for, as a tiling window manager or a
// small screen makes it: `width` px wide, the page shown and laid out.
SettingsPageView& showNarrow(SettingsWindow& window, SettingsPage page, int width) {
  // The shell bounds the window's least size by the screen's room.
  window.setMinimumSize(0, 0);
  // This takes effect only because the least size was lifted just before; otherwise the window
  // would stay at its minimum of 780 px.
  window.resize(width, SettingsWindow::kMinimumHeight);
  window.selectPage(page);
  layOut(window);
  return *window.pageView(page);
}

// Down to 640 px wide every page keeps each of its parts whole inside the
// form's viewport: its lines wrap, nothing reaches past the right edge,
// and the form scrolls only up and down. Long outside texts included.
TEST_F(SettingsWindowTest, EveryPartOfEveryPageShowsWholeInAWindowDownTo640PxWide) {
  // The texts are chosen to be hard to fit: long errors, a long web path without spaces, two
  // failure entries for one tool and an overlong project name. All of them are in the state before
  // the window opens.
  const std::string longError =
      "连接失败：dsh plugin add exited with status 1: ERR_PNPM_FETCH_404 GET "
      "https://registry.npmjs.org/@deepseek-ai%2Fdsh-hooks-codex: Not Found - 404";
  store.connections().setProviderHealth("deepseek", longError);
  store.connections().setProviderHealth("workbuddy", "本机会话目录监听中（未启用工具级 Hook）");
  store.setEventReceiverStatus("事件接收器绑定失败：Address already in use");
  store.setBackendNotice("DeepSeek Harness " + longError);
  store.interactions().setCodexDesktopIPCStatus("Codex Desktop IPC 连接失败：socket 不属于当前用户，已拒绝连接");
  intake::HelperFailureSummary failures;
  failures.entries = {{"workbuddy", "projection_failed", 1}, {"workbuddy", "socket_unavailable:61", 2}};
  store.setHelperFailureSummary(failures);
  store.live().restore({liveSession("h1", ledger::AgentSessionState::Working, true, false,
                                    "一个名字非常长的项目，长到一行放不下它的全部文字，必须在按钮之前截断"),
                        liveSession("i1", ledger::AgentSessionState::Completed, false, true)});
  SettingsWindow& window = open();
  for (const int width : {640, 679}) {
    for (const SettingsPage page : kSettingsPages) {
      const std::string name = std::string(settingsPageTitle(page)) + " at " + std::to_string(width);
      SCOPED_TRACE(name);
      SettingsPageView& view = showNarrow(window, page, width);
      auto* scroll = view.findChild<QScrollArea*>();
      ASSERT_NE(scroll, nullptr);
      const QWidget* viewport = scroll->viewport();
      // The form is exactly as wide as its viewport, so there is nothing to scroll to sideways.
      EXPECT_EQ(scroll->widget()->width(), viewport->width());
      std::vector<std::string> cut;
      for (const QWidget* part : scroll->widget()->findChildren<QWidget*>()) {
        if (!part->isVisibleTo(scroll->widget())) continue;
        const QRect box(part->mapTo(viewport, QPoint()), part->size());
        const auto* label = qobject_cast<const QLabel*>(part);
        // A wrapping label needs the height its text takes at its present width. Other parts are
        // held against their minimum size hint.
        const int needed = label && label->hasHeightForWidth() ? label->heightForWidth(label->width())
                                                                : part->minimumSizeHint().height();
        // right() is the last column inside, so in a viewport 400 px wide the largest allowed
        // value is 399. Top and bottom are not compared with the viewport, because the form may
        // scroll up and down.
        if (box.left() < 0 || box.right() >= viewport->width() || part->width() < part->minimumSizeHint().width() ||
            part->height() < needed) {
          cut.push_back(std::string(part->metaObject()->className()) + " " + part->objectName().toStdString() +
                        (label ? " \"" + label->text().toStdString() + "\"" : std::string()) + " at " +
                        std::to_string(box.x()) + "+" + std::to_string(box.width()));
        }
      }
      EXPECT_TRUE(cut.empty()) << cut.size() << " parts cut in a viewport " << viewport->width() << " px wide, first "
                               << cut.front();
      // At 640 px the window is also made as tall as the form, so the image shows the page from
      // top to bottom. The checks above have been made by then, at the normal height.
      if (width == 640) {
        // The whole page, the window as tall as its form.
        window.resize(width, scroll->widget()->mapTo(&window, QPoint()).y() + scroll->widget()->height());
        layOut(window);
        island_test_support::renderBoth(window, "settings-640-" + std::to_string(static_cast<int>(page)));
      }
    }
  }
}

// From 628 px the sidebar keeps its 220 px; narrower, it gives way to the
// page down to its icons.
TEST(SettingsWindowSidebarTest, TheSidebarGivesWayToThePageBelow628Px) {
  // The numbers follow from keeping 408 px for the page: 628 - 220, 627 - 219 and 560 - 152 all
  // give 408. At 340 nothing would be left over, so the sidebar stops at its least width of 56,
  // which it keeps at 226 as well.
  const struct {
    int window;
    int sidebar;
  } cases[] = {{940, 220}, {628, 220}, {627, 219}, {560, 152}, {340, 56}, {226, 56}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    EXPECT_EQ(SettingsWindow::sidebarWidth(c.window), c.sidebar);
  }
}

// The AI tools page's "连接 Codex Desktop IPC" switch, scrolled to with the
// page's scroll bars, shows whole and takes a click where it shows: at
// 640 px with the bar that scrolls up and down alone, and in a window
// narrower than the rows wrap to with the one that then scrolls sideways.
TEST_F(SettingsWindowTest, TheCodexDesktopSwitchIsScrolledToAndTakesAClickInANarrowWindow) {
  const struct {
    int width;
    bool sideways;  // whether the form scrolls sideways
  } cases[] = {{640, false}, {400, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    // The window and the store are shared by both widths, and the first pass leaves the switch on.
    // It is turned off before the host is attached, so this reset is not among the recorded
    // presses.
    store.interactions().setCodexDesktopIPCEnabled(false);
    RecordingHost host;
    store.setHost(host);
    SettingsWindow& window = open();
    SettingsPageView& page = showNarrow(window, SettingsPage::Tools, c.width);
    auto* scroll = page.findChild<QScrollArea*>();
    auto* bridge = child<QCheckBox>(page, "codexDesktopSwitch");
    EXPECT_EQ(scroll->horizontalScrollBar()->isVisible(), c.sideways);
    // Aims to bring the top of the switch to the middle of the viewport: at 500 px down the form,
    // with a viewport 560 px high, the bar goes to 220. The scroll bar limits the value to its
    // range by itself.
    scroll->verticalScrollBar()->setValue(bridge->mapTo(scroll->widget(), QPoint()).y() -
                                          scroll->viewport()->height() / 2);
    // The switch stands towards the right end of its row, so the form is moved all the way over
    // when it is wider than the viewport.
    if (c.sideways) scroll->horizontalScrollBar()->setValue(scroll->horizontalScrollBar()->maximum());
    layOut(window);
    const QRect box(bridge->mapTo(scroll->viewport(), QPoint()), bridge->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(box))
        << box.x() << "," << box.y() << " " << box.width() << "x" << box.height() << " in a viewport of "
        << scroll->viewport()->width() << "x" << scroll->viewport()->height();
    island_test_support::renderBoth(window, "settings-" + std::to_string(c.width) + "-codex-desktop-switch");
    // The pointer reaches it: it is what the window has at its centre.
    const QPoint centre = bridge->mapTo(&window, bridge->rect().center());
    QWidget* hit = window.childAt(centre);
    EXPECT_EQ(hit, bridge);
    // The click goes to the widget found at that point and not straight to the switch. Something
    // lying over the switch would therefore receive the click, and the checks below would fail as
    // they would for a user.
    if (hit != nullptr) QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(&window, centre));
    EXPECT_TRUE(bridge->isChecked());
    EXPECT_TRUE(store.interactions().codexDesktopIPCEnabled().get());
    EXPECT_EQ(host.presses, std::vector<std::string>{"+ipc"});
    // The host lives for one pass of the loop only, so it is taken out of the store before it
    // goes.
    store.clearHost(host);
  }
}

// Escape closes the window as its "关闭" does, wherever the focus is.
TEST_F(SettingsWindowTest, EscapeClosesTheWindowWhereverTheFocusIs) {
  // The names cover a list, a slider, a picker and a switch, kinds of widget that handle keys in
  // their own ways and might keep Escape to themselves. The key is sent directly to each one, and
  // the window is opened again for each pass.
  for (const char* focused : {"pageList", "hoverDelaySlider", "displayRoutingPicker", "hoverExpandToggle"}) {
    SCOPED_TRACE(focused);
    SettingsWindow& window = open();
    window.selectPage(SettingsPage::Appearance);
    settle();
    QWidget* target = child<QWidget>(window, focused);
    QTest::keyClick(target, Qt::Key_Escape);
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(store.isSettingsPresented().get());
  }
}

// The "快速上手" notice shows on one or two lines, not wrapped to the
// width of the alert's short title.
TEST_F(SettingsWindowTest, TheQuickHelpAlertIsWideEnoughForItsText) {
  SettingsWindow& window = open();
  window.selectPage(SettingsPage::About);
  settle();
  child<QPushButton>(window, "quickHelpButton")->click();
  ASSERT_TRUE(waitFor([&] { return window.noticeAlert() != nullptr; }));
  // The alert exists at this point, but its layout may still be queued. The sizes below are read
  // after it has run.
  settle();
  auto* message = child<QLabel>(*window.noticeAlert(), "noticeMessage");
  const QFontMetrics metrics = message->fontMetrics();
  EXPECT_LE(message->height(), 2 * metrics.lineSpacing()) << message->width() << " px wide";
  // Half the length of the text on a single line is the least width at which two lines can hold
  // it. A text 600 px long needs a label at least 300 px wide, which the short title alone would
  // not ask for.
  EXPECT_GE(message->width(), metrics.horizontalAdvance(message->text()) / 2);
  island_test_support::renderBoth(*window.noticeAlert(), "settings-quick-help-alert");
}

}  // namespace
}  // namespace velmoran::windows
