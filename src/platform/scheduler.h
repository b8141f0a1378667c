#pragma once

#include <cstdint>
#include <functional>

namespace velmoran {

class Clock;

// "The main thread" as core code sees it: tasks posted here run one at a
// time, in order, on the thread that owns the UI state (the Qt event loop in
// the application, a ManualScheduler in tests). post/schedule/cancel may be
// called from any thread.
class Scheduler {
 public:
  using TaskId = std::uint64_t;

  virtual ~Scheduler() = default;
  // Runs `task` soon on the main thread.
  virtual void post(std::function<void()> task) = 0;
  // Runs `task` on the main thread once `delaySeconds` have passed; returns an
  // id for cancel(). A delay of 0 or less runs it as soon as possible.
  virtual TaskId schedule(double delaySeconds, std::function<void()> task) = 0;
  // Drops a scheduled task that has not run yet; unknown ids are ignored.
  virtual void cancel(TaskId id) = 0;
  // The clock this scheduler's delays are measured on.
  virtual const Clock& clock() const = 0;
};

}  // namespace velmoran
