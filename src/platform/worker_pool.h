#pragma once

#include <string>
#include <utility>

#include "platform/task_queue.h"

namespace velmoran {

// Blocking file, database and process work, off the main thread: a task
// queue whose tasks run side by side on `threads` threads.
class WorkerPool : public TaskQueue {
 public:
  explicit WorkerPool(std::string name, unsigned threads = 4) : TaskQueue(std::move(name), threads) {}
};

}  // namespace velmoran
