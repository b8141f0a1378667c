#pragma once

#include <memory>
#include <utility>

#include "platform/scheduler.h"
#include "platform/task_queue.h"

namespace velmoran {

// Runs blocking work (pipe reads, process waits, file reading, the ledger's
// queries) on a task queue and hands its result to the main thread, so the
// main thread never waits. The work is not interrupted by anything; `done`
// runs once it returns. Both the queue and the scheduler must outlive the
// call's work.
struct BlockingIO {
  // A queue that has stopped taking work (the application is closing) runs
  // neither `work` nor `done`: for answers no one needs then.
  template <typename Work, typename Done>
  static void run(TaskQueue& pool, Scheduler& mainThread, Work work, Done done) {
    // Ignored on purpose: see above.
    (void)post(pool, mainThread, std::move(work), std::make_shared<Done>(std::move(done)));
  }

  // The same, but when the queue has stopped taking work `done` gets
  // `whenStopped` on the main thread instead, never from inside the call.
  template <typename Work, typename Done, typename Stopped>
  static void run(TaskQueue& pool, Scheduler& mainThread, Work work, Done done, Stopped whenStopped) {
    auto shared = std::make_shared<Done>(std::move(done));
    if (post(pool, mainThread, std::move(work), shared)) return;
    mainThread.post([shared, whenStopped = std::move(whenStopped)]() mutable { (*shared)(std::move(whenStopped)); });
  }

 private:
  template <typename Work, typename Done>
  [[nodiscard]] static bool post(TaskQueue& pool, Scheduler& mainThread, Work work, std::shared_ptr<Done> done) {
    return pool.post([&mainThread, work = std::make_shared<Work>(std::move(work)), done = std::move(done)] {
      auto result = std::make_shared<decltype((*work)())>((*work)());
      mainThread.post([done, result] { (*done)(std::move(*result)); });
    });
  }
};

}  // namespace velmoran
