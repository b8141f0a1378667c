/*
 * Checks how the time left for an approval shrinks with the seconds already elapsed, and that the
 * fixed limits keep their order.
 */
#include "intake/approval_timing.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmoran::intake {
namespace {

TEST(ApprovalTimingTest, BudgetsShrinkFromArrivalAndNeverGoNegative) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double elapsed;
    double processing;
    double decision;
  };
  // The decision gets 100 minus elapsed, and processing gets the same but at most 8: at 92 both
  // are 8, at 95 both are 5. Negative and NaN count as no time elapsed.
  const Case kCases[] = {
      {"at arrival", 0, 8, 100},
      {"processing cap still binds", 92, 8, 8},
      {"budget below the cap", 95, 5, 5},
      {"budget exactly used", 100, 0, 0},
      {"past the budget", 120, 0, 0},
      {"infinitely late", inf, 0, 0},
      {"clock went backwards", -3, 8, 100},
      {"not a number", nan, 8, 100},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(ApprovalTiming::eventProcessingTimeout(c.elapsed), c.processing);
    EXPECT_DOUBLE_EQ(ApprovalTiming::userDecisionTimeout(c.elapsed), c.decision);
    EXPECT_DOUBLE_EQ(ApprovalTiming::remainingServerBudget(c.elapsed), c.decision);
  }
}

// The server's 100 runs out before the helper's 110, and that before the hook's 120; keep this
// order when changing one.
TEST(ApprovalTimingTest, LimitsNestInsideTheHookTimeout) {
  EXPECT_EQ(ApprovalTiming::hookTimeout, 120);
  EXPECT_DOUBLE_EQ(ApprovalTiming::helperExchangeTimeout, 110.0);
  EXPECT_DOUBLE_EQ(ApprovalTiming::serverBudget, 100.0);
}

}  // namespace
}  // namespace velmoran::intake
