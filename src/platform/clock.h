#pragma once

#include <chrono>

#include "platform/instant.h"

namespace velmoran {

// The current time as core code sees it. Tests pass a FakeClock they advance.
// Implementations are safe to call from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time: what events and the ledger record. It may jump either
  // way when the user or NTP sets the time.
  virtual Instant now() const = 0;
  // Monotonic time for measuring elapsed budgets (deadlines, time-outs). It
  // stands still while the machine is suspended, like the event loop's timers.
  virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;
  // Continuous time since boot: monotonic, and it keeps counting while the
  // machine is suspended (CLOCK_BOOTTIME). Waits measured in real elapsed
  // time, such as how long a finished card stays, use it.
  virtual std::chrono::milliseconds continuousNow() const = 0;
};

// The CPU time the calling thread has used, user and system
// (CLOCK_THREAD_CPUTIME_ID): what its work cost the machine, however busy
// the machine is and however long the thread slept or waited on a disk.
std::chrono::nanoseconds threadCpuTime();

// The machine's clocks.
class SystemClock final : public Clock {
 public:
  Instant now() const override;
  std::chrono::steady_clock::time_point monotonicNow() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::milliseconds continuousNow() const override;
  // One shared instance; it has no state.
  static const SystemClock& shared();
};

}  // namespace velmoran
