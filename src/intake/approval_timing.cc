#include "intake/approval_timing.h"

#include <algorithm>

namespace velmoran::intake {

double ApprovalTiming::remainingServerBudget(double elapsed, double budget) {
  // `elapsed >= 0` is false for NaN as well as for negative values.
  if (!(elapsed >= 0)) return budget;
  return std::max(budget - elapsed, 0.0);
}

double ApprovalTiming::eventProcessingTimeout(double elapsed, double budget, double processingLimit) {
  return std::min(remainingServerBudget(elapsed, budget), processingLimit);
}

}  // namespace velmoran::intake
