#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/ledger_records.h"
#include "platform/instant.h"

namespace velmoran::windows {

// What the work timeline shows, decided from the period the user picked and
// the intervals the ledger returned for it; the window draws these without
// asking further. The user's time zone, first weekday and date formats come
// in as values, so the arithmetic is the same on every machine that has the
// same settings. Pure; any thread.

// The kinds of period, in the order of the scope picker.
enum class TimelineScope { Day, Week, Month, Year };
inline constexpr std::array<TimelineScope, 4> kTimelineScopes = {TimelineScope::Day, TimelineScope::Week,
                                                                 TimelineScope::Month, TimelineScope::Year};
// The one-character segment label ("日", "周", "月", "年").
std::string_view timelineScopeLabel(TimelineScope scope);
// The scope of exactly one of the four labels; none for any other text.
std::optional<TimelineScope> timelineScopeFromLabel(std::string_view label);

// A day of the proleptic Gregorian calendar.
struct CivilDate {
  int year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to the month's last day

  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

enum class Weekday { Sunday, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday };

// The user's calendar: the time zone, as its offset from UTC at an instant,
// and the day a week starts on.
struct TimelineCalendar {
  std::function<int(Instant)> utcOffsetSeconds;  // seconds east of UTC
  Weekday firstWeekday = Weekday::Monday;

  CivilDate dateOf(Instant at) const;
  // Milliseconds since the local midnight of dateOf(at).
  std::int64_t millisOfDay(Instant at) const;
  // The instant of `millisOfDay` on `date`, local time. A local time the
  // clocks skipped moves on by the skip, so a day that starts in a skip
  // starts when the clocks resume.
  Instant instantOf(CivilDate date, std::int64_t millisOfDay = 0) const;
};

// The days of a period and its instants: start inclusive, end exclusive
// (the first instant of the next period).
struct TimelinePeriod {
  CivilDate first;
  CivilDate last;  // the period's last day
  Instant start;
  Instant end;

  friend bool operator==(const TimelinePeriod&, const TimelinePeriod&) = default;
};
// The period of `scope` holding `at`; none outside the years 1 to 9999.
std::optional<TimelinePeriod> timelinePeriod(TimelineScope scope, Instant at, const TimelineCalendar& calendar);

// `selected` moved by `count` periods at the same local time of day, a
// month's day clamped to its end (31 January + 1 month is the last day of
// February), never later than `now`; `selected` itself when the date falls
// outside the calendar.
Instant movedTimelineDate(TimelineScope scope, Instant selected, int count, Instant now,
                          const TimelineCalendar& calendar);
// The period of `selected` is the current one (or a later one), so there is
// no next period to go to. True when either period cannot be computed.
bool isCurrentTimelinePeriod(TimelineScope scope, Instant selected, Instant now, const TimelineCalendar& calendar);

// The locale's date texts, written by the window in the user's locale.
struct TimelineDateFormats {
  std::function<std::string(CivilDate)> yearMonthDayWeekday;  // year, abbreviated month, day, full weekday
  std::function<std::string(CivilDate)> monthDay;             // abbreviated month and day
  std::function<std::string(CivilDate)> yearMonth;            // year and abbreviated month
  std::function<std::string(CivilDate)> year;
  std::function<std::string(Instant)> rowStart;  // abbreviated month, day, hour (12-hour) and minute
};
// The period's title; "工作记录" without a period.
std::string timelinePeriodTitle(TimelineScope scope, const std::optional<TimelinePeriod>& period,
                                const TimelineDateFormats& formats);

// "< 1 分钟" for 1 to 59 seconds, "H 小时 M 分" from an hour on (never days),
// else "M 分钟" (0 and negative counts give "0 分钟").
std::string formattedDuration(std::int64_t seconds);

// The three summary cards, over exactly the listed intervals.
struct TimelineTotals {
  std::int64_t seconds = 0;
  std::size_t sessions = 0;   // distinct provider and session pairs
  std::size_t providers = 0;  // distinct providers

  friend bool operator==(const TimelineTotals&, const TimelineTotals&) = default;
};
TimelineTotals timelineTotals(const std::vector<ledger::WorkIntervalRecord>& records, Instant now);

struct TimelineCard {
  std::string title;
  std::string value;
  std::string symbol;
  std::string_view tint;  // "#RRGGBB"

  friend bool operator==(const TimelineCard&, const TimelineCard&) = default;
};
std::array<TimelineCard, 3> timelineCards(const TimelineTotals& totals);

// One interval's row: the session, the tool, the running time, the state pill.
struct TimelineRow {
  std::string title;      // plain text: the agent names its sessions
  std::string startText;
  std::string provider;
  std::string providerName;
  std::string duration;
  std::string pill;       // "工作中" or "已结束"
  std::string_view pillColor;

  friend bool operator==(const TimelineRow&, const TimelineRow&) = default;
};
TimelineRow timelineRow(const ledger::WorkIntervalRecord& record, Instant now, const TimelineDateFormats& formats);

// The list's place: the progress line, an empty-state view or the rows.
struct TimelineContent {
  enum class Kind { Loading, Failed, Empty, List };
  Kind kind = Kind::Loading;
  std::string symbol;  // the empty-state views only
  std::string title;
  std::string description;

  friend bool operator==(const TimelineContent&, const TimelineContent&) = default;
};
TimelineContent timelineContent(bool isLoading, bool loadFailed, bool hasRecords);

}  // namespace velmoran::windows
