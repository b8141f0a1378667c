#pragma once

#include <QtCore/QObject>

#include <functional>
#include <mutex>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/scheduler.h"

namespace velmoran {

// The main thread as core code sees it in the application: tasks run on the
// Qt event loop of the thread that created the scheduler. post, schedule and
// cancel may be called from any thread. Tasks still queued when the
// scheduler goes are dropped. Borrows the clock for its life.
class QtScheduler final : public Scheduler {
 public:
  explicit QtScheduler(const Clock& clock = SystemClock::shared());
  ~QtScheduler() override;
  QtScheduler(const QtScheduler&) = delete;
  QtScheduler& operator=(const QtScheduler&) = delete;

  void post(std::function<void()> task) override;
  TaskId schedule(double delaySeconds, std::function<void()> task) override;
  void cancel(TaskId id) override;
  const Clock& clock() const override { return clock_; }

 private:
  void runScheduled(TaskId id);

  const Clock& clock_;
  QObject context_;  // lives on the main thread; queued calls end with it
  std::mutex mu_;    // guards scheduled_ and nextId_
  std::unordered_map<TaskId, std::function<void()>> scheduled_;
  TaskId nextId_ = 1;
};

}  // namespace velmoran
