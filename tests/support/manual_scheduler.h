#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "platform/scheduler.h"
#include "support/fake_clock.h"

namespace velmoran::testing {

// The "main thread" of a test: nothing runs until the test calls runPending()
// or advance(). Delays are measured on the FakeClock's monotonic time, as an
// event loop's timers are: a FakeClock::suspend() or jumpWall() makes nothing
// due. post() and schedule() may be called from any thread; running happens
// on the test's.
class ManualScheduler final : public Scheduler {
 public:
  ManualScheduler() = default;
  explicit ManualScheduler(Instant start) : clock_(start) {}

  void post(std::function<void()> task) override { schedule(0, std::move(task)); }
  TaskId schedule(double delaySeconds, std::function<void()> task) override;
  void cancel(TaskId id) override;
  const Clock& clock() const override { return clock_; }

  FakeClock& fakeClock() { return clock_; }
  // Runs every task that is due now, including ones they post; returns how many ran.
  std::size_t runPending();
  // Moves the clock forward in steps to each due task, running it on time.
  void advance(double seconds);
  std::size_t pendingCount() const;

 private:
  std::int64_t monotonicMillis() const;

  struct Key {
    std::int64_t dueMillis;
    TaskId id;
    bool operator<(const Key& o) const { return dueMillis != o.dueMillis ? dueMillis < o.dueMillis : id < o.id; }
  };
  FakeClock clock_;
  mutable std::mutex mu_;  // guards tasks_ and nextId_
  std::map<Key, std::function<void()>> tasks_;
  TaskId nextId_ = 1;
};

}  // namespace velmoran::testing
