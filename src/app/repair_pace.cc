#include "app/repair_pace.h"

#include <algorithm>

#include "platform/clock.h"

namespace velmoran::app {

std::chrono::milliseconds RepairPace::next() {
  using std::chrono::milliseconds;
  const milliseconds now = clock_.continuousNow();
  // Undone within a second of the last repair, a repair is part of a fight.
  if (!lastRepair_ || now - *lastRepair_ > milliseconds(1'000)) streak_ = 0;
  ++streak_;
  milliseconds delay(0);
  if (streak_ > kFreeRepairs) {
    delay = std::min(milliseconds(50) * (1 << std::min(streak_ - kFreeRepairs - 1, 7)), milliseconds(5'000));
  }
  lastRepair_ = now + delay;
  return delay;
}

}  // namespace velmoran::app
