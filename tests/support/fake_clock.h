#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/clock.h"

namespace velmoran::testing {

// A clock that moves only when the test says so. advance() and set() move
// wall, monotonic and continuous time together; suspend() and jumpWall()
// move them apart, as a sleeping laptop and a corrected wall clock do.
// Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Instant start = Instant::fromMillis(1'740'816'930'250)) : millis_(start.millis) {}

  Instant now() const override { return Instant::fromMillis(millis_.load()); }
  std::chrono::steady_clock::time_point monotonicNow() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(monotonicMillis_.load()));
  }
  std::chrono::milliseconds continuousNow() const override { return std::chrono::milliseconds(continuousMillis_.load()); }

  void advance(double seconds) { moveAll(toMillis(seconds)); }
  // Moves every clock by the distance from the current wall time to `instant`.
  void set(Instant instant) { moveAll(instant.millis - millis_.load()); }
  // The machine sleeps: wall and continuous time pass, monotonic time and the
  // event loop's timers stand still.
  void suspend(double seconds) {
    const std::int64_t ms = toMillis(seconds);
    millis_ += ms;
    continuousMillis_ += ms;
  }
  // The wall clock is set forward or back; nothing else moves.
  void jumpWall(double seconds) { millis_ += toMillis(seconds); }

 private:
  static std::int64_t toMillis(double seconds) {
    return static_cast<std::int64_t>(seconds * 1000.0 + (seconds >= 0 ? 0.5 : -0.5));
  }
  void moveAll(std::int64_t ms) {
    millis_ += ms;
    monotonicMillis_ += ms;
    continuousMillis_ += ms;
  }

  std::atomic<std::int64_t> millis_;
  // Both start at an arbitrary uptime, unrelated to the wall clock.
  std::atomic<std::int64_t> monotonicMillis_{3'600'000};
  std::atomic<std::int64_t> continuousMillis_{3'600'000};
};

}  // namespace velmoran::testing
