/*
 * Checks a one-shot timer that counts time spent suspended, using a scheduler whose fake clock the
 * tests move by hand. Advancing the scheduler runs whatever falls due, while suspending the clock
 * moves time on without running anything, so the timer has to notice the jump at its next slice.
 * The fixture's callback counts firings in a shared counter. The last test compares the real
 * system clocks instead.
 */
#include "platform/continuous_timer.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/clock.h"
#include "support/manual_scheduler.h"

namespace velmoran {
namespace {

using testing::ManualScheduler;

// The scheduler is declared before the timer so that it is destroyed after it: a timer still
// pending cancels its wait there when it goes.
class ContinuousTimerTest : public ::testing::Test {
 protected:
  ManualScheduler scheduler;
  ContinuousTimer timer{scheduler};
  int fired = 0;

  void start(double seconds) {
    timer.start(seconds, [this] { ++fired; });
  }
};

TEST_F(ContinuousTimerTest, AwakeItFiresOnTimeThroughItsSlices) {
  start(100);
  scheduler.advance(99.999);
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(timer.isPending());
  scheduler.advance(0.001);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer.isPending());
  scheduler.advance(1000);
  EXPECT_EQ(fired, 1);  // one-shot
}

TEST_F(ContinuousTimerTest, TimeSpentSuspendedCounts) {
  start(3600);
  scheduler.advance(600);
  // 600 + 7200 seconds is well past the deadline of 3600, but nothing runs until the loop turns
  // again. The timer may thus fire up to one slice late after a resume.
  scheduler.fakeClock().suspend(2 * 3600);  // the event loop's timers stood still
  EXPECT_EQ(fired, 0);
  scheduler.advance(ContinuousTimer::kSliceSeconds);
  EXPECT_EQ(fired, 1);
}

TEST_F(ContinuousTimerTest, ASuspendShorterThanTheRestKeepsTheDeadline) {
  start(3600);
  scheduler.fakeClock().suspend(1000);
  // 1000 suspended and 2599 awake make 3599, one second short of the deadline.
  scheduler.advance(2599);
  EXPECT_EQ(fired, 0);
  scheduler.advance(1);
  EXPECT_EQ(fired, 1);
}

TEST_F(ContinuousTimerTest, AWallClockJumpChangesNothing) {
  start(60);
  scheduler.fakeClock().jumpWall(-3600);
  scheduler.advance(59);
  EXPECT_EQ(fired, 0);
  scheduler.fakeClock().jumpWall(7200);
  scheduler.advance(1);
  EXPECT_EQ(fired, 1);
}

TEST_F(ContinuousTimerTest, CancelAndRestartDropTheOldWait) {
  start(10);
  timer.cancel();
  scheduler.advance(20);
  EXPECT_EQ(fired, 0);
  // Cancelling must also take the pending slice out of the scheduler, not just silence the
  // callback.
  EXPECT_EQ(scheduler.pendingCount(), 0u);

  start(10);
  start(30);  // replaces the ten-second wait
  scheduler.advance(29);
  EXPECT_EQ(fired, 0);
  scheduler.advance(1);
  EXPECT_EQ(fired, 1);
}

TEST_F(ContinuousTimerTest, ADelayThatIsNotPositiveFiresOnTheNextTurn) {
  // NaN is false in every ordered comparison, so a plain test for delay <= 0 would let it through.
  for (double delay : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(delay);
    fired = 0;
    start(delay);
    EXPECT_EQ(fired, 0);  // never from inside start()
    scheduler.runPending();
    EXPECT_EQ(fired, 1);
  }
}

TEST_F(ContinuousTimerTest, TheCallbackMayStartTheTimerAgain) {
  timer.start(5, [this] {
    ++fired;
    // Restarts from inside the running callback at 5 seconds. The second callback only counts, so
    // the total stops at 2 when it fires at 10.
    if (fired < 3) timer.start(5, [this] { ++fired; });
  });
  scheduler.advance(10);
  EXPECT_EQ(fired, 2);
}

TEST_F(ContinuousTimerTest, DestroyingItCancels) {
  {
    ContinuousTimer local{scheduler};
    local.start(5, [this] { ++fired; });
  }
  scheduler.advance(10);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(SystemClockTest, ContinuousTimeIsTimeSinceBootIncludingSuspend) {
  const auto& clock = SystemClock::shared();
  // Read before the continuous clock, so that even on a machine never suspended the later reading
  // can't be the smaller one.
  const auto awake = std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow().time_since_epoch());
  const auto first = clock.continuousNow();
  const auto second = clock.continuousNow();
  EXPECT_LE(first, second);
  // Boot time is awake time plus time suspended, and far from the 1970 epoch.
  EXPECT_GE(first, awake);
  EXPECT_LT(first, std::chrono::hours(24 * 365 * 10));
}

}  // namespace
}  // namespace velmoran
