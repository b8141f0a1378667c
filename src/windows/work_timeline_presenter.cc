/*
 * Turns a picked moment, a scope and the ledger's intervals into period bounds, titles, totals and
 * row texts, holding no state between calls. Instants become local dates through the calendar's
 * offset function, period steps are taken on those dates, and instantOf() turns the results back
 * into instants, so a day of 23 or 25 hours still ends at local midnight. timelinePeriod() is the
 * base of the current-period check, and its result feeds the title. Dates outside the supported
 * years come back as no period or as the unchanged selection.
 */
#include "windows/work_timeline_presenter.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "ledger/provider_profile.h"

namespace velmoran::windows {

namespace {

namespace chr = std::chrono;

constexpr std::int64_t kMillisPerDay = 86'400'000;
constexpr int kFirstYear = 1, kLastYear = 9999;

// Rounds towards minus infinity, where C++ division rounds towards zero. One millisecond before
// the epoch, -1 / 86'400'000 is 0 with a remainder, so the result is -1, the day before; plain
// division would file it under 1 January 1970.
std::int64_t floorDiv(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

chr::year_month_day ymd(CivilDate date) {
  return chr::year{date.year} / chr::month{date.month} / chr::day{date.day};
}

CivilDate civil(chr::year_month_day date) {
  return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day())};
}

CivilDate civil(chr::sys_days days) { return civil(chr::year_month_day{days}); }

std::int64_t daysSinceEpoch(CivilDate date) {
  return chr::sys_days{ymd(date)}.time_since_epoch().count();
}

CivilDate plusDays(CivilDate date, std::int64_t days) {
  return civil(chr::sys_days{ymd(date)} + chr::days{days});
}

// Day numbers clamped to the month's end, as calendars do.
CivilDate plusMonths(CivilDate date, std::int64_t months) {
  // Adding to a year_month carries into the year, and no day is involved until the clamp: 31
  // January 2023 plus 1 gives February 2023, whose last day 28 wins over 31.
  const chr::year_month moved = chr::year{date.year} / chr::month{date.month} + chr::months{months};
  const unsigned last = static_cast<unsigned>((moved / chr::last).day());
  return {static_cast<int>(moved.year()), static_cast<unsigned>(moved.month()), std::min(date.day, last)};
}

bool inCalendar(CivilDate date) { return date.year >= kFirstYear && date.year <= kLastYear; }

CivilDate firstDayOfPeriod(TimelineScope scope, CivilDate date, Weekday firstWeekday) {
  switch (scope) {
    case TimelineScope::Day:
      return date;
    case TimelineScope::Week: {
      const unsigned weekday = chr::weekday{chr::sys_days{ymd(date)}}.c_encoding();
      // Weekday and c_encoding() both count from Sunday as 0, so the two subtract directly. The 7
      // keeps the unsigned difference from wrapping: Sunday in a week that starts on Monday gives
      // (0 + 7 - 1) % 7 = 6 days back.
      const unsigned back = (weekday + 7 - static_cast<unsigned>(firstWeekday)) % 7;
      return plusDays(date, -static_cast<std::int64_t>(back));
    }
    case TimelineScope::Month:
      return {date.year, date.month, 1};
    case TimelineScope::Year:
      return {date.year, 1, 1};
  }
  return date;
}

CivilDate afterPeriods(TimelineScope scope, CivilDate date, std::int64_t count) {
  switch (scope) {
    case TimelineScope::Day:
      return plusDays(date, count);
    case TimelineScope::Week:
      return plusDays(date, 7 * count);
    case TimelineScope::Month:
      return plusMonths(date, count);
    case TimelineScope::Year:
      // Counted in months so that the day clamp applies: 29 February 2024 plus one year is 28
      // February 2025.
      return plusMonths(date, 12 * count);
  }
  return date;
}

std::string pluralFree(std::int64_t value, const char* unit) { return std::to_string(value) + unit; }

}  // namespace

std::string_view timelineScopeLabel(TimelineScope scope) {
  switch (scope) {
    case TimelineScope::Day:
      return "日";
    case TimelineScope::Week:
      return "周";
    case TimelineScope::Month:
      return "月";
    case TimelineScope::Year:
      return "年";
  }
  return "";
}

std::optional<TimelineScope> timelineScopeFromLabel(std::string_view label) {
  for (TimelineScope scope : kTimelineScopes) {
    if (timelineScopeLabel(scope) == label) return scope;
  }
  return std::nullopt;
}

CivilDate TimelineCalendar::dateOf(Instant at) const {
  const std::int64_t local = at.millis + std::int64_t{utcOffsetSeconds(at)} * 1000;
  return civil(chr::sys_days{chr::days{floorDiv(local, kMillisPerDay)}});
}

std::int64_t TimelineCalendar::millisOfDay(Instant at) const {
  const std::int64_t local = at.millis + std::int64_t{utcOffsetSeconds(at)} * 1000;
  // The floored day keeps the result within 0 to 86'399'999 before the epoch too.
  return local - floorDiv(local, kMillisPerDay) * kMillisPerDay;
}

Instant TimelineCalendar::instantOf(CivilDate date, std::int64_t millisOfDay) const {
  const std::int64_t local = daysSinceEpoch(date) * kMillisPerDay + millisOfDay;
  // The offset of a guess, then the offset of the instant that guess gives:
  // two rounds settle on any zone's rule away from a change, and on the
  // later offset around one.
  const Instant guess = Instant::fromMillis(local - std::int64_t{utcOffsetSeconds(Instant::fromMillis(local))} * 1000);
  // Take clocks going from +1 h to +2 h at 02:00 local: for 02:30 the guess is 00:30 UTC, where
  // the offset is still +1 h, so this gives 01:30 UTC, which reads 03:30.
  const Instant settled = Instant::fromMillis(local - std::int64_t{utcOffsetSeconds(guess)} * 1000);
  // Around a skip at midnight the second round can land on the day before. With -4 h becoming -3 h
  // at 00:00, the guess is 04:00 UTC, which reads 01:00 on `date`, while the settled 03:00 UTC
  // reads 23:00 the day before; the guess is then the answer.
  if (dateOf(settled) == date || dateOf(guess) != date) return settled;
  return guess;
}

std::optional<TimelinePeriod> timelinePeriod(TimelineScope scope, Instant at, const TimelineCalendar& calendar) {
  const CivilDate date = calendar.dateOf(at);
  const CivilDate first = firstDayOfPeriod(scope, date, calendar.firstWeekday);
  const CivilDate next = afterPeriods(scope, first, 1);
  // The start of the next period must be in range as well, since it supplies both the last day and
  // the exclusive end: the year 9999 itself has no period.
  if (!inCalendar(first) || !inCalendar(next)) return std::nullopt;
  return TimelinePeriod{first, plusDays(next, -1), calendar.instantOf(first), calendar.instantOf(next)};
}

Instant movedTimelineDate(TimelineScope scope, Instant selected, int count, Instant now,
                          const TimelineCalendar& calendar) {
  const CivilDate moved = afterPeriods(scope, calendar.dateOf(selected), count);
  if (!inCalendar(moved)) return selected;
  return std::min(calendar.instantOf(moved, calendar.millisOfDay(selected)), now);
}

bool isCurrentTimelinePeriod(TimelineScope scope, Instant selected, Instant now, const TimelineCalendar& calendar) {
  const auto shown = timelinePeriod(scope, selected, calendar);
  const auto current = timelinePeriod(scope, now, calendar);
  return !shown || !current || shown->start >= current->start;
}

std::string timelinePeriodTitle(TimelineScope scope, const std::optional<TimelinePeriod>& period,
                                const TimelineDateFormats& formats) {
  if (!period) return "工作记录";
  switch (scope) {
    case TimelineScope::Day:
      return formats.yearMonthDayWeekday(period->first);
    case TimelineScope::Week:
      return formats.monthDay(period->first) + " – " + formats.monthDay(period->last);
    case TimelineScope::Month:
      return formats.yearMonth(period->first);
    case TimelineScope::Year:
      return formats.year(period->first);
  }
  return "工作记录";
}

std::string formattedDuration(std::int64_t seconds) {
  if (seconds >= 1 && seconds <= 59) return "< 1 分钟";
  const std::int64_t total = std::max<std::int64_t>(seconds, 0);
  // Whole minutes are cut, not rounded: 3725 seconds give 1 hour and 62 % 60 = 2 minutes.
  if (total >= 3600) return pluralFree(total / 3600, " 小时 ") + pluralFree(total / 60 % 60, " 分");
  return pluralFree(total / 60 % 60, " 分钟");
}

TimelineTotals timelineTotals(const std::vector<ledger::WorkIntervalRecord>& records, Instant now) {
  TimelineTotals totals;
  // Views into the records, hashed: a year holds a hundred thousand rows,
  // and the sets are built on the GUI thread.
  struct PairHash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& key) const {
      const std::hash<std::string_view> hash;
      return hash(key.first) * 31 + hash(key.second);
    }
  };
  std::unordered_set<std::pair<std::string_view, std::string_view>, PairHash> sessions;
  std::unordered_set<std::string_view> providers;
  for (const auto& record : records) {
    totals.seconds += record.durationSeconds(now);
    // Paired with the provider, so the same session ID under two tools counts twice.
    sessions.emplace(record.provider, record.sessionID);
    providers.insert(record.provider);
  }
  totals.sessions = sessions.size();
  totals.providers = providers.size();
  return totals;
}

std::array<TimelineCard, 3> timelineCards(const TimelineTotals& totals) {
  return {{
      {"AI 累计运行时长", formattedDuration(totals.seconds), "timer", "#0EA5E9"},
      {"参与会话数", std::to_string(totals.sessions), "sparkles.rectangle.stack", "#6366F1"},
      {"活跃 AI 工具", std::to_string(totals.providers), "cpu", "#F59E0B"},
  }};
}

TimelineRow timelineRow(const ledger::WorkIntervalRecord& record, Instant now, const TimelineDateFormats& formats) {
  // An unknown provider has no profile; the row then shows its raw ID as the name.
  const ledger::ProviderProfile* profile = ledger::ProviderProfile::find(record.provider);
  const bool open = !record.endAt.has_value();
  return {
      record.title,
      formats.rowStart(record.startAt),
      record.provider,
      profile ? std::string(profile->displayName) : record.provider,
      formattedDuration(record.durationSeconds(now)),
      open ? "工作中" : "已结束",
      open ? "#F59E0B" : "#10B981",
  };
}

TimelineContent timelineContent(bool isLoading, bool loadFailed, bool hasRecords) {
  using Kind = TimelineContent::Kind;
  // Loading wins over a failure and a failure over the record count, so an earlier error or
  // leftover records cannot show through a running read.
  if (isLoading) return {Kind::Loading, "", "读取本机记录…", ""};
  if (loadFailed) {
    return {Kind::Failed, "exclamationmark.circle", "无法读取工作记录", "请刷新重试，或在设置中查看本地存储状态。"};
  }
  if (!hasRecords) {
    return {Kind::Empty, "calendar.badge.clock", "当前周期暂无记录",
            "当 Codex、WorkBuddy、Antigravity 或 DeepSeek 会话运行时，工作时段会自动记入本机账本。"};
  }
  return {Kind::List, "", "", ""};
}

}  // namespace velmoran::windows
