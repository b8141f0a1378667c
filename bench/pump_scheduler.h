#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/scheduler.h"

namespace velmoran::pump_scheduler {

// The main thread of a benchmark, on real time: tasks run on the thread
// that calls pump() or runFor(); post() and schedule() come from any thread.
class PumpScheduler final : public Scheduler {
 public:
  using Steady = std::chrono::steady_clock;

  void post(std::function<void()> task) override { schedule(0, std::move(task)); }
  TaskId schedule(double delaySeconds, std::function<void()> task) override {
    const std::lock_guard lock(mu_);
    const TaskId id = nextId_++;
    const auto due = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                         std::chrono::duration<double>(std::max(delaySeconds, 0.0)));
    tasks_.emplace(std::make_pair(due, id), std::move(task));
    wake_.notify_all();
    return id;
  }
  void cancel(TaskId id) override {
    const std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (it->first.second == id) {
        tasks_.erase(it);
        return;
      }
    }
  }
  const Clock& clock() const override { return SystemClock::shared(); }

  // When set, the length of every task run is appended here (main thread).
  std::vector<double>* taskMillis = nullptr;

  // Runs what is due, waiting up to a millisecond for something to come.
  void pump() { runUntil(Steady::now() + std::chrono::milliseconds(1), true); }
  // Runs tasks as they fall due for `seconds`, sleeping in between: an idle
  // loop costs what its timers cost, no polling of its own.
  void runFor(double seconds) {
    runUntil(Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds)),
             false);
  }

 private:
  void runUntil(Steady::time_point end, bool once) {
    std::unique_lock lock(mu_);
    for (;;) {
      while (!tasks_.empty() && tasks_.begin()->first.first <= Steady::now()) {
        auto task = std::move(tasks_.begin()->second);
        tasks_.erase(tasks_.begin());
        lock.unlock();
        if (taskMillis) {
          const auto start = Steady::now();
          task();
          taskMillis->push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
        } else {
          task();
        }
        lock.lock();
      }
      if (Steady::now() >= end) return;
      wake_.wait_until(lock, tasks_.empty() ? end : std::min(end, tasks_.begin()->first.first));
      if (once && Steady::now() >= end && (tasks_.empty() || tasks_.begin()->first.first > Steady::now())) return;
    }
  }

  std::mutex mu_;  // guards tasks_ and nextId_
  std::condition_variable wake_;
  std::map<std::pair<Steady::time_point, TaskId>, std::function<void()>> tasks_;
  TaskId nextId_ = 1;
};

}  // namespace velmoran::pump_scheduler
