/*
 * Turns a work interval's start and end into whole seconds or clock text, measuring an open
 * interval up to the instant the caller passes in.
 */
#include "ledger/ledger_records.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "ledger/instant_span.h"

namespace velmoran::ledger {

std::int64_t WorkIntervalRecord::durationSeconds(Instant now) const {
  const Instant end = std::min(endAt.value_or(now), periodEnd);
  return static_cast<std::int64_t>(millisAfter(startAt, end) / 1000);
}

std::string WorkIntervalTiming::elapsed(Instant at) const {
  // 125,999 ms give 125 seconds, shown as "02:05".
  const auto seconds = static_cast<std::int64_t>(millisAfter(start, end.value_or(at)) / 1000);
  char text[48];
  std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64, seconds / 60, seconds % 60);
  return text;
}

}  // namespace velmoran::ledger
