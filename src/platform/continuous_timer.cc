#include "platform/continuous_timer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/clock.h"

namespace velmoran {

void ContinuousTimer::start(double delaySeconds, std::function<void()> fire) {
  cancel();
  // Beyond a year is "never" for every wait this serves; the cap keeps the
  // millisecond count far from overflow.
  constexpr double kMaxDelaySeconds = 366.0 * 24 * 3600;
  const double delay = std::isfinite(delaySeconds) ? std::clamp(delaySeconds, 0.0, kMaxDelaySeconds) : 0.0;
  deadline_ = scheduler_.clock().continuousNow() + std::chrono::milliseconds(std::llround(delay * 1000.0));
  fire_ = std::move(fire);
  waitForDeadline();
}

void ContinuousTimer::cancel() {
  if (slice_) scheduler_.cancel(*slice_);
  slice_.reset();
  fire_ = nullptr;
}

void ContinuousTimer::waitForDeadline() {
  const auto remaining = deadline_ - scheduler_.clock().continuousNow();
  const double seconds = std::min(static_cast<double>(remaining.count()) / 1000.0, kSliceSeconds);
  // The task is dropped by cancel() and by the destructor, so `this` is alive
  // whenever it runs.
  slice_ = scheduler_.schedule(seconds, [this] {
    slice_.reset();
    if (scheduler_.clock().continuousNow() < deadline_) {
      waitForDeadline();
      return;
    }
    auto fire = std::move(fire_);
    fire_ = nullptr;
    fire();
  });
}

}  // namespace velmoran
