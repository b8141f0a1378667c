#include "platform/clock.h"

#include <time.h>

namespace velmoran {

Instant SystemClock::now() const {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return Instant::fromMillis(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count());
}

std::chrono::milliseconds SystemClock::continuousNow() const {
  timespec ts{};
  // CLOCK_BOOTTIME exists on every Linux we run on; it cannot fail with a
  // valid clock id and pointer.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(ts.tv_nsec));
}

std::chrono::nanoseconds threadCpuTime() {
  timespec ts{};
  // Cannot fail with a valid clock id and pointer.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

const SystemClock& SystemClock::shared() {
  static const SystemClock clock;
  return clock;
}

}  // namespace velmoran
