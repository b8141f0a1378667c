#include "windows/work_timeline_presenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmoran::windows {
namespace {

constexpr std::int64_t kHour = 3600 * 1000;

// A zone that keeps one offset.
TimelineCalendar fixedZone(int offsetHours, Weekday firstWeekday) {
  return {[offsetHours](Instant) { return offsetHours * 3600; }, firstWeekday};
}

// Central European rules of 2026: +1, then +2 from 29 March 01:00 UTC
// until 25 October 01:00 UTC.
TimelineCalendar berlin2026() {
  return {[](Instant at) {
            const Instant spring = Instant::fromMillis(1'774'746'000'000);  // 2026-03-29T01:00Z
            const Instant autumn = Instant::fromMillis(1'792'890'000'000);  // 2026-10-25T01:00Z
            return (at >= spring && at < autumn) ? 7200 : 3600;
          },
          Weekday::Monday};
}

// The instant of a local time in a fixed zone.
Instant at(const TimelineCalendar& calendar, CivilDate date, int hour = 0, int minute = 0) {
  return calendar.instantOf(date, (hour * 60 + minute) * 60'000LL);
}

std::string text(CivilDate date) {
  return std::to_string(date.year) + "-" + std::to_string(date.month) + "-" + std::to_string(date.day);
}

TimelineDateFormats fakeFormats() {
  return {
      [](CivilDate d) { return "day " + text(d); },
      [](CivilDate d) { return std::to_string(d.month) + "/" + std::to_string(d.day); },
      [](CivilDate d) { return std::to_string(d.year) + "/" + std::to_string(d.month); },
      [](CivilDate d) { return std::to_string(d.year); },
      [](Instant i) { return "at " + std::to_string(i.millis); },
  };
}

ledger::WorkIntervalRecord interval(std::string provider, std::string session, std::int64_t startSeconds,
                                    std::optional<std::int64_t> endSeconds, std::int64_t periodEndSeconds) {
  ledger::WorkIntervalRecord record;
  record.provider = std::move(provider);
  record.sessionID = std::move(session);
  record.title = "任务 " + record.sessionID;
  record.startAt = Instant::fromMillis(startSeconds * 1000);
  if (endSeconds) record.endAt = Instant::fromMillis(*endSeconds * 1000);
  record.periodEnd = Instant::fromMillis(periodEndSeconds * 1000);
  return record;
}

TEST(WorkTimelinePresenterTest, DurationsCountMinutesAndHoursButNeverDays) {
  const struct {
    std::int64_t seconds;
    const char* want;
  } cases[] = {
      {0, "0 分钟"},         {1, "< 1 分钟"},          {59, "< 1 分钟"},
      {60, "1 分钟"},        {3599, "59 分钟"},        {3600, "1 小时 0 分"},
      {3661, "1 小时 1 分"}, {90000, "25 小时 0 分"}, {-5, "0 分钟"},
      {-3600, "0 分钟"},     {366 * 86400 + 61, "8784 小时 1 分"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(formattedDuration(c.seconds), c.want);
  }
}

TEST(WorkTimelinePresenterTest, OnlyTheFourLabelsNameAScope) {
  for (TimelineScope scope : kTimelineScopes) EXPECT_EQ(timelineScopeFromLabel(timelineScopeLabel(scope)), scope);
  EXPECT_EQ(timelineScopeLabel(TimelineScope::Week), "周");
  for (const char* label : {"", "日日", "day", " 年", "天"}) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(timelineScopeFromLabel(label));
  }
}

TEST(WorkTimelinePresenterTest, PeriodsFollowTheUsersFirstWeekdayAndMonthEnds) {
  const struct {
    const char* name;
    TimelineScope scope;
    Weekday firstWeekday;
    CivilDate date;
    int hour;
    CivilDate first, last;
  } cases[] = {
      {"a day ends at midnight", TimelineScope::Day, Weekday::Monday, {2026, 12, 13}, 23, {2026, 12, 13}, {2026, 12, 13}},
      {"Thursday of a week across the new year, Monday first", TimelineScope::Week, Weekday::Monday,
       {2026, 12, 31}, 12, {2026, 12, 28}, {2027, 1, 3}},
      {"the same Thursday, Sunday first", TimelineScope::Week, Weekday::Sunday, {2026, 12, 31}, 12,
       {2026, 12, 27}, {2027, 1, 2}},
      {"New Year's Day, Monday first", TimelineScope::Week, Weekday::Monday, {2027, 1, 1}, 0, {2026, 12, 28},
       {2027, 1, 3}},
      {"a Sunday ends a Monday week", TimelineScope::Week, Weekday::Monday, {2026, 12, 13}, 9, {2026, 12, 7},
       {2026, 12, 13}},
      {"a Sunday starts a Sunday week", TimelineScope::Week, Weekday::Sunday, {2026, 12, 13}, 9, {2026, 12, 13},
       {2026, 12, 19}},
      {"a Saturday-first week", TimelineScope::Week, Weekday::Saturday, {2026, 12, 13}, 9, {2026, 12, 12},
       {2026, 12, 18}},
      {"February of a leap year", TimelineScope::Month, Weekday::Monday, {2024, 2, 10}, 8, {2024, 2, 1},
       {2024, 2, 29}},
      {"February of a common year", TimelineScope::Month, Weekday::Monday, {2026, 2, 28}, 23, {2026, 2, 1},
       {2026, 2, 28}},
      {"a thirty-day month", TimelineScope::Month, Weekday::Monday, {2026, 11, 30}, 23, {2026, 11, 1},
       {2026, 11, 30}},
      {"December", TimelineScope::Month, Weekday::Monday, {2026, 12, 31}, 23, {2026, 12, 1}, {2026, 12, 31}},
      {"a year", TimelineScope::Year, Weekday::Monday, {2026, 12, 31}, 23, {2026, 1, 1}, {2026, 12, 31}},
  };
  const TimelineCalendar utc = fixedZone(0, Weekday::Monday);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TimelineCalendar shanghai = fixedZone(8, c.firstWeekday);
    const auto period = timelinePeriod(c.scope, at(shanghai, c.date, c.hour), shanghai);
    ASSERT_TRUE(period);
    EXPECT_EQ(period->first, c.first);
    EXPECT_EQ(period->last, c.last);
    // Local midnights: eight hours before the UTC ones.
    EXPECT_EQ(period->start.millis, utc.instantOf(c.first).millis - 8 * kHour);
    EXPECT_EQ(period->end.millis, utc.instantOf(c.last).millis + 24 * kHour - 8 * kHour);
  }
}

TEST(WorkTimelinePresenterTest, TheLocalDateDecidesThePeriodNotTheUtcOne) {
  // 2026-12-31T20:00Z is already 2027 in Shanghai and still 2026 in New York.
  const Instant instant = at(fixedZone(0, Weekday::Monday), {2026, 12, 31}, 20);
  EXPECT_EQ(timelinePeriod(TimelineScope::Year, instant, fixedZone(8, Weekday::Monday))->first,
            (CivilDate{2027, 1, 1}));
  EXPECT_EQ(timelinePeriod(TimelineScope::Year, instant, fixedZone(-5, Weekday::Monday))->first,
            (CivilDate{2026, 1, 1}));
}

TEST(WorkTimelinePresenterTest, DaysOfAClockChangeAreShorterOrLonger) {
  const TimelineCalendar berlin = berlin2026();
  const struct {
    CivilDate date;
    std::int64_t hours;
  } cases[] = {{{2026, 3, 29}, 23}, {{2026, 10, 25}, 25}, {{2026, 7, 1}, 24}, {{2026, 12, 1}, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(text(c.date));
    const auto period = timelinePeriod(TimelineScope::Day, at(berlin, c.date, 12), berlin);
    ASSERT_TRUE(period);
    EXPECT_EQ(period->end.millis - period->start.millis, c.hours * kHour);
    EXPECT_EQ(berlin.dateOf(period->start), c.date);
    EXPECT_EQ(berlin.millisOfDay(period->start), 0);
  }
  // A zone whose clocks skip from midnight to one o'clock: the day starts at one.
  const Instant skip = Instant::fromMillis(1'774'742'400'000);  // 2026-03-29T00:00Z
  const TimelineCalendar skipping{[skip](Instant i) { return i >= skip ? 3600 : 0; }, Weekday::Monday};
  const auto day = timelinePeriod(TimelineScope::Day, skip.plusSeconds(5 * 3600), skipping);
  ASSERT_TRUE(day);
  EXPECT_EQ(day->start, skip);
  EXPECT_EQ(day->end.millis - day->start.millis, 23 * kHour);
}

TEST(WorkTimelinePresenterTest, MovingKeepsTheTimeOfDayClampsTheDayAndStopsAtNow) {
  const TimelineCalendar cal = fixedZone(8, Weekday::Monday);
  const Instant farFuture = at(cal, {2030, 1, 1});
  const struct {
    const char* name;
    TimelineScope scope;
    CivilDate from;
    int count;
    Instant now;
    CivilDate want;
    bool wantNow;
  } cases[] = {
      {"a month after 31 January", TimelineScope::Month, {2026, 1, 31}, 1, farFuture, {2026, 2, 28}, false},
      {"a month before 31 March", TimelineScope::Month, {2024, 3, 31}, -1, farFuture, {2024, 2, 29}, false},
      {"a year after 29 February", TimelineScope::Year, {2024, 2, 29}, 1, farFuture, {2025, 2, 28}, false},
      {"a week back over the new year", TimelineScope::Week, {2027, 1, 2}, -1, farFuture, {2026, 12, 26}, false},
      {"a day forward over a month end", TimelineScope::Day, {2026, 11, 30}, 1, farFuture, {2026, 12, 1}, false},
      {"forward from 30 November lands on today, 13 December", TimelineScope::Month, {2026, 11, 30}, 1,
       at(cal, {2026, 12, 13}, 10, 30), {2026, 12, 13}, true},
      {"forward from the current day stays now", TimelineScope::Day, {2026, 12, 13}, 1,
       at(cal, {2026, 12, 13}, 18), {2026, 12, 13}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Instant from = at(cal, c.from, 9, 15);
    const Instant moved = movedTimelineDate(c.scope, from, c.count, c.now, cal);
    EXPECT_EQ(cal.dateOf(moved), c.want);
    if (c.wantNow) {
      EXPECT_EQ(moved, c.now);
    } else {
      EXPECT_EQ(cal.millisOfDay(moved), (9 * 60 + 15) * 60'000LL);
    }
  }
}

TEST(WorkTimelinePresenterTest, NextIsDisabledOnlyInTheCurrentPeriod) {
  const TimelineCalendar cal = fixedZone(8, Weekday::Monday);
  const Instant now = at(cal, {2026, 12, 13}, 10);
  for (TimelineScope scope : kTimelineScopes) {
    SCOPED_TRACE(timelineScopeLabel(scope));
    Instant selected = now;
    EXPECT_TRUE(isCurrentTimelinePeriod(scope, selected, now, cal));
    selected = movedTimelineDate(scope, selected, -1, now, cal);
    EXPECT_FALSE(isCurrentTimelinePeriod(scope, selected, now, cal));
    selected = movedTimelineDate(scope, selected, -1, now, cal);
    selected = movedTimelineDate(scope, selected, 2, now, cal);
    EXPECT_EQ(selected, now);
    EXPECT_TRUE(isCurrentTimelinePeriod(scope, selected, now, cal));
  }
  // Earlier on the current day is still the current period.
  EXPECT_TRUE(isCurrentTimelinePeriod(TimelineScope::Day, at(cal, {2026, 12, 13}, 0), now, cal));
  EXPECT_FALSE(isCurrentTimelinePeriod(TimelineScope::Day, at(cal, {2026, 12, 12}, 23, 59), now, cal));
}

TEST(WorkTimelinePresenterTest, TitlesNameThePeriodAndAWeekEndsOnItsLastDay) {
  const TimelineCalendar cal = fixedZone(8, Weekday::Monday);
  const Instant selected = at(cal, {2026, 12, 31}, 12);
  const struct {
    TimelineScope scope;
    const char* want;
  } cases[] = {
      {TimelineScope::Day, "day 2026-12-31"},
      {TimelineScope::Week, "12/28 – 1/3"},
      {TimelineScope::Month, "2026/12"},
      {TimelineScope::Year, "2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(timelinePeriodTitle(c.scope, timelinePeriod(c.scope, selected, cal), fakeFormats()), c.want);
  }
  EXPECT_EQ(timelinePeriodTitle(TimelineScope::Day, std::nullopt, fakeFormats()), "工作记录");
}

TEST(WorkTimelinePresenterTest, TotalsCountSessionsPerProviderAndClipOpenIntervals) {
  const std::int64_t periodEnd = 10'000;
  const std::vector<ledger::WorkIntervalRecord> records = {
      interval("codex", "s1", 1000, 1600, periodEnd),          // 600 s
      interval("codex", "s1", 2000, 2300, periodEnd),          // 300 s, the same session
      interval("workbuddy", "s1", 3000, 3060, periodEnd),      // 60 s, another tool's s1
      interval("codex", "s2", 9000, std::nullopt, periodEnd),  // open: up to now, or the period end
  };
  const struct {
    std::int64_t nowSeconds;
    TimelineTotals want;
    const char* duration;
  } cases[] = {
      {9500, {1460, 3, 2}, "24 分钟"},   // the open interval runs to now
      {20000, {1960, 3, 2}, "32 分钟"},  // and no further than the period end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nowSeconds);
    const TimelineTotals totals = timelineTotals(records, Instant::fromMillis(c.nowSeconds * 1000));
    EXPECT_EQ(totals.seconds, c.want.seconds);
    EXPECT_EQ(totals.sessions, c.want.sessions);
    EXPECT_EQ(totals.providers, c.want.providers);
    const auto cards = timelineCards(totals);
    EXPECT_EQ(cards[0].value, c.duration);
    EXPECT_EQ(cards[1].value, "3");
    EXPECT_EQ(cards[2].value, "2");
  }
  const auto empty = timelineCards(timelineTotals({}, Instant::fromMillis(0)));
  const char* titles[] = {"AI 累计运行时长", "参与会话数", "活跃 AI 工具"};
  const char* symbols[] = {"timer", "sparkles.rectangle.stack", "cpu"};
  const char* tints[] = {"#0EA5E9", "#6366F1", "#F59E0B"};
  const char* values[] = {"0 分钟", "0", "0"};
  for (std::size_t i = 0; i < empty.size(); ++i) {
    EXPECT_EQ(empty[i], (TimelineCard{titles[i], values[i], symbols[i], tints[i]}));
  }
}

TEST(WorkTimelinePresenterTest, RowsShowTheToolsNameAndWhetherTheIntervalIsOpen) {
  const Instant now = Instant::fromMillis(5'000'000);
  const struct {
    ledger::WorkIntervalRecord record;
    const char* providerName;
    const char* duration;
    const char* pill;
    std::string_view color;
  } cases[] = {
      {interval("codex", "a", 1000, 4700, 10'000), "Codex", "1 小时 1 分", "已结束", "#10B981"},
      {interval("deepseek", "b", 4990, std::nullopt, 10'000), "DeepSeek Harness", "< 1 分钟", "工作中", "#F59E0B"},
      {interval("gemini", "c", 1000, 1200, 10'000), "gemini", "3 分钟", "已结束", "#10B981"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.providerName);
    const TimelineRow row = timelineRow(c.record, now, fakeFormats());
    EXPECT_EQ(row.title, c.record.title);
    EXPECT_EQ(row.startText, "at " + std::to_string(c.record.startAt.millis));
    EXPECT_EQ(row.providerName, c.providerName);
    EXPECT_EQ(row.duration, c.duration);
    EXPECT_EQ(row.pill, c.pill);
    EXPECT_EQ(row.pillColor, c.color);
  }
}

TEST(WorkTimelinePresenterTest, LoadingComesBeforeFailureAndFailureBeforeEmpty) {
  using Kind = TimelineContent::Kind;
  const struct {
    bool loading, failed, records;
    Kind want;
    const char* title;
  } cases[] = {
      {true, true, true, Kind::Loading, "读取本机记录…"},
      {false, true, true, Kind::Failed, "无法读取工作记录"},
      {false, true, false, Kind::Failed, "无法读取工作记录"},
      {false, false, false, Kind::Empty, "当前周期暂无记录"},
      {false, false, true, Kind::List, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const TimelineContent content = timelineContent(c.loading, c.failed, c.records);
    EXPECT_EQ(content.kind, c.want);
    EXPECT_EQ(content.title, c.title);
  }
  EXPECT_EQ(timelineContent(false, true, false).symbol, "exclamationmark.circle");
  EXPECT_EQ(timelineContent(false, false, false).symbol, "calendar.badge.clock");
}

}  // namespace
}  // namespace velmoran::windows
