#include "platform/task_queue.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>

namespace velmoran {

TaskQueue::TaskQueue(std::string name, unsigned threads) : name_(std::move(name)) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { run(); });
    // Thread names help in gdb and top; Linux caps them at 15 bytes.
    pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
  }
}

TaskQueue::~TaskQueue() {
  shutdown();
  // Never destroyed from one of its own tasks: that thread would join itself.
  for (auto& t : threads_) t.join();
}

bool TaskQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void TaskQueue::shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
}

bool TaskQueue::isCurrent() const {
  const auto self = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == self; });
}

void TaskQueue::run() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping and drained
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // One faulty task must not take the queue's other work, or the process,
    // down with it.
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "velmoran: a task on %s threw: %s\n", name_.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "velmoran: a task on %s threw\n", name_.c_str());
    }
  }
}

}  // namespace velmoran
