#pragma once

#include <string>
#include <utility>

#include "platform/task_queue.h"

namespace velmoran {

// A task queue with exactly one thread: its tasks never overlap, so state
// that only they touch needs no lock (the ledger, the coordinator).
class SerialExecutor : public TaskQueue {
 public:
  explicit SerialExecutor(std::string name) : TaskQueue(std::move(name), 1) {}
};

}  // namespace velmoran
