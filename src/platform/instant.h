#pragma once

#include <compare>
#include <cstdint>
#include <optional>

namespace velmoran {

// A point in time with millisecond resolution, as the ledger stores it:
// milliseconds since 1970-01-01T00:00:00Z. Every instant the type can hold is
// storable as integer milliseconds, so no later conversion can overflow.
struct Instant {
  std::int64_t millis = 0;

  static constexpr Instant fromMillis(std::int64_t ms) { return Instant{ms}; }
  // Seconds since 1970, rounded to the nearest millisecond; none when the
  // value is not finite or does not fit.
  static std::optional<Instant> fromSeconds(double seconds);
  // Seconds since 2001-01-01T00:00:00Z (the snapshot's and stored records' form).
  static std::optional<Instant> fromReferenceSeconds(double seconds);

  double seconds() const { return static_cast<double>(millis) / 1000.0; }
  double referenceSeconds() const { return static_cast<double>(millis - kReferenceOffsetMillis) / 1000.0; }

  // This instant moved by a number of seconds, rounded to the millisecond and
  // saturated at the ends of the range.
  Instant plusSeconds(double seconds) const;
  // Seconds from `earlier` to this instant (negative when `earlier` is later).
  double secondsSince(Instant earlier) const {
    return static_cast<double>(millis - earlier.millis) / 1000.0;
  }

  friend constexpr auto operator<=>(Instant, Instant) = default;
  friend constexpr bool operator==(Instant, Instant) = default;

  static constexpr std::int64_t kReferenceOffsetMillis = 978307200000;  // 2001-01-01 since 1970
};

}  // namespace velmoran
