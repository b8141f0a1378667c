/*
 * Checks QtScheduler on a running Qt event loop: tasks posted from another thread, and delayed
 * tasks with one cancelled. Each task appends to a vector, and the test runs events until the
 * expected number has arrived before comparing the order.
 */
#include "platform/gui/qt_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/app_test_support.h"

namespace velmoran {
namespace {

using app_test_support::qtApplication;
using app_test_support::runEventsUntil;

TEST(QtSchedulerTest, TasksFromAnyThreadRunOnTheMainThreadInOrder) {
  qtApplication();
  QtScheduler scheduler;
  const auto mainThread = std::this_thread::get_id();
  std::vector<int> ran;
  bool onMain = true;
  std::thread other([&] {
    for (int i = 0; i < 3; ++i) {
      scheduler.post([&, i] {
        onMain = onMain && std::this_thread::get_id() == mainThread;
        ran.push_back(i);
      });
    }
  });
  // Joined before events run, so all three tasks are already posted and the vector needs no lock.
  other.join();
  ASSERT_TRUE(runEventsUntil([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(onMain);
}

TEST(QtSchedulerTest, ScheduledTaskRunsAfterItsDelayUnlessCancelled) {
  qtApplication();
  QtScheduler scheduler;
  std::vector<std::string> ran;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  // Due before the 0.05 task, so a cancel without effect would put "cancelled" into the list ahead
  // of "due".
  const auto cancelled = scheduler.schedule(0.02, [&] { ran.push_back("cancelled"); });
  scheduler.schedule(0.05, [&] {
    waited = std::chrono::steady_clock::now() - start;
    ran.push_back("due");
  });
  scheduler.schedule(-1, [&] { ran.push_back("at once"); });
  scheduler.cancel(cancelled);
  ASSERT_TRUE(runEventsUntil([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"at once", "due"}));
  EXPECT_GE(waited, std::chrono::milliseconds(50)) << "never early";
}

}  // namespace
}  // namespace velmoran
