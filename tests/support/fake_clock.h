#pragma once

#include <atomic>
#include <chrono>

#include "platform/clock.h"

namespace velmoran::testing {

// A clock that moves only when the test says so. Wall and monotonic time move
// together. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Instant start = Instant::fromMillis(1'740'816'930'250)) : millis_(start.millis) {}

  Instant now() const override { return Instant::fromMillis(millis_.load()); }
  std::chrono::steady_clock::time_point monotonicNow() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(millis_.load()));
  }
  void advance(double seconds) { millis_ += static_cast<std::int64_t>(seconds * 1000.0 + (seconds >= 0 ? 0.5 : -0.5)); }
  void set(Instant instant) { millis_ = instant.millis; }

 private:
  std::atomic<std::int64_t> millis_;
};

}  // namespace velmoran::testing
