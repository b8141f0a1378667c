#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace velmoran {

// What a submit() future holds when its task came after shutdown began: the
// task never ran.
class TaskQueueStopped : public std::runtime_error {
 public:
  explicit TaskQueueStopped(const std::string& queue) : std::runtime_error(queue + " has stopped taking tasks") {}
};

// Runs tasks in the order posted, on threads of its own. With one thread it
// is a serial executor (`SerialExecutor`): state that only its tasks touch
// needs no lock. With several it is the worker pool (`WorkerPool`).
//
// A task that throws ends neither its thread nor the process: submit() hands
// the exception to the task's future; for post() it is written to standard
// error, since no one waits for it. Shutdown begins with shutdown() or the
// destructor: from then on new tasks are refused, the queued ones still run,
// and the destructor joins the threads once they are done.
class TaskQueue {
 public:
  explicit TaskQueue(std::string name, unsigned threads = 1);
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Any thread. False when shutdown has begun: the task is dropped unrun and
  // the caller reports that to whoever waits for it.
  bool post(std::function<void()> task);

  // Any thread except this queue's own (waiting on the future there would
  // deadlock a serial queue). The future carries the task's result or its
  // exception; TaskQueueStopped when shutdown had begun.
  template <typename F>
  auto submit(F task) -> std::future<std::invoke_result_t<F>> {
    return submitOr(std::move(task), [this](auto& promise) {
      promise.set_exception(std::make_exception_ptr(TaskQueueStopped(name_)));
    });
  }
  // The same, but a task refused after shutdown gives `whenStopped`: for
  // callers whose result type has its own way to say the work did not run.
  template <typename F>
  auto submit(F task, std::invoke_result_t<F> whenStopped) -> std::future<std::invoke_result_t<F>> {
    return submitOr(std::move(task), [&whenStopped](auto& promise) { promise.set_value(std::move(whenStopped)); });
  }

  // Any thread, also a task of this queue. Refuses tasks from now on; those
  // already queued still run. Idempotent.
  void shutdown();

  // True on one of this queue's threads.
  bool isCurrent() const;

 private:
  template <typename F, typename Refused>
  auto submitOr(F task, Refused refused) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    const bool queued = post([promise, task = std::move(task)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          task();
          promise->set_value();
        } else {
          promise->set_value(task());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    if (!queued) refused(*promise);
    return future;
  }

  void run();

  std::string name_;
  std::mutex mu_;  // guards tasks_ and stopping_
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velmoran
