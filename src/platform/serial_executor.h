#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace velmoran {

// Runs tasks one at a time, in the order posted, on threads of its own.
// With one thread it is a serial executor: state that only its tasks touch
// needs no lock (the ledger, the coordinator). With several it is the worker
// pool for blocking I/O. Destruction finishes the queued tasks, then joins.
class TaskQueue {
 public:
  explicit TaskQueue(std::string name, unsigned threads = 1);
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Any thread. Tasks posted after shutdown began are dropped.
  void post(std::function<void()> task);

  // Any thread except this queue's own (waiting on the future there would
  // deadlock a serial queue). The future carries the task's result.
  template <typename F>
  auto submit(F task) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post([promise, task = std::move(task)]() mutable {
      if constexpr (std::is_void_v<R>) {
        task();
        promise->set_value();
      } else {
        promise->set_value(task());
      }
    });
    return future;
  }

  // True on one of this queue's threads.
  bool isCurrent() const;

 private:
  void run();

  std::string name_;
  std::mutex mu_;  // guards tasks_ and stopping_
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// A queue with exactly one thread.
class SerialExecutor : public TaskQueue {
 public:
  explicit SerialExecutor(std::string name) : TaskQueue(std::move(name), 1) {}
};

// Blocking file, database and process work, off the main thread.
class WorkerPool : public TaskQueue {
 public:
  explicit WorkerPool(std::string name, unsigned threads = 4) : TaskQueue(std::move(name), threads) {}
};

}  // namespace velmoran
