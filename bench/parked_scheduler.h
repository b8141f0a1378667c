#pragma once

#include <functional>

#include "platform/clock.h"
#include "platform/scheduler.h"

namespace velmoran::parked_scheduler {

// Keeps the store's timers without running them: a benchmark measures the
// work itself, not what a retention or playback timer does later.
class ParkedScheduler final : public Scheduler {
 public:
  void post(std::function<void()>) override {}
  TaskId schedule(double, std::function<void()>) override { return ++next_; }
  void cancel(TaskId) override {}
  const Clock& clock() const override { return SystemClock::shared(); }

 private:
  TaskId next_ = 0;
};

}  // namespace velmoran::parked_scheduler
