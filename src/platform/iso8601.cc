/*
 * Converts between millisecond instants and ISO 8601 text by way of a day count since 1970 and the
 * milliseconds within that day. Formatting floors to a day, turns it into a civil date and prints
 * UTC with three decimals. Parsing walks one position through the text, its helpers advancing it
 * only on success, checks the ranges, then computes the day count and subtracts the zone offset;
 * malformed text yields none.
 */
#include "platform/iso8601.h"

#include <cinttypes>
#include <cstdio>

namespace velmoran {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end. 2000-03-01 gives era 5 and doe 0: 5 * 146097 - 719468 = 11017.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Undoes daysFromCivil: day 11017 becomes 730485, which is era 5 and doe 0, hence mp 0 and March 1
// of 2000. The return adds the year back for January and February.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m from 1 to 12, since it indexes the table; parse tests the month before it calls this.
unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `count` decimal digits at `pos`.
bool readDigits(std::string_view text, std::size_t& pos, std::size_t count, unsigned& out) {
  if (pos + count > text.size()) return false;
  unsigned value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// Rounds down where C++ division truncates toward zero, so times before 1970 keep a non-negative
// time of day: -1 ms is day -1 with 86399999 ms left, 23:59:59.999 on 1969-12-31.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string Iso8601::format(Instant instant) {
  const std::int64_t days = floorDiv(instant.millis, 86400000);
  const std::int64_t msOfDay = instant.millis - days * 86400000;
  const Civil date = civilFromDays(days);
  const auto hours = msOfDay / 3600000;
  const auto minutes = msOfDay / 60000 % 60;
  const auto seconds = msOfDay / 1000 % 60;
  const auto millis = msOfDay % 1000;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04" PRId64 "-%02u-%02uT%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03" PRId64 "Z",
                date.year, date.month, date.day, hours, minutes, seconds, millis);
  return buffer;
}

std::optional<Instant> Iso8601::parse(std::string_view text) {
  std::size_t pos = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, day) || !expect(text, pos, 'T') ||
      !readDigits(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  unsigned millis = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the third are read but dropped, not rounded: .1239 gives 123.
      if (digits < 3) millis = millis * 10 + static_cast<unsigned>(text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to milliseconds: .5 becomes 500.
    for (std::size_t i = digits; i < 3; ++i) millis *= 10;
  }
  std::int64_t offsetMinutes = 0;
  if (pos >= text.size()) return std::nullopt;  // the zone is required
  if (text[pos] == 'Z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const bool negative = text[pos] == '-';
    ++pos;
    unsigned oh = 0, om = 0;
    if (!readDigits(text, pos, 2, oh)) return std::nullopt;
    if (pos < text.size() && text[pos] == ':') ++pos;
    if (!readDigits(text, pos, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offsetMinutes = (negative ? -1 : 1) * static_cast<std::int64_t>(oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const std::int64_t days = daysFromCivil(year, month, day);
  const std::int64_t secondsOfDay = hour * 3600 + minute * 60 + second;
  // A zone ahead of UTC has a positive offset, so it is subtracted: 1970-01-01T01:00:00+02:00
  // gives 3600 - 7200 = -3600 seconds, or -3600000 ms.
  const std::int64_t ms = (days * 86400 + secondsOfDay - offsetMinutes * 60) * 1000 + millis;
  return Instant::fromMillis(ms);
}

}  // namespace velmoran
