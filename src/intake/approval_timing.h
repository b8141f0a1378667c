#pragma once

namespace velmoran::intake {

// The nested time limits of a Codex permission request, in seconds. The
// application answers within serverBudget of the line's arrival, before the
// helper stops waiting (helperExchangeTimeout), which is before Codex gives
// the hook up (hookTimeout): 100 < 110 < 120. Pure; any thread.
struct ApprovalTiming {
  // Written into Codex's hook configuration for the PermissionRequest hook.
  static constexpr int hookTimeout = 120;
  // How long the helper waits for the reply line.
  static constexpr double helperExchangeTimeout = 110.0;
  // How long the application may take, from the line's arrival, to process
  // the event and obtain the user's decision.
  static constexpr double serverBudget = 100.0;
  // The part of the budget that processing the event may use at most.
  static constexpr double eventProcessingLimit = 8.0;

  // What is left of serverBudget after `elapsed` seconds, never below 0. A
  // negative or NaN elapsed (a clock that went wrong) leaves the whole budget.
  // The same with other limits (tests shorten them).
  static double remainingServerBudget(double elapsed, double budget = serverBudget);
  static double userDecisionTimeout(double elapsed, double budget = serverBudget) {
    return remainingServerBudget(elapsed, budget);
  }
  static double eventProcessingTimeout(double elapsed, double budget = serverBudget,
                                       double processingLimit = eventProcessingLimit);
};

static_assert(ApprovalTiming::serverBudget < ApprovalTiming::helperExchangeTimeout);
static_assert(ApprovalTiming::helperExchangeTimeout < ApprovalTiming::hookTimeout);

}  // namespace velmoran::intake
