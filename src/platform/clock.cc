#include "platform/clock.h"

namespace velmoran {

Instant SystemClock::now() const {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return Instant::fromMillis(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count());
}

const SystemClock& SystemClock::shared() {
  static const SystemClock clock;
  return clock;
}

}  // namespace velmoran
