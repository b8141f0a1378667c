// The island's widgets rendered offscreen at pixel ratios 1 and 2: children
// found by object name, a few pixels sampled at known points, and every
// render saved under build/renders/island for a person to look at.
#include <gtest/gtest.h>

#include <QtGui/QEnterEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "island/compact_island.h"
#include "island/elided_label.h"
#include "island/hidden_task_card.h"
#include "island/island_buttons.h"
#include "island/island_painter.h"
#include "island/island_top_bar.h"
#include "island/placeholder_cards.h"
#include "island/demo_control_bar.h"
#include "island/reminder_toast.h"
#include "island/wrapped_label.h"
#include "island/island_test_support.h"
#include "island/window_palette.h"
#include "state/app_state.h"
#include "support/manual_scheduler.h"

namespace velmoran::island {
namespace {

using island_test_support::child;
using island_test_support::near;
using island_test_support::pixel;
using island_test_support::render;
using island_test_support::renderBoth;
using island_test_support::save;
using island_test_support::settle;
using ledger::AgentSessionState;

QColor hex(const char* text) { return IslandPainter::qColor(text); }

// Each test runs on a fresh fixture, so the store starts in its demo state with empty defaults and
// nothing carries over from the test before.
class IslandViewsTest : public ::testing::Test {
 protected:
  // The clock stands 250 ms after the last activity that island_test_support::session gives its
  // sessions (…930'000), so they count as just active.
  testing::ManualScheduler scheduler{Instant::fromMillis(1'740'816'930'250)};
  MemoryUserDefaults defaults;
  // Declared last because members are built in order of declaration: the scheduler and the
  // defaults must exist before the store receives them, and they outlive it on the way down.
  state::AppState store{scheduler, defaults};
};

TEST_F(IslandViewsTest, CompactPillShowsTheDemoTaskAndExpandsOnClick) {
  int expanded = 0;
  CompactIsland pill(store, [&] { ++expanded; });
  // The pill is never shown, so the test sets its size by hand; render() takes that size, and the
  // sample points below are worked out from a width of 280 and a height of 34.
  pill.resize(280, 34);
  EXPECT_EQ(child<ElidedLabel>(pill, "compactTitle")->text(), QStringLiteral("整理本地工作记录"));
  // Five characters are the four of the status and the space after it; the agent count that
  // follows is left out of the check.
  EXPECT_EQ(child<ElidedLabel>(pill, "compactSubtitle")->text().left(5), QStringLiteral("正在运行 "));
  // isVisibleTo asks whether the child would show if the pill did. Plain isVisible is false for
  // every child of a window that was not shown.
  EXPECT_TRUE(child<QWidget>(pill, "compactRing")->isVisibleTo(&pill));
  EXPECT_FALSE(child<QWidget>(pill, "compactBrand")->isVisibleTo(&pill));
  EXPECT_EQ(pill.toolTip(), QStringLiteral("展开任务面板"));

  for (const double ratio : {1.0, 2.0}) {
    // Sample points are logical and pixel() scales them: the dot at x = 280 - 12 - 3.25 = 264.75
    // is read from column 264 at ratio 1 and from column 529 at ratio 2.
    const QImage image = render(pill, ratio);
    save(image, ratio == 1 ? "compact-demo@1x" : "compact-demo@2x");
    // The accent dot at the trailing edge, in the working colour.
    EXPECT_TRUE(near(pixel(image, 280 - 12 - 3.25, 17), hex("#38BDF8"), 12)) << ratio;
    // The body is near black; the rounded bottom corner lets the backdrop through.
    EXPECT_TRUE(near(pixel(image, 41, 3), Qt::black, 8)) << ratio;
    // Half a pixel in from the corner lands on the outermost pixel at both ratios: row 33 of 34,
    // and row 67 of 68.
    EXPECT_TRUE(near(pixel(image, 0.5, 33.5), QColor(0x08, 0x0B, 0x12), 3)) << ratio;
  }

  QTest::mouseClick(&pill, Qt::LeftButton, {}, QPoint(140, 17));
  EXPECT_EQ(expanded, 1);
}

TEST_F(IslandViewsTest, CompactPillFollowsTheStoreAndShowsTheBrandWhenNothingRuns) {
  CompactIsland pill(store, {});
  pill.resize(280, 34);
  store.setDemoMode(false);
  // The pill refreshes from the event loop, not inside setDemoMode; without this the labels would
  // still hold the demo texts.
  settle();
  EXPECT_EQ(child<ElidedLabel>(pill, "compactTitle")->text(), QStringLiteral("Velmoran"));
  EXPECT_TRUE(child<QWidget>(pill, "compactBrand")->isVisibleTo(&pill));
  // 65 % of #38BDF8 on plain black would be about (36, 123, 161). The expected (46, 155, 203) is
  // brighter because the glow lies underneath, and the wide tolerance of 16 leaves room for how
  // the two blend.
  const QImage idle = renderBoth(pill, "compact-idle");
  // The dot is sky blue at 65 % over its own glow on black: dimmer than the full colour.
  EXPECT_TRUE(near(pixel(idle, 280 - 12 - 3.25, 17), QColor(46, 155, 203), 16));

  store.live().restore({island_test_support::session(
      "codex", "a", AgentSessionState::WaitingApproval,
      "为结算服务补齐边界测试并修复时区换算导致的对账差异，同时更新文档与变更日志")});
  // Stops the test here if the session did not switch the store to live mode, since the
  // expectations that follow read live texts and colours.
  ASSERT_TRUE(store.live().isLiveMode().get());
  settle();
  EXPECT_EQ(pill.model().subtitle, "Codex · 等待处理");
  const QImage live = renderBoth(pill, "compact-live-long-title");
  EXPECT_TRUE(near(pixel(live, 280 - 12 - 3.25, 17), hex("#FBBF24"), 12));
  // The long title is cut: the label keeps the whole text and draws less.
  auto* title = child<ElidedLabel>(pill, "compactTitle");
  // sizeHint is the width the whole text asks for; being larger than the actual width shows that
  // the title really is cut in this layout.
  EXPECT_GT(title->sizeHint().width(), title->width());
  // 280 - 12 - 6 = 262, so even a title this long has to end short of the accent dot, whose middle
  // was sampled at 264.75.
  EXPECT_LT(title->geometry().right(), 280 - 12 - 6);
}

TEST_F(IslandViewsTest, MarkupInATitleShowsAsTypedText) {
  // Restored before the pill is built, so the pill starts with this title and no settle() is
  // needed.
  store.live().restore({island_test_support::session("codex", "a", AgentSessionState::Working, "<b>x</b>")});
  CompactIsland pill(store, {});
  pill.resize(280, 34);
  auto* title = child<ElidedLabel>(pill, "compactTitle");
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  EXPECT_EQ(title->text(), QStringLiteral("<b>x</b>"));
  // Drawn as eight characters, not as a bold "x".
  EXPECT_GT(title->sizeHint().width(), QFontMetrics(title->font()).horizontalAdvance(QStringLiteral("xxxxxx")));
  renderBoth(pill, "compact-markup-title");
  // A QLabel left at its default format guesses whether its text is markup. The sweep over the
  // pill's labels catches one added later without PlainText, whatever its name.
  for (QLabel* label : pill.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST_F(IslandViewsTest, TopBarShowsTheDemoQuotaAndTheSettingsButton) {
  int opened = 0;
  IslandTopBar bar(store, [&] { ++opened; });
  bar.resize(644, 44);
  EXPECT_EQ(bar.height(), 44);
  EXPECT_FALSE(child<QWidget>(bar, "activePill")->isVisibleTo(&bar));
  // Both chips name their value label "quotaValue", so they are fetched as a list; child() would
  // return a single one. The size is asserted first because the lines below index into the list.
  const auto values = bar.findChildren<ElidedLabel*>(QStringLiteral("quotaValue"));
  ASSERT_EQ(values.size(), 2);
  EXPECT_EQ(values[0]->text(), QStringLiteral("余 56%"));
  EXPECT_EQ(values[1]->text(), QStringLiteral("余 62%"));
  EXPECT_EQ(values[0]->palette().color(QPalette::WindowText), hex("#E2E8F0"));
  EXPECT_FALSE(child<QWidget>(bar, "quotaOff")->isVisibleTo(&bar));
  auto* settings = child<QAbstractButton>(bar, "settingsButton");
  EXPECT_EQ(settings->toolTip(), QStringLiteral("打开设置"));
  EXPECT_EQ(settings->size(), QSize(30, 30));

  const QImage image = renderBoth(bar, "top-bar-demo");
  // The quota capsule's faint white fill just inside its leading end.
  auto* quota = child<QWidget>(bar, "quotaColumn");
  // The point lies in the capsule's own coordinates, 6 in from its leading end and halfway down
  // its height of 30; mapTo turns it into the bar's coordinates, which pixel() works with.
  const QPoint inside = quota->mapTo(&bar, QPoint(6, 15));
  const QColor capsule = pixel(image, inside.x(), inside.y());
  // The backdrop's red is 8, so these two bounds accept 17 to 37: the fill has to be there, and it
  // has to stay faint.
  EXPECT_GT(capsule.red(), 0x08 + 8);
  EXPECT_LT(capsule.red(), 0x08 + 30);
  EXPECT_EQ(quota->height(), 30);

  QTest::mouseClick(settings, Qt::LeftButton);
  EXPECT_EQ(opened, 1);
}

TEST_F(IslandViewsTest, TopBarCountsActiveLiveSessions) {
  IslandTopBar bar(store, {});
  bar.resize(644, 44);
  auto working = island_test_support::session("codex", "w", AgentSessionState::Working, "任务一");
  auto hidden = island_test_support::session("codex", "h", AgentSessionState::Working, "任务二");
  hidden.isHidden = true;
  auto waiting = island_test_support::session("workbuddy", "q", AgentSessionState::WaitingQuestion, "任务三");
  // Two of the three count: the working one and the one waiting on a question, though they come
  // from different providers. The hidden one works too but is left out.
  store.live().restore({working, hidden, waiting});
  ASSERT_TRUE(store.live().isLiveMode().get());
  settle();
  ASSERT_TRUE(child<QWidget>(bar, "activePill")->isVisibleTo(&bar));
  EXPECT_EQ(child<QLabel>(bar, "activeText")->text(), QStringLiteral("2 活跃"));
  // Live quota without a reading: dashes in slate.
  const auto values = bar.findChildren<ElidedLabel*>(QStringLiteral("quotaValue"));
  EXPECT_EQ(values[0]->text(), QStringLiteral("—"));
  EXPECT_EQ(values[0]->palette().color(QPalette::WindowText), hex("#64748B"));
  renderBoth(bar, "top-bar-live");
}

TEST_F(IslandViewsTest, WaitingCardWrapsItsMessageAndConnectsTools) {
  int collapsed = 0;
  WaitingForProviderCard card(store, {[&] { ++collapsed; }, {}});
  // A widget without a height for its width returns -1 from heightForWidth; the size hint then
  // takes over.
  card.resize(644, card.heightForWidth(644) > 0 ? card.heightForWidth(644) : card.sizeHint().height());
  // child() records a failure itself when a name is missing, so the bare call is the whole check.
  for (const char* name : {"collapseButton", "connectWorkBuddyButton", "connectAntigravityButton", "settingsButton"}) {
    child<QAbstractButton>(card, name);
  }
  auto* message = child<WrappedLabel>(card, "waitingMessage");
  // The message stops growing at 530 even though the card is 644 wide, and it must still need two
  // lines or more at that width.
  EXPECT_LE(message->width(), 530);
  EXPECT_GE(message->lineCount(message->width()), 2);
  EXPECT_EQ(message->textFormat(), Qt::PlainText);
  const QImage image = renderBoth(card, "waiting-card");
  // The card's gradient starts at #141926 just under its top border.
  EXPECT_TRUE(near(pixel(image, 100, 3), hex("#141926"), 6));
  QTest::mouseClick(child<QAbstractButton>(card, "collapseButton"), Qt::LeftButton);
  EXPECT_EQ(collapsed, 1);
}

// On the widest islands the card is wider than its message may grow: the
// message still gets the height of the lines it wraps into at its own width.
TEST_F(IslandViewsTest, WaitingCardShowsItsWholeMessageAtEveryIslandWidth) {
  for (const int width : {580, 644, 760, 900}) {
    SCOPED_TRACE(width);
    WaitingForProviderCard card(store, {[] {}, {}});
    card.resize(width, card.heightForWidth(width));
    // Showing the card and running its posted events lets the layout give the message its final
    // width and height, which are then compared with each other.
    card.show();
    settle();
    const auto* message = child<WrappedLabel>(card, "waitingMessage");
    // The height needed is taken at the message's own width. Taken at the card's width, a wide
    // card would ask for too few lines and the last ones would be cut off.
    EXPECT_GE(message->height(), message->heightForWidth(message->width())) << message->width();
    renderBoth(card, "waiting-card-" + std::to_string(width));
  }
}

TEST_F(IslandViewsTest, EmptyCardsRenderTheirTextsAndRunTheirActions) {
  for (const auto kind : {EmptyCardModel::Kind::LiveSessions, EmptyCardModel::Kind::IgnoredSessions}) {
    int collapsed = 0;
    int settings = 0;
    // This card takes no store: its kind alone decides the texts, and the two callbacks are all it
    // can report back.
    EmptySessionsCard card(kind, {[&] { ++collapsed; }, [&] { ++settings; }});
    card.resize(644, card.sizeHint().height());
    const bool live = kind == EmptyCardModel::Kind::LiveSessions;
    EXPECT_EQ(child<ElidedLabel>(card, "emptyTitle")->text(),
              live ? QStringLiteral("暂无进行中的会话") : QStringLiteral("暂无显示的会话"));
    const QImage image = renderBoth(card, live ? "empty-live-card" : "empty-ignored-card");
    // x = 322 is the middle of the 644 wide card, and y = 3 lies just below its top edge.
    EXPECT_TRUE(near(pixel(image, 322, 3), hex("#131722"), 6));
    QTest::mouseClick(child<QAbstractButton>(card, "collapseButton"), Qt::LeftButton);
    QTest::mouseClick(child<QAbstractButton>(card, "settingsButton"), Qt::LeftButton);
    EXPECT_EQ(collapsed, 1);
    EXPECT_EQ(settings, 1);
  }
}

TEST_F(IslandViewsTest, ReminderToastCutsItsDetailToTwoLinesAndStopsAt620) {
  state::IslandReminder reminder;
  reminder.kind = state::IslandReminderKind::Completion;
  reminder.title = "Codex 任务已完成";
  reminder.detail =
      "为结算服务补齐边界测试并修复时区换算导致的对账差异；更新文档、变更日志与迁移说明，"
      "并在预发布环境完成回归验证，确认夜间批处理与报表导出均已恢复正常，另外补充了监控告警阈值。";
  int dismissed = 0;
  // Must be declared before the toast. The toast is its child and lives on the stack too, so it
  // has to be destroyed first and leave the host; in the other order the host would delete a stack
  // object.
  QWidget host;
  host.resize(900, 120);
  ReminderToast toast(reminder, [&] { ++dismissed; }, &host);
  // The toast's own maximum turns the 900 on offer into 620. The height of 10 is only there until
  // the next statement works out the real one from that width.
  toast.resize(std::min(900, toast.maximumWidth()), 10);
  toast.resize(toast.width(), toast.heightForWidth(toast.width()) > 0 ? toast.heightForWidth(toast.width())
                                                                     : toast.sizeHint().height());
  EXPECT_EQ(toast.width(), 620);
  auto* detail = child<WrappedLabel>(toast, "reminderDetail");
  EXPECT_EQ(detail->lineCount(detail->width()), 2);
  auto* close = child<QAbstractButton>(toast, "dismissReminderButton");
  EXPECT_EQ(close->accessibleName(), QStringLiteral("关闭提醒"));
  toast.setGraphicsEffect(nullptr);  // the shadow falls outside the toast's own render
  // x = 14 + 3 is just inside the tile's leading edge and 13 above the middle is near its top, so
  // the sample meets the tile's tint and not the symbol.
  const QImage image = renderBoth(toast, "reminder-toast-completion");
  // The tile behind the symbol: green at 15 % over the toast's fill.
  EXPECT_TRUE(near(pixel(image, 14 + 3, toast.height() / 2.0 - 13), QColor(0x1B, 0x38, 0x36), 10));
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_EQ(dismissed, 1);

  // The same toast takes the new reminder in place, so the tint has to change from green to red
  // without a new widget. It keeps the size it was given for the longer text.
  reminder.kind = state::IslandReminderKind::Failure;
  reminder.detail = "构建步骤返回非零状态";
  toast.setReminder(reminder);
  EXPECT_EQ(toast.model().tint, Color::hex("#FB7185"));
  renderBoth(toast, "reminder-toast-failure");
}

TEST_F(IslandViewsTest, HiddenCardShowsStatusAndProgressAndRestores) {
  int collapsed = 0;
  HiddenTaskCard card(store, [&] { ++collapsed; });
  card.resize(644, card.sizeHint().height());
  EXPECT_EQ(child<ElidedLabel>(card, "hiddenTaskTitle")->text(), QStringLiteral("整理本地工作记录"));
  EXPECT_EQ(child<ElidedLabel>(card, "hiddenStatusText")->text(), QStringLiteral("工作中"));
  auto* progress = child<QWidget>(card, "hiddenProgress");
  EXPECT_TRUE(progress->isVisibleTo(&card));
  // The bar may not pass 260 however wide the card is, here 644.
  EXPECT_LE(progress->width(), 260);
  const QImage image = renderBoth(card, "hidden-card");
  EXPECT_TRUE(near(pixel(image, 322, 3), hex("#141824"), 6));
  // The bar is filled in the working colour from its leading end.
  const QPoint barStart = progress->mapTo(&card, QPoint(2, 2));
  EXPECT_TRUE(near(pixel(image, barStart.x(), barStart.y()), hex("#38BDF8"), 14));
  QTest::mouseClick(child<QAbstractButton>(card, "collapseButton"), Qt::LeftButton);
  EXPECT_EQ(collapsed, 1);
  EXPECT_TRUE(store.isTaskVisible().get()) << "collapsing leaves the card as it is";

  // The task is hidden first, and asserted to be, because it starts out visible: without that, the
  // restore button could do nothing and the last check would still pass.
  store.live().toggleVisibility();
  ASSERT_FALSE(store.isTaskVisible().get());
  QTest::mouseClick(child<QAbstractButton>(card, "restoreTaskButton"), Qt::LeftButton);
  EXPECT_TRUE(store.isTaskVisible().get());
}

TEST_F(IslandViewsTest, HiddenCardHasNoProgressBarInLiveModeAndCutsLongTitles) {
  HiddenTaskCard card(store, {});
  card.resize(420, card.sizeHint().height());
  store.live().restore({island_test_support::session(
      "codex", "a", AgentSessionState::Completed,
      "为结算服务补齐边界测试并修复时区换算导致的对账差异，同时更新文档与变更日志以及迁移说明")});
  ASSERT_TRUE(store.live().isLiveMode().get());
  // The card was built while the demo task was showing; this lets it take over the live session
  // before the progress bar and title are read.
  settle();
  EXPECT_FALSE(child<QWidget>(card, "hiddenProgress")->isVisibleTo(&card));
  auto* title = child<ElidedLabel>(card, "hiddenTaskTitle");
  EXPECT_GT(title->sizeHint().width(), title->width());
  renderBoth(card, "hidden-card-live");
}

// Inside the dark island the sheet's controls take our dark palette, also
// the outcome buttons it makes later; the desktop's light one stood out.
TEST_F(IslandViewsTest, DemoSheetDrawsEveryControlInTheDarkPalette) {
  DemoControlBar bar(store);
  // Starting the approval scenario after the bar exists makes the bar add an outcome button on its
  // next refresh, which is the late control this test is about.
  store.demo().setSelectedScenario(state::SimulationScenario::Approval);
  store.demo().startScenario();
  settle();
  // Asserted so that the loop below is sure to include the late button; without it the loop could
  // pass on the first controls alone.
  ASSERT_EQ(bar.findChildren<QPushButton*>(QStringLiteral("expireOutcomeButton")).size(), 1);
  const WindowColors& dark = windowColors(ColorScheme::Dark);
  for (QWidget* control : bar.findChildren<QWidget*>()) {
    // The bar is not shown yet, and Qt may settle a widget's style and palette only when it is
    // polished, so that is forced before the palette is read.
    control->ensurePolished();
    SCOPED_TRACE(control->objectName().toStdString());
    EXPECT_EQ(control->palette().color(QPalette::Button), dark.control);
    EXPECT_EQ(control->palette().color(QPalette::ButtonText), dark.text);
  }
  // The scenario list too, a window of its own, dark as it shows.
  bar.show();
  auto* picker = child<QComboBox>(bar, "scenarioPicker");
  picker->showPopup();
  settle();
  // The list's view sits in a popup window of its own, apart from the bar, so that window is the
  // one to render.
  QWidget* list = picker->view()->window();
  const QImage shown = renderBoth(*list, "demo-sheet-scenario-list");
  // Lightness runs from 0 to 255, so below 80 is clearly dark. The point is 6 in from the trailing
  // edge at mid height, towards the end of the row where the text has run out.
  EXPECT_LT(pixel(shown, list->width() - 6.0, list->height() / 2.0).lightness(), 80);
  picker->hidePopup();
}

TEST_F(IslandViewsTest, DemoSheetCallsOneStoreOperationPerControl) {
  // Set to true here so that the close button at the end of the test has something to turn off.
  store.setDemoControlsPresented(true);
  DemoControlBar bar(store);
  EXPECT_EQ(bar.size(), QSize(620 + 48, 150 + 48));
  auto* picker = child<QComboBox>(bar, "scenarioPicker");
  ASSERT_EQ(picker->count(), 5);
  EXPECT_EQ(picker->itemText(3), QStringLiteral("等待审批"));
  EXPECT_EQ(picker->currentText(), QStringLiteral("正常完成"));
  EXPECT_EQ(child<QPushButton>(bar, "autoPlayButton")->text(), QStringLiteral("自动演示"));
  EXPECT_EQ(bar.findChildren<QPushButton*>(QStringLiteral("expireOutcomeButton")).size(), 0);

  auto* autoPlay = child<QPushButton>(bar, "autoPlayButton");
  QTest::mouseClick(child<QPushButton>(bar, "startScenarioButton"), Qt::LeftButton);
  QTest::mouseClick(autoPlay, Qt::LeftButton);
  settle();
  EXPECT_TRUE(store.demo().isAutoPlaying().get());
  EXPECT_EQ(autoPlay->text(), QStringLiteral("停止自动演示"));
  renderBoth(bar, "demo-sheet-playing");
  QTest::mouseClick(autoPlay, Qt::LeftButton);
  // The store changes during the click itself, so it can be read at once; settle() is needed only
  // before reading what the widgets show.
  EXPECT_FALSE(store.demo().isAutoPlaying().get());

  picker->setCurrentIndex(3);
  // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user, so the
  // test emits it to stand for a real pick.
  Q_EMIT picker->activated(3);
  EXPECT_EQ(store.demo().selectedScenario().get(), state::SimulationScenario::Approval);
  QTest::mouseClick(child<QPushButton>(bar, "startScenarioButton"), Qt::LeftButton);
  // Guards the line below, which reads through the optional interaction.
  ASSERT_TRUE(store.task()->interaction);
  EXPECT_EQ(store.task()->interaction->kind, state::InteractionKind::Approval);
  settle();
  // An idle delivery offers only the expiry; a submitted one all four.
  EXPECT_EQ(bar.findChildren<QPushButton*>(QStringLiteral("expireOutcomeButton")).size(), 1);
  EXPECT_EQ(bar.findChildren<QPushButton*>(QStringLiteral("confirmOutcomeButton")).size(), 0);
  const std::string allow = store.task()->interaction->options.front();  // a copy: submitting replaces the card
  store.interactions().submitOption(allow);
  ASSERT_EQ(store.task()->interaction->delivery, state::DeliveryState::Submitted);
  settle();
  EXPECT_EQ(bar.findChildren<QPushButton*>(QStringLiteral("confirmOutcomeButton")).size(), 1);
  EXPECT_EQ(bar.findChildren<QPushButton*>(QStringLiteral("rejectOutcomeButton")).size(), 1);
  renderBoth(bar, "demo-sheet-submitted");
  // Looked up anew after settle(), because the outcome buttons are replaced when the delivery
  // changes and an earlier pointer could be dangling.
  QTest::mouseClick(child<QPushButton>(bar, "confirmOutcomeButton"), Qt::LeftButton);
  EXPECT_EQ(store.task()->interaction->delivery, state::DeliveryState::Confirmed);
  // Replaced buttons are deleted later, and findChildren would still find them until settle() has
  // run the deferred deletes.
  settle();
  EXPECT_TRUE(bar.findChildren<QPushButton*>(QStringLiteral("expireOutcomeButton")).isEmpty());

  // This button stays for the life of the bar and only changes its text, so the pointer can be
  // kept across settle().
  auto* visibility = child<QPushButton>(bar, "visibilityButton");
  EXPECT_EQ(visibility->text(), QStringLiteral("隐藏任务"));
  QTest::mouseClick(visibility, Qt::LeftButton);
  settle();
  EXPECT_FALSE(store.isTaskVisible().get());
  EXPECT_EQ(visibility->text(), QStringLiteral("恢复任务"));

  renderBoth(bar, "demo-sheet-approval");

  QTest::mouseClick(child<QPushButton>(bar, "closeControlsButton"), Qt::LeftButton);
  EXPECT_FALSE(store.isDemoControlsPresented().get());
}

TEST_F(IslandViewsTest, IconButtonActiveColourWinsOverHover) {
  IconButton button("xmark", "关闭", nullptr);
  EXPECT_EQ(button.toolTip(), QStringLiteral("关闭"));
  EXPECT_EQ(button.accessibleName(), QStringLiteral("关闭"));
  // The sample at (14, 3) lies on the circle near its top edge, above the symbol, so it shows the
  // background alone. It is taken before any event as the value to return to.
  const QColor restingCircle = pixel(render(button, 2), 14, 3);
  // Offscreen there is no pointer to move, so hovering is brought about by handing the button the
  // enter event directly.
  QEnterEvent enter(QPointF(14, 14), QPointF(14, 14), QPointF(14, 14));
  QApplication::sendEvent(&button, &enter);
  // Set while the button is hovered, so both states hold at once: the symbol in the middle must
  // take the active blue and the circle must keep the hover fill.
  button.setActive(true);
  const QImage image = render(button, 2);
  save(image, "icon-button-active-hovered@2x");
  EXPECT_TRUE(near(pixel(image, 14, 14), hex("#38BDF8"), 20));
  EXPECT_GT(pixel(image, 14, 3).red(), restingCircle.red()) << "the hovered circle is brighter";
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&button, &leave);
  EXPECT_TRUE(near(pixel(render(button, 2), 14, 3), restingCircle, 1)) << "back at rest with no fade";
}

TEST_F(IslandViewsTest, TextButtonsBrightenWhileHovered) {
  IslandPrimaryButton primary("恢复任务");
  primary.resize(primary.sizeHint());
  IslandSecondaryButton secondary("收起灵动岛");
  secondary.resize(secondary.sizeHint());
  // The button is as tall as its font plus 12, rounded up to a whole pixel: a font height of 16.4
  // would give 28.4 and so 29.
  EXPECT_EQ(primary.height(), static_cast<int>(std::ceil(QFontMetricsF(primary.font()).height() + 12)));
  const double mid = primary.height() / 2.0;
  // The gradient runs from the leading edge: sky "#0284C7" at rest, "#38BDF8" hovered.
  EXPECT_TRUE(near(pixel(render(primary, 2), 4, mid), hex("#0284C7"), 16));
  // Half the height in from the leading edge is past any rounded corner, since a corner's radius
  // cannot be larger than that; y = 3 stays above the text.
  const QColor restingSecondary = pixel(render(secondary, 2), mid, 3);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  // sendEvent delivers at once and does not take ownership, so one event on the stack can serve
  // both buttons, and the next render already shows them hovered.
  QApplication::sendEvent(&primary, &enter);
  QApplication::sendEvent(&secondary, &enter);
  const QImage hovered = render(primary, 2);
  save(hovered, "primary-button-hovered@2x");
  EXPECT_TRUE(near(pixel(hovered, 4, mid), hex("#38BDF8"), 16));
  EXPECT_GT(pixel(render(secondary, 2), mid, 3).red(), restingSecondary.red());
  renderBoth(secondary, "secondary-button-hovered");
}

}  // namespace
}  // namespace velmoran::island
