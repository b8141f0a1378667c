#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/scheduler.h"

namespace velmoran {

// A one-shot timer measured on the continuous clock (Clock::continuousNow):
// time the machine spends suspended counts towards the delay.
//
// The event loop's timers count only while the machine is awake, so the
// timer waits in slices of at most kSliceSeconds and compares the continuous
// clock after each one. Awake, it fires on time to the millisecond; a
// deadline that passes during a suspend fires at most one slice after the
// machine wakes.
//
// Main thread (the scheduler's): start, cancel and the firing all happen
// there. Destroying the timer cancels it. Borrows the scheduler, which must
// outlive it.
class ContinuousTimer {
 public:
  // Short against the shortest wait it serves (a minute), long enough that a
  // pending timer wakes the main thread rarely.
  static constexpr double kSliceSeconds = 30.0;

  explicit ContinuousTimer(Scheduler& scheduler) : scheduler_(scheduler) {}
  ~ContinuousTimer() { cancel(); }
  ContinuousTimer(const ContinuousTimer&) = delete;
  ContinuousTimer& operator=(const ContinuousTimer&) = delete;

  // Calls `fire` once `delaySeconds` have passed; replaces a pending wait. A
  // delay that is not positive or not finite fires on the next turn of the
  // main loop. The timer is idle again when `fire` runs, so `fire` may start
  // it anew.
  void start(double delaySeconds, std::function<void()> fire);
  // Drops the pending wait; `fire` is not called. Idle timers ignore it.
  void cancel();
  bool isPending() const { return slice_.has_value(); }

 private:
  void waitForDeadline();

  Scheduler& scheduler_;
  std::chrono::milliseconds deadline_{0};
  std::function<void()> fire_;
  std::optional<Scheduler::TaskId> slice_;
};

}  // namespace velmoran
