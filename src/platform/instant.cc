/*
 * Turns floating-point seconds into whole-millisecond instants, rounding through one shared helper
 * that refuses non-finite values and those beyond the int64 range. The two factories pass that
 * refusal on as none, while moving an existing instant clamps to the ends of the range instead.
 */
#include "platform/instant.h"

#include <cmath>
#include <limits>

namespace velmoran {

namespace {

// The largest double below 2^63, so the cast to int64 is defined.
constexpr double kMaxMillis = 9223372036854774784.0;

std::optional<std::int64_t> roundedMillis(double millis) {
  if (!std::isfinite(millis)) return std::nullopt;
  const double rounded = std::round(millis);
  if (rounded > kMaxMillis || rounded < -kMaxMillis) return std::nullopt;
  return static_cast<std::int64_t>(rounded);
}

}  // namespace

std::optional<Instant> Instant::fromSeconds(double seconds) {
  const auto ms = roundedMillis(seconds * 1000.0);
  if (!ms) return std::nullopt;
  return Instant{*ms};
}

std::optional<Instant> Instant::fromReferenceSeconds(double seconds) {
  const auto ms = roundedMillis(seconds * 1000.0 + static_cast<double>(kReferenceOffsetMillis));
  if (!ms) return std::nullopt;
  return Instant{*ms};
}

Instant Instant::plusSeconds(double seconds) const {
  const double target = static_cast<double>(millis) + seconds * 1000.0;
  // NaN has to be caught first: it compares false with 0, so the last return would make it the
  // earliest instant. Infinities do clamp there.
  if (std::isnan(target)) return *this;
  if (const auto ms = roundedMillis(target)) return Instant{*ms};
  return Instant{target > 0 ? std::numeric_limits<std::int64_t>::max()
                            : std::numeric_limits<std::int64_t>::min()};
}

}  // namespace velmoran
