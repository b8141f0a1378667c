#pragma once

#include <chrono>

#include "platform/instant.h"

namespace velmoran {

// The current time as core code sees it. Tests pass a FakeClock they advance.
// Implementations are safe to call from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time: what events and the ledger record.
  virtual Instant now() const = 0;
  // Monotonic time for measuring elapsed budgets (deadlines, time-outs).
  virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;
};

// The machine's clocks.
class SystemClock final : public Clock {
 public:
  Instant now() const override;
  std::chrono::steady_clock::time_point monotonicNow() const override {
    return std::chrono::steady_clock::now();
  }
  // One shared instance; it has no state.
  static const SystemClock& shared();
};

}  // namespace velmoran
