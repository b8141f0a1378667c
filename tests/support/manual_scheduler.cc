/*
 * Tasks wait in tasks_ by due time on the clock's monotonic time and run on the thread that calls
 * runPending or advance, which also moves the clock. mu_ guards the queue but is released while a
 * task runs, so tasks can schedule and cancel others.
 */
#include "support/manual_scheduler.h"

#include <cmath>

namespace velmoran::testing {

Scheduler::TaskId ManualScheduler::schedule(double delaySeconds, std::function<void()> task) {
  std::lock_guard lock(mu_);
  // Negative, NaN and infinite delays count as 0, due at once.
  const double delayMs = std::isfinite(delaySeconds) && delaySeconds > 0 ? std::round(delaySeconds * 1000.0) : 0;
  const TaskId id = nextId_++;
  tasks_.emplace(Key{monotonicMillis() + static_cast<std::int64_t>(delayMs), id}, std::move(task));
  return id;
}

void ManualScheduler::cancel(TaskId id) {
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (it->first.id == id) {
      tasks_.erase(it);
      return;
    }
  }
}

std::size_t ManualScheduler::runPending() {
  std::size_t ran = 0;
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      auto it = tasks_.begin();
      // Looked up afresh each round, so a task that queues another with no delay has it run in
      // this same call.
      if (it == tasks_.end() || it->first.dueMillis > monotonicMillis()) break;
      task = std::move(it->second);
      tasks_.erase(it);
    }
    task();
    ++ran;
  }
  return ran;
}

void ManualScheduler::advance(double seconds) {
  const std::int64_t target = monotonicMillis() + static_cast<std::int64_t>(std::llround(seconds * 1000.0));
  runPending();
  // Stops the clock at each due time on the way. From 0, advance(0.2) with a task due at 100 that
  // schedules another 50 ms later runs them at 100 and 150, then ends at 200.
  while (true) {
    std::int64_t nextDue;
    {
      std::lock_guard lock(mu_);
      auto it = tasks_.begin();
      if (it == tasks_.end() || it->first.dueMillis > target) break;
      nextDue = it->first.dueMillis;
    }
    // Checked because a task may have moved the clock itself.
    if (nextDue > monotonicMillis()) clock_.advance(static_cast<double>(nextDue - monotonicMillis()) / 1000.0);
    runPending();
  }
  if (target > monotonicMillis()) clock_.advance(static_cast<double>(target - monotonicMillis()) / 1000.0);
  runPending();
}

std::int64_t ManualScheduler::monotonicMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonicNow().time_since_epoch()).count();
}

std::size_t ManualScheduler::pendingCount() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace velmoran::testing
