#include "intake/approval_timing.h"

#include <algorithm>

namespace velmoran::intake {

double ApprovalTiming::remainingServerBudget(double elapsed) {
  // `elapsed >= 0` is false for NaN as well as for negative values.
  if (!(elapsed >= 0)) return serverBudget;
  return std::max(serverBudget - elapsed, 0.0);
}

double ApprovalTiming::eventProcessingTimeout(double elapsed) {
  return std::min(remainingServerBudget(elapsed), eventProcessingLimit);
}

}  // namespace velmoran::intake
