/*
 * Runs the serial executor and the worker pool on real threads, and the manual scheduler on a
 * clock the test moves by hand. Threaded results come back through futures or captured variables,
 * which are read once a future is ready or the queue has been destroyed. The scheduler's tasks run
 * inside runPending and advance, so those checks need no waiting.
 */
#include "platform/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/serial_executor.h"
#include "platform/worker_pool.h"

#include "support/manual_scheduler.h"

namespace velmoran {
namespace {

TEST(TaskQueueTest, SerialExecutorRunsInOrderOnItsOwnThread) {
  // Declared outside the block so that it outlives the tasks writing to it. It needs no lock: one
  // thread appends, and the test reads after the executor is gone.
  std::vector<int> seen;
  std::future<bool> onQueue;
  {
    SerialExecutor executor("test-serial");
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(executor.post([&seen, i] { seen.push_back(i); }));
    onQueue = executor.submit([&executor] { return executor.isCurrent(); });
    EXPECT_FALSE(executor.isCurrent());
    ASSERT_EQ(onQueue.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }  // destruction drains what is queued
  EXPECT_TRUE(onQueue.get());
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

TEST(TaskQueueTest, WorkerPoolRunsEveryTaskOnce) {
  std::atomic<int> sum{0};
  {
    WorkerPool pool("test-pool", 4);
    std::vector<std::future<int>> results;
    for (int i = 1; i <= 200; ++i) results.push_back(pool.submit([i, &sum] { sum += i; return i * 2; }));
    int total = 0;
    for (auto& r : results) total += r.get();
    // The numbers 1 to 200 add up to 20100 and each task returns its number doubled, hence 40200.
    // A task lost or run twice would also show in sum, which is atomic because four workers add to
    // it.
    EXPECT_EQ(total, 200 * 201);
  }
  EXPECT_EQ(sum.load(), 200 * 201 / 2);
}

// Waits without taking the result, so a task that never finishes fails an assertion instead of
// hanging the test in get().
template <typename T>
bool readySoon(const std::future<T>& future) {
  return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

TEST(TaskQueueTest, AThrowingTaskEndsNeitherTheQueueNorTheProcess) {
  SerialExecutor executor("test-throw");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(executor.post([] { throw std::runtime_error("disk on fire"); }));
  // Runs behind the throwing task on the same thread, so once it is ready the earlier task has
  // ended and its message can be read.
  auto after = executor.submit([] { return 7; });
  ASSERT_TRUE(readySoon(after));
  EXPECT_EQ(after.get(), 7);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("a task on test-throw threw: disk on fire"),
            std::string::npos);
}

TEST(TaskQueueTest, SubmitHandsTheTasksExceptionToItsFuture) {
  WorkerPool pool("test-pool", 2);
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // is the case tested next.
  auto withValue = pool.submit([]() -> int { throw std::out_of_range("no such row"); });
  auto withoutValue = pool.submit([] { throw std::logic_error("bad state"); });
  ASSERT_TRUE(readySoon(withValue));
  ASSERT_TRUE(readySoon(withoutValue));
  EXPECT_THROW(withValue.get(), std::out_of_range);
  EXPECT_THROW(withoutValue.get(), std::logic_error);
}

TEST(TaskQueueTest, WorkAfterShutdownIsRefusedWhileQueuedWorkStillRuns) {
  std::vector<std::string> ran;
  std::future<void> queued;
  std::future<int> late;
  std::future<int> lateWithFallback;
  bool postedLate = true;
  {
    SerialExecutor executor("test-stop");
    std::promise<void> release;
    // Holds the executor's thread, so the next task is still queued when shutdown is called.
    ASSERT_TRUE(executor.post([gate = release.get_future().share()] { gate.wait(); }));
    queued = executor.submit([&ran] { ran.push_back("queued before"); });
    executor.shutdown();
    postedLate = executor.post([&ran] { ran.push_back("posted after"); });
    // A refused submit still returns a future: it carries TaskQueueStopped, or the fallback value
    // when one was given.
    late = executor.submit([] { return 1; });
    lateWithFallback = executor.submit([] { return 1; }, -1);
    release.set_value();
  }
  EXPECT_FALSE(postedLate);
  ASSERT_TRUE(readySoon(late));
  EXPECT_THROW(late.get(), TaskQueueStopped);
  ASSERT_TRUE(readySoon(lateWithFallback));
  EXPECT_EQ(lateWithFallback.get(), -1);
  ASSERT_TRUE(readySoon(queued));
  EXPECT_NO_THROW(queued.get());
  EXPECT_EQ(ran, (std::vector<std::string>{"queued before"}));
}

TEST(ManualSchedulerTest, RunsTasksWhenTheirTimeComes) {
  testing::ManualScheduler scheduler;
  std::vector<std::string> log;
  scheduler.schedule(5, [&] { log.push_back("5s"); });
  const auto cancelled = scheduler.schedule(2, [&] { log.push_back("cancelled"); });
  scheduler.schedule(1, [&] {
    log.push_back("1s");
    scheduler.schedule(1, [&] { log.push_back("2s nested"); });
  });
  scheduler.post([&] { log.push_back("now"); });
  scheduler.cancel(cancelled);
  const Instant start = scheduler.clock().now();

  scheduler.runPending();
  EXPECT_EQ(log, (std::vector<std::string>{"now"}));
  // One advance must stop at each due time. The task at 1 s schedules another 1 s ahead, which
  // runs at 2 s. Had the clock jumped straight to 4.999, that one would be due at 5.999 and be
  // missing here.
  scheduler.advance(4.999);
  EXPECT_EQ(log, (std::vector<std::string>{"now", "1s", "2s nested"}));
  scheduler.advance(0.001);
  EXPECT_EQ(log.back(), "5s");
  EXPECT_EQ(scheduler.clock().now().millis - start.millis, 5000);
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

}  // namespace
}  // namespace velmoran
