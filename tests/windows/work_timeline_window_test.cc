#include "windows/work_timeline_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListView>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStackedWidget>

#include "app/island_placement.h"
#include "app/shell_windows.h"
#include "island/island_test_support.h"
#include "island/window_palette.h"
#include "ledger/raw_database.h"
#include "ledger/sqlite_store.h"
#include "platform/gui/qt_scheduler.h"
#include "platform/serial_executor.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/sqlite_state_ledger.h"
#include "state/state_test_support.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace velmoran::windows {
namespace {

using island_test_support::child;
using island_test_support::settle;

constexpr int kShanghai = 8 * 3600;

// Chinese texts, Shanghai time, weeks from Monday as the user set them.
TimelineEnvironment chineseEnvironment() {
  TimelineEnvironment environment =
      timelineEnvironment(QLocale(QLocale::Chinese, QLocale::China), QTimeZone(kShanghai));
  environment.calendar.firstWeekday = Weekday::Monday;
  return environment;
}

// An instant of Shanghai local time.
Instant local(int year, unsigned month, unsigned day, int hour, int minute = 0) {
  return chineseEnvironment().calendar.instantOf({year, month, day}, (hour * 60 + minute) * 60'000LL);
}

std::string text(const QLabel* label) { return label->text().toStdString(); }

std::vector<std::string> cardValues(WorkTimelineWindow& window) {
  std::vector<std::string> values;
  for (const char* name : {"timerCard", "sparkles.rectangle.stackCard", "cpuCard"}) {
    values.push_back(text(child<QLabel>(*child<QWidget>(window, name), "cardValue")));
  }
  return values;
}

// The list's rows as the assistive tools read them.
std::vector<std::string> listedRows(WorkTimelineWindow& window) {
  auto* list = child<QListView>(window, "intervalList");
  std::vector<std::string> rows;
  for (int row = 0; row < list->model()->rowCount(); ++row) {
    rows.push_back(list->model()->index(row, 0).data(Qt::AccessibleTextRole).toString().toStdString());
  }
  return rows;
}

std::string shownContent(WorkTimelineWindow& window) {
  return child<QStackedWidget>(window, "timelineContent")->currentWidget()->objectName().toStdString();
}

TEST(WorkTimelineDateFormatTest, FieldsKeepTheLocalesOrderSuffixesAndPunctuation) {
  const struct {
    QLocale locale;
    const char* fields;
    const char* want;
  } cases[] = {
      {QLocale(QLocale::Chinese, QLocale::China), "yMdD", "2026年12月31日星期四"},
      {QLocale(QLocale::Chinese, QLocale::China), "Md", "12月31日"},
      {QLocale(QLocale::Chinese, QLocale::China), "yM", "2026年12月"},
      {QLocale(QLocale::Chinese, QLocale::China), "y", "2026年"},
      {QLocale(QLocale::English, QLocale::UnitedStates), "yMdD", "Thursday, Dec 31, 2026"},
      {QLocale(QLocale::English, QLocale::UnitedStates), "Md", "Dec 31"},
      {QLocale(QLocale::English, QLocale::UnitedStates), "yM", "Dec 2026"},
      {QLocale(QLocale::German, QLocale::Germany), "Md", "31. Dez."},
      {QLocale(QLocale::German, QLocale::Germany), "yM", "Dez. 2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale.name().toStdString() + " " + c.fields);
    const QString format = timelineDateFormat(c.locale, QString::fromLatin1(c.fields));
    EXPECT_EQ(c.locale.toString(QDate(2026, 12, 31), format).toStdString(), c.want) << format.toStdString();
  }
}

TEST(WorkTimelineDateFormatTest, StartTimesShowHourAndMinuteWithoutSecondsInEveryLocale) {
  // 15 December 2026, 14:13:34 UTC.
  const Instant start = Instant::fromMillis(1'797'344'014'000);
  const struct {
    QLocale locale;
    const char* clock;  // the hour and minute as the locale writes them
  } cases[] = {
      {QLocale::c(), "14:13"},
      {QLocale(QLocale::Chinese, QLocale::China), "14:13"},
      {QLocale(QLocale::English, QLocale::UnitedStates), "2:13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale.name().toStdString());
    const std::string shown = timelineEnvironment(c.locale, QTimeZone(0)).formats.rowStart(start);
    EXPECT_NE(shown.find(c.clock), std::string::npos) << shown;
    EXPECT_EQ(shown.find(":34"), std::string::npos) << shown;
    EXPECT_EQ(timelineTimeFormat(c.locale).contains(u's'), false) << timelineTimeFormat(c.locale).toStdString();
  }
  EXPECT_NE(timelineEnvironment(QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone(0))
                .formats.rowStart(start)
                .find("PM"),
            std::string::npos);
}

TEST(WorkTimelineDateFormatTest, TheLocaleGivesTheFirstWeekday) {
  EXPECT_EQ(timelineEnvironment(QLocale(QLocale::English, QLocale::UnitedStates), QTimeZone(0)).calendar.firstWeekday,
            Weekday::Sunday);
  EXPECT_EQ(timelineEnvironment(QLocale(QLocale::German, QLocale::Germany), QTimeZone(0)).calendar.firstWeekday,
            Weekday::Monday);
}

// The window over a real ledger file, read on the ledger's own executor,
// at 10:00 on New Year's Day 2027 in Shanghai.
class WorkTimelineLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ledger::SQLiteStoreOptions options;
    options.databasePath = home.paths().ledgerPath();
    options.clock = &clock;
    auto opened = executor.submit([options] { return ledger::SQLiteStore::open(options); }).get();
    ASSERT_TRUE(opened.ok());
    store = std::move(opened.value());
    ledger::raw_database::RawDatabase raw(home.paths().ledgerPath());
    raw.exec(
        "INSERT INTO providers VALUES ('codex','Codex',1,'connected','{}',NULL,1),"
        "('workbuddy','WorkBuddy',1,'connected','{}',NULL,1),('deepseek','DeepSeek',1,'connected','{}',NULL,1);"
        "INSERT INTO sessions (id, provider_id, title, state, source, first_seen_at, last_seen_at, revision) VALUES "
        "('s1','codex','跨月重构','completed','hook',0,0,1),"
        "('s2','workbuddy','跨年守夜','completed','hook',0,0,1),"
        "('s3','deepseek','<b>新年</b>任务','working','hook',0,0,1);");
    // Across the month boundary, later in December, across the year
    // boundary, and still open.
    interval(raw, "codex", "s1", local(2026, 11, 30, 23, 30), local(2026, 12, 1, 0, 30));
    interval(raw, "codex", "s1", local(2026, 12, 15, 10), local(2026, 12, 15, 11));
    interval(raw, "workbuddy", "s2", local(2026, 12, 31, 23), local(2027, 1, 1, 1));
    interval(raw, "deepseek", "s3", local(2027, 1, 1, 9), std::nullopt);
    adapter = std::make_unique<state::SQLiteStateLedger>(*store, executor, scheduler);
    state.attachPersistence(*adapter);
  }
  void TearDown() override {
    executor.submit([] {}).wait();
    settle();
    executor.submit([this] { store.reset(); }).wait();
  }

  static void interval(ledger::raw_database::RawDatabase& raw, const char* provider, const char* session, Instant start,
                       std::optional<Instant> end) {
    raw.exec(std::string("INSERT INTO work_intervals (provider_id, session_id, start_at, end_at, reason) VALUES ('") +
             provider + "','" + session + "'," + std::to_string(start.millis) + "," +
             (end ? std::to_string(end->millis) : "NULL") + ",'working')");
  }

  // Waits for the window's read of the shown period.
  static void waitForLoad(WorkTimelineWindow& window) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isLoading(); }, 10000));
  }

  velmoran::testing::TempHome home;
  velmoran::testing::FakeClock clock{local(2027, 1, 1, 10)};
  QtScheduler scheduler{clock};
  MemoryUserDefaults defaults;
  state::AppState state{scheduler, defaults};
  SerialExecutor executor{"ledger"};
  std::unique_ptr<ledger::SQLiteStore> store;
  std::unique_ptr<state::SQLiteStateLedger> adapter;
};

TEST_F(WorkTimelineLedgerTest, EveryScopeShowsTheIntervalsCutToItsPeriod) {
  const struct {
    TimelineScope scope;
    int moves;
    const char* title;
    std::vector<std::string> cards;
    std::vector<std::string> rows;  // title and tool, then the duration and the pill
    bool nextEnabled;
  } cases[] = {
      {TimelineScope::Day, 0, "2027年1月1日星期五", {"2 小时 0 分", "2", "2"},
       {"<b>新年</b>任务|DeepSeek Harness|1 小时 0 分|工作中", "跨年守夜|WorkBuddy|1 小时 0 分|已结束"}, false},
      {TimelineScope::Day, -1, "2026年12月31日星期四", {"1 小时 0 分", "1", "1"},
       {"跨年守夜|WorkBuddy|1 小时 0 分|已结束"}, true},
      {TimelineScope::Week, 0, "12月28日 – 1月3日", {"3 小时 0 分", "2", "2"},
       {"<b>新年</b>任务|DeepSeek Harness|1 小时 0 分|工作中", "跨年守夜|WorkBuddy|2 小时 0 分|已结束"}, false},
      {TimelineScope::Month, -1, "2026年12月", {"2 小时 30 分", "2", "2"},
       {"跨年守夜|WorkBuddy|1 小时 0 分|已结束", "跨月重构|Codex|1 小时 0 分|已结束",
        "跨月重构|Codex|30 分钟|已结束"},
       true},
      {TimelineScope::Month, -2, "2026年11月", {"30 分钟", "1", "1"}, {"跨月重构|Codex|30 分钟|已结束"}, true},
      {TimelineScope::Year, 0, "2027年", {"2 小时 0 分", "2", "2"},
       {"<b>新年</b>任务|DeepSeek Harness|1 小时 0 分|工作中", "跨年守夜|WorkBuddy|1 小时 0 分|已结束"}, false},
      {TimelineScope::Year, -1, "2026年", {"3 小时 0 分", "2", "2"},
       {"跨年守夜|WorkBuddy|1 小时 0 分|已结束", "跨月重构|Codex|1 小时 0 分|已结束",
        "跨月重构|Codex|1 小时 0 分|已结束"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(timelineScopeLabel(c.scope)) + " " + std::to_string(c.moves));
    WorkTimelineWindow window(state, chineseEnvironment(), island::ColorScheme::Light);
    EXPECT_EQ(window.size(), QSize(860, 650));
    waitForLoad(window);
    child<QAbstractButton>(window, ("scope" + std::to_string(static_cast<int>(c.scope))).c_str())->click();
    for (int i = 0; i > c.moves; --i) child<QAbstractButton>(window, "previousPeriodButton")->click();
    waitForLoad(window);
    EXPECT_EQ(text(child<QLabel>(window, "periodTitle")), c.title);
    EXPECT_EQ(child<QAbstractButton>(window, "nextPeriodButton")->isEnabled(), c.nextEnabled);
    EXPECT_EQ(cardValues(window), c.cards);
    EXPECT_EQ(shownContent(window), "intervalList");
    std::vector<std::string> rows;
    for (const std::string& row : listedRows(window)) {
      // title，start，tool，duration，pill: the start is the locale's.
      const QStringList parts = QString::fromStdString(row).split(QStringLiteral("，"));
      ASSERT_EQ(parts.size(), 5) << row;
      rows.push_back((parts[0] + u'|' + parts[2] + u'|' + parts[3] + u'|' + parts[4]).toStdString());
    }
    EXPECT_EQ(rows, c.rows);
  }
}

TEST_F(WorkTimelineLedgerTest, AnEmptyPeriodSaysSoAndRefreshReadsAgain) {
  WorkTimelineWindow window(state, chineseEnvironment(), island::ColorScheme::Light);
  waitForLoad(window);
  child<QAbstractButton>(window, "scope3")->click();
  child<QAbstractButton>(window, "previousPeriodButton")->click();
  child<QAbstractButton>(window, "previousPeriodButton")->click();
  waitForLoad(window);
  EXPECT_EQ(text(child<QLabel>(window, "periodTitle")), "2025年");
  EXPECT_EQ(shownContent(window), "statusView");
  EXPECT_EQ(text(child<QLabel>(window, "statusTitle")), "当前周期暂无记录");
  EXPECT_EQ(cardValues(window), (std::vector<std::string>{"0 分钟", "0", "0"}));
  const auto loads = window.loadsStarted();

  // A date inside the same period reads nothing; "刷新" reads it again.
  child<QAbstractButton>(window, "scope0")->click();
  child<QAbstractButton>(window, "scope3")->click();
  EXPECT_EQ(window.loadsStarted(), loads + 2);
  waitForLoad(window);
  ledger::raw_database::RawDatabase raw(home.paths().ledgerPath());
  interval(raw, "codex", "s1", local(2025, 6, 1, 8), local(2025, 6, 1, 8, 45));
  child<QPushButton>(window, "refreshButton")->click();
  EXPECT_EQ(window.loadsStarted(), loads + 3);
  EXPECT_EQ(shownContent(window), "loadingView");
  waitForLoad(window);
  EXPECT_EQ(shownContent(window), "intervalList");
  EXPECT_EQ(cardValues(window), (std::vector<std::string>{"45 分钟", "1", "1"}));
}

TEST_F(WorkTimelineLedgerTest, RendersInBothSchemes) {
  for (const auto& [theme, name] : {std::pair{"浅色", "light"}, std::pair{"深色", "dark"}}) {
    state.preferences().settings().theme.set(theme);
    WorkTimelineWindow window(state, chineseEnvironment(), island::ColorScheme::Light);
    window.show();
    waitForLoad(window);
    settle();
    // Today: an open interval's amber pill beside a finished one's green.
    island_test_support::renderBoth(window, std::string("work-timeline-day-") + name);
    child<QAbstractButton>(window, "scope2")->click();
    child<QAbstractButton>(window, "previousPeriodButton")->click();
    waitForLoad(window);
    settle();
    const QImage image = island_test_support::renderBoth(window, std::string("work-timeline-month-") + name);
    // The page colour shows at the window's corner, the list below the header.
    const island::WindowColors& colors =
        island::windowColors(std::string(name) == "dark" ? island::ColorScheme::Dark : island::ColorScheme::Light);
    EXPECT_TRUE(island_test_support::near(island_test_support::pixel(image, 4, 4), colors.page));
    child<QAbstractButton>(window, "previousPeriodButton")->click();
    child<QAbstractButton>(window, "previousPeriodButton")->click();
    waitForLoad(window);
    island_test_support::renderBoth(window, std::string("work-timeline-empty-") + name);
  }
}

// The window over a ledger whose answers the test gives, in any order.
class WorkTimelineHeldReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ledger.holdWorkIntervals = true;
    state.attachPersistence(ledger);
    settle();
  }
  static ledger::WorkIntervalRecord record(const char* session, Instant start, Instant end) {
    ledger::WorkIntervalRecord r;
    r.provider = "codex";
    r.sessionID = session;
    r.title = session;
    r.startAt = start;
    r.endAt = end;
    r.periodEnd = end;
    return r;
  }

  velmoran::testing::FakeClock clock{local(2027, 1, 1, 10)};
  QtScheduler scheduler{clock};
  MemoryUserDefaults defaults;
  state::AppState state{scheduler, defaults};
  state::testing::FakeStateLedger ledger{scheduler};
};

TEST_F(WorkTimelineHeldReadsTest, AnAnswerForAnEarlierPeriodIsDropped) {
  for (bool earlierFirst : {true, false}) {
    SCOPED_TRACE(earlierFirst);
    ledger.heldIntervalReads.clear();
    WorkTimelineWindow window(state, chineseEnvironment(), island::ColorScheme::Light);
    child<QAbstractButton>(window, "scope3")->click();
    ASSERT_EQ(ledger.heldIntervalReads.size(), 2u);
    EXPECT_EQ(ledger.heldIntervalReads[0].from, local(2027, 1, 1, 0));
    EXPECT_EQ(ledger.heldIntervalReads[1].from, local(2027, 1, 1, 0));
    EXPECT_EQ(ledger.heldIntervalReads[1].to, local(2028, 1, 1, 0));
    auto day = std::move(ledger.heldIntervalReads[0].done);
    auto year = std::move(ledger.heldIntervalReads[1].done);
    const auto dayAnswer = std::vector{record("day", local(2027, 1, 1, 1), local(2027, 1, 1, 2))};
    const auto yearAnswer = std::vector{record("year", local(2027, 1, 1, 1), local(2027, 1, 1, 3))};
    if (earlierFirst) {
      day(dayAnswer);
      EXPECT_TRUE(window.isLoading());
      EXPECT_TRUE(window.records().empty());
      year(yearAnswer);
    } else {
      year(yearAnswer);
      day(dayAnswer);
    }
    EXPECT_FALSE(window.isLoading());
    ASSERT_EQ(window.records().size(), 1u);
    EXPECT_EQ(window.records()[0].sessionID, "year");
    EXPECT_EQ(cardValues(window)[0], "2 小时 0 分");
  }
}

// WCAG's contrast ratio of two opaque colours.
double contrast(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& c) {
    const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double x = luminance(a) + 0.05, y = luminance(b) + 0.05;
  return std::max(x, y) / std::min(x, y);
}

TEST_F(WorkTimelineHeldReadsTest, TheCloseButtonReadsAtFourAndAHalfToOneAndShowsItsFocusInBothSchemes) {
  for (const auto& [theme, scheme] :
       {std::pair{"浅色", island::ColorScheme::Light}, std::pair{"深色", island::ColorScheme::Dark}}) {
    const std::string name = scheme == island::ColorScheme::Dark ? "dark" : "light";
    SCOPED_TRACE(name);
    state.preferences().settings().theme.set(theme);
    WorkTimelineWindow window(state, chineseEnvironment(), island::ColorScheme::Light);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    settle();
    auto* close = child<QPushButton>(window, "closeButton");
    const QColor fill = close->palette().color(QPalette::Button);
    EXPECT_GE(contrast(close->palette().color(QPalette::ButtonText), fill), 4.5);

    const QRect box(close->mapTo(&window, QPoint(0, 0)), close->size());
    const QImage resting = island_test_support::renderBoth(window, "work-timeline-close-" + name);
    // The fill drawn is the palette's, not a lighter shade of it.
    EXPECT_TRUE(island_test_support::near(island_test_support::pixel(resting, box.left() + 6, box.center().y()), fill, 3));
    const QColor page = island::windowColors(scheme).page;
    EXPECT_TRUE(island_test_support::near(island_test_support::pixel(resting, box.left() + 1, box.center().y()), page, 3));

    close->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(close->hasFocus());
    const QImage focused = island_test_support::renderBoth(window, "work-timeline-close-focused-" + name);
    const QColor ring = island_test_support::pixel(focused, box.left() + 1, box.center().y());
    EXPECT_TRUE(island_test_support::near(ring, island::windowColors(scheme).accent, 12)) << ring.name().toStdString();
    EXPECT_GE(contrast(ring, page), 3.0);
  }
}

// Tab goes round the window's five controls, and each shows that it has
// the keyboard: rendered with the focus and without, its own box (and the
// 4 px around it) changes by at least 3:1 in at least as many pixels as a
// line along its longer side would take.
TEST_F(WorkTimelineHeldReadsTest, EachOfTheFiveTabStopsShowsItsFocusInBothSchemes) {
  for (const auto& [theme, scheme] :
       {std::pair{"浅色", island::ColorScheme::Light}, std::pair{"深色", island::ColorScheme::Dark}}) {
    const std::string name = scheme == island::ColorScheme::Dark ? "dark" : "light";
    SCOPED_TRACE(name);
    state.preferences().settings().theme.set(theme);
    ledger.heldIntervalReads.clear();
    WorkTimelineWindow window(state, chineseEnvironment(), island::ColorScheme::Light);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    ASSERT_EQ(ledger.heldIntervalReads.size(), 1u);
    std::move(ledger.heldIntervalReads[0].done)(
        std::vector{record("整理", local(2027, 1, 1, 8), local(2027, 1, 1, 9)),
                    record("重构", local(2027, 1, 1, 6), local(2027, 1, 1, 7))});
    settle();

    std::vector<QWidget*> stops;
    for (int i = 0; i < 12; ++i) {
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_Tab);
      QWidget* focused = QApplication::focusWidget();
      ASSERT_NE(focused, nullptr);
      if (!stops.empty() && focused == stops.front()) break;
      stops.push_back(focused);
    }
    std::vector<std::string> names;
    for (QWidget* stop : stops) names.push_back(stop->objectName().toStdString());
    EXPECT_EQ(stops.size(), 5u) << ::testing::PrintToString(names);

    for (QWidget* stop : stops) {
      const std::string stopName = stop->objectName().toStdString();
      SCOPED_TRACE(stopName);
      stop->setFocus(Qt::TabFocusReason);
      ASSERT_TRUE(stop->hasFocus());
      const QImage focused = island_test_support::renderBoth(window, "work-timeline-tab-" + stopName + "-" + name);
      stop->clearFocus();
      const QImage resting = island_test_support::render(window, 2);
      const QRect box = QRect(stop->mapTo(&window, QPoint()), stop->size()).adjusted(-4, -4, 4, 4) & window.rect();
      int changed = 0;
      double most = 1;
      for (int y = 2 * box.top(); y < 2 * (box.bottom() + 1); ++y) {
        for (int x = 2 * box.left(); x < 2 * (box.right() + 1); ++x) {
          const double change = contrast(focused.pixelColor(x, y), resting.pixelColor(x, y));
          most = std::max(most, change);
          if (change >= 3) ++changed;
        }
      }
      EXPECT_GE(changed, 2 * std::max(stop->width(), stop->height()))
          << changed << " pixels change by 3:1 in a box of " << box.width() << "x" << box.height() << "; at most "
          << most << ":1";
    }
  }
}

// At twice the scale a 1920x1080 screen is 960x540: the shell opens the
// window below the pill, 860 wide but only as tall as the room there. The
// list gives up its height: no bar scrolls the page either way, and the
// column "状态" keeps the page's 24 px side padding from the edge the page
// shows to, with two rows and with more than the list shows at once.
TEST_F(WorkTimelineHeldReadsTest, AtTwiceTheScaleThePageFitsAcrossAndStateKeepsItsPadding) {
  for (const int rows : {2, 12}) {
    SCOPED_TRACE(rows);
    ledger.heldIntervalReads.clear();
    WorkTimelineWindow window(state, chineseEnvironment(), island::ColorScheme::Light);
    const QRect frame = app::IslandPlacement::windowFrame(QRect(0, 0, 960, 540), QRect(140, 0, 680, 440),
                                                          window.size(), window.minimumSize());
    const QSize inner =
        frame.size() - QSize(app::IslandPlacement::kDecorationWidth, app::IslandPlacement::kDecorationHeight);
    ASSERT_EQ(inner.width(), WorkTimelineWindow::kWidth);
    ASSERT_LT(inner.height(), WorkTimelineWindow::kHeight);
    window.setMinimumSize(window.minimumSize().boundedTo(inner));
    window.resize(inner);
    window.show();
    ASSERT_EQ(ledger.heldIntervalReads.size(), 1u);
    std::vector<ledger::WorkIntervalRecord> shown;
    for (int i = 0; i < rows; ++i) {
      shown.push_back(record("整理", local(2027, 1, 1, 0, 20 - i), local(2027, 1, 1, 0, 21 - i)));
    }
    std::move(ledger.heldIntervalReads[0].done)(std::move(shown));
    settle();
    island_test_support::renderBoth(window, "work-timeline-twice-the-scale-" + std::to_string(rows) + "-rows");

    auto* page = child<QScrollArea>(window, "timelineScroll");
    EXPECT_FALSE(page->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(page->verticalScrollBar()->isVisible());
    EXPECT_EQ(child<QListView>(window, "intervalList")->verticalScrollBar()->isVisible(), rows > 2);
    const int edge = page->viewport()->mapTo(&window, QPoint(page->viewport()->width(), 0)).x();
    for (QLabel* label : child<QWidget>(window, "columnHeader")->findChildren<QLabel*>()) {
      if (label->text() != QStringLiteral("状态")) continue;
      const int right = label->mapTo(&window, QPoint(label->width(), 0)).x();
      EXPECT_GE(edge - right, 24) << "\"状态\" ends at " << right << ", the page shows to " << edge;
    }
  }
}

TEST_F(WorkTimelineHeldReadsTest, WithTheScrollBarShownTheRowsLineUpWithTheColumnHeader) {
  WorkTimelineWindow window(state, chineseEnvironment(), island::ColorScheme::Light);
  window.show();
  ASSERT_EQ(ledger.heldIntervalReads.size(), 1u);
  std::vector<ledger::WorkIntervalRecord> many;
  for (int i = 0; i < 20; ++i) {
    many.push_back(record("整理", local(2027, 1, 1, 0, 20 - i), local(2027, 1, 1, 0, 21 - i)));
  }
  std::move(ledger.heldIntervalReads[0].done)(std::move(many));
  auto* list = child<QListView>(window, "intervalList");
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->verticalScrollBar()->isVisible(); }, 5000));
  settle();
  const QImage image = island_test_support::renderBoth(window, "work-timeline-scrolled");

  const auto header = [&](const char* title) {
    for (QLabel* label : child<QWidget>(window, "columnHeader")->findChildren<QLabel*>()) {
      if (label->text() == QString::fromUtf8(title)) return QRect(label->mapTo(&window, QPoint(0, 0)), label->size());
    }
    ADD_FAILURE() << title;
    return QRect();
  };
  const QRect firstRow = list->visualRect(list->model()->index(0, 0));
  const int y = list->viewport()->mapTo(&window, firstRow.center()).y();
  const QColor background = island_test_support::pixel(image, list->viewport()->mapTo(&window, QPoint(2, 0)).x(), y);
  const auto inked = [&](int x) { return !island_test_support::near(island_test_support::pixel(image, x, y), background, 8); };

  // The tool's icon starts where "AI 工具" does.
  const QRect tool = header("AI 工具");
  int iconLeft = tool.left() - 8;
  while (iconLeft < tool.right() && !inked(iconLeft)) ++iconLeft;
  EXPECT_NEAR(iconLeft, tool.left(), 1);
  // The state pill ends where "状态" does.
  const QRect stateColumn = header("状态");
  int pillRight = list->viewport()->mapTo(&window, QPoint(list->viewport()->width() - 1, 0)).x();
  while (pillRight > stateColumn.left() && !inked(pillRight)) --pillRight;
  EXPECT_NEAR(pillRight, stateColumn.right(), 1);
}

TEST_F(WorkTimelineHeldReadsTest, AFailedReadShowsTheErrorWithZeroCardsAndALateAnswerToAClosedWindowIsHarmless) {
  auto window = std::make_unique<WorkTimelineWindow>(state, chineseEnvironment(), island::ColorScheme::Light);
  ASSERT_EQ(ledger.heldIntervalReads.size(), 1u);
  EXPECT_EQ(shownContent(*window), "loadingView");
  EXPECT_EQ(cardValues(*window), (std::vector<std::string>{"0 分钟", "0", "0"}));
  std::move(ledger.heldIntervalReads[0].done)(Err(ledger::StoreError::query("工作账本不可用")));
  EXPECT_FALSE(window->isLoading());
  EXPECT_TRUE(window->loadFailed());
  EXPECT_EQ(shownContent(*window), "statusView");
  EXPECT_EQ(text(child<QLabel>(*window, "statusTitle")), "无法读取工作记录");
  EXPECT_EQ(text(child<QLabel>(*window, "statusDescription")), "请刷新重试，或在设置中查看本地存储状态。");
  EXPECT_EQ(cardValues(*window), (std::vector<std::string>{"0 分钟", "0", "0"}));

  child<QPushButton>(*window, "refreshButton")->click();
  ASSERT_EQ(ledger.heldIntervalReads.size(), 2u);
  window.reset();
  std::move(ledger.heldIntervalReads[1].done)(std::vector<ledger::WorkIntervalRecord>{});
}

TEST(WorkTimelineNoLedgerTest, WithoutALedgerTheWindowShowsTheError) {
  velmoran::testing::FakeClock clock{local(2027, 1, 1, 10)};
  QtScheduler scheduler{clock};
  MemoryUserDefaults defaults;
  state::AppState state{scheduler, defaults};
  WorkTimelineWindow window(state, chineseEnvironment(), island::ColorScheme::Light);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isLoading(); }, 10000));
  EXPECT_EQ(text(child<QLabel>(window, "statusTitle")), "无法读取工作记录");
  EXPECT_EQ(cardValues(window), (std::vector<std::string>{"0 分钟", "0", "0"}));
}

// The shell opens the window when the state asks for it and clears the flag
// when it closes, by Escape or by "关闭".
TEST(WorkTimelineShellTest, TheFlagOpensTheWindowAndClosingClearsIt) {
  QtScheduler scheduler;
  MemoryUserDefaults defaults;
  state::AppState state{scheduler, defaults};
  app::ShellWindows shell{state, defaults, {[] {}, [] {}, {}}};
  for (const char* how : {"escape", "button", "flag"}) {
    SCOPED_TRACE(how);
    EXPECT_EQ(shell.timelineWindow(), nullptr);
    state.setTimelinePresented(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.timelineWindow() != nullptr; }, 10000));
    QWidget* window = shell.timelineWindow();
    EXPECT_TRUE(window->isVisible());
    if (std::string(how) == "escape") {
      QTest::keyClick(window, Qt::Key_Escape);
    } else if (std::string(how) == "button") {
      child<QPushButton>(*window, "closeButton")->click();
    } else {
      state.setTimelinePresented(false);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell.timelineWindow() == nullptr; }, 10000));
    EXPECT_FALSE(state.isTimelinePresented().get());
  }
}

// A window closed just before the shell ends goes with the shell, not at a
// later turn of the loop, when the state it watches may be gone.
TEST(WorkTimelineShellTest, AWindowClosedJustBeforeTheShellEndsGoesWithTheShell) {
  QtScheduler scheduler;
  MemoryUserDefaults defaults;
  state::AppState state{scheduler, defaults};
  auto shell = std::make_unique<app::ShellWindows>(state, defaults, app::ShellWindows::IslandActions{[] {}, [] {}, {}});
  state.setTimelinePresented(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return shell->timelineWindow() != nullptr; }, 10000));
  QPointer<QWidget> window = shell->timelineWindow();
  child<QPushButton>(*window, "closeButton")->click();
  ASSERT_FALSE(window.isNull()) << "not while its button's click runs";
  shell.reset();
  EXPECT_TRUE(window.isNull());
}

}  // namespace
}  // namespace velmoran::windows
