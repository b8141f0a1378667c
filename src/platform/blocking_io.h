#pragma once

#include <memory>
#include <utility>

#include "platform/scheduler.h"
#include "platform/serial_executor.h"

namespace velmoran {

// Runs blocking work (pipe reads, process waits, file reading) on a worker
// pool and hands its result to the main thread, so the main thread never
// waits. The work is not interrupted by anything; `done` runs once it
// returns. Both the pool and the scheduler must outlive the call's work.
struct BlockingIO {
  template <typename Work, typename Done>
  static void run(TaskQueue& pool, Scheduler& mainThread, Work work, Done done) {
    pool.post([&mainThread, work = std::make_shared<Work>(std::move(work)),
               done = std::make_shared<Done>(std::move(done))] {
      auto result = std::make_shared<decltype((*work)())>((*work)());
      mainThread.post([done, result] { (*done)(std::move(*result)); });
    });
  }
};

}  // namespace velmoran
