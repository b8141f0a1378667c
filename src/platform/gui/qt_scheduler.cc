#include "platform/gui/qt_scheduler.h"

#include <QtCore/QMetaObject>
#include <QtCore/QTimer>

#include <climits>
#include <cmath>

namespace velmoran {

QtScheduler::QtScheduler(const Clock& clock) : clock_(clock) {}

QtScheduler::~QtScheduler() = default;

void QtScheduler::post(std::function<void()> task) {
  QMetaObject::invokeMethod(&context_, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

Scheduler::TaskId QtScheduler::schedule(double delaySeconds, std::function<void()> task) {
  TaskId id = 0;
  {
    const std::lock_guard lock(mu_);
    id = nextId_++;
    scheduled_.emplace(id, std::move(task));
  }
  // Whole milliseconds, rounded up so a task never runs early; NaN and
  // negative delays run as soon as possible.
  const double millis = std::ceil(delaySeconds * 1000.0);
  const int delay = millis >= 0 ? static_cast<int>(std::min(millis, static_cast<double>(INT_MAX))) : 0;
  // The timer is made on the main thread, whatever thread schedules.
  QMetaObject::invokeMethod(
      &context_,
      [this, id, delay] { QTimer::singleShot(delay, Qt::PreciseTimer, &context_, [this, id] { runScheduled(id); }); },
      Qt::QueuedConnection);
  return id;
}

void QtScheduler::cancel(TaskId id) {
  const std::lock_guard lock(mu_);
  scheduled_.erase(id);
}

void QtScheduler::runScheduled(TaskId id) {
  std::function<void()> task;
  {
    const std::lock_guard lock(mu_);
    const auto it = scheduled_.find(id);
    if (it == scheduled_.end()) return;  // cancelled
    task = std::move(it->second);
    scheduled_.erase(it);
  }
  task();
}

}  // namespace velmoran
