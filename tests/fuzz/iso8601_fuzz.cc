// Checks the ISO 8601 reader against a second reading of the same text: a
// regular expression for the form and the C library's timegm for the
// calendar. They must agree on what is accepted and on the instant, and
// every instant of the years 0000 to 9999 must come back from its own text.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/iso8601.h"

namespace {

using velmoran::Instant;
using velmoran::Iso8601;

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z.
constexpr std::int64_t kFirstWritable = -62'167'219'200'000;
constexpr std::int64_t kLastWritable = 253'402'300'799'999;

const RE2& form() {
  static const RE2* const pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);  // any bytes
    return new RE2(R"re((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:Z|([+-])(\d{2}):?(\d{2})))re",
                   options);
  }();
  return *pattern;
}

int number(const std::string& digits) { return std::atoi(digits.c_str()); }

std::optional<Instant> reference(std::string_view text) {
  std::string year, month, day, hour, minute, second, fraction, sign, offsetHours, offsetMinutes;
  if (!RE2::FullMatch(text, form(), &year, &month, &day, &hour, &minute, &second, &fraction, &sign, &offsetHours,
                      &offsetMinutes)) {
    return std::nullopt;
  }
  std::tm fields{};
  fields.tm_year = number(year) - 1900;
  fields.tm_mon = number(month) - 1;
  fields.tm_mday = number(day);
  fields.tm_hour = number(hour);
  fields.tm_min = number(minute);
  fields.tm_sec = number(second);
  if (fields.tm_mon < 0 || fields.tm_mon > 11 || fields.tm_mday < 1 || fields.tm_hour > 23 || fields.tm_min > 59 ||
      fields.tm_sec > 59) {
    return std::nullopt;
  }
  std::tm normalized = fields;
  const std::time_t seconds = ::timegm(&normalized);
  // timegm moves 31 April to 1 May: a date that does not exist changes.
  if (normalized.tm_mday != fields.tm_mday || normalized.tm_mon != fields.tm_mon) return std::nullopt;
  std::int64_t offset = 0;
  if (!sign.empty()) {
    if (number(offsetHours) > 23 || number(offsetMinutes) > 59) return std::nullopt;
    offset = (sign == "-" ? -1 : 1) * (number(offsetHours) * 60 + number(offsetMinutes));
  }
  fraction = (fraction + "000").substr(0, 3);
  return Instant::fromMillis((static_cast<std::int64_t>(seconds) - offset * 60) * 1000 + number(fraction));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = Iso8601::parse(input);
  if (parsed != reference(input)) std::abort();
  if (parsed && parsed->millis >= kFirstWritable && parsed->millis <= kLastWritable) {
    const std::string text = Iso8601::format(*parsed);
    if (Iso8601::parse(text) != parsed || Iso8601::format(*Iso8601::parse(text)) != text) std::abort();
  }

  // The first eight bytes as an instant, folded into the writable years.
  if (size >= 8) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, data, sizeof bits);
    const auto span = static_cast<std::uint64_t>(kLastWritable - kFirstWritable) + 1;
    const Instant instant = Instant::fromMillis(kFirstWritable + static_cast<std::int64_t>(bits % span));
    const std::string text = Iso8601::format(instant);
    if (text.size() != 24 || Iso8601::parse(text) != instant || reference(text) != instant) std::abort();
  }
  return 0;
}
