#pragma once

#include <cstdint>
#include <functional>

namespace velmoran::island {

// Whether the island moves: with reduced motion on there is no spinning
// arc, no breathing ring, no badge pop and no card shake; every resting
// look stays. One process-wide setting of ours, off at first; followDesktop
// makes it follow the desktop's animation switch where the desktop has one,
// and set() overrides it. Views read it when they draw and subscribe to
// hear changes. Main thread (GUI).
class ReduceMotion {
 public:
  using ObserverId = std::uint64_t;

  static bool enabled();
  static void set(bool reduce);
  // Follows the desktop's switch from now on (reduced while animations are
  // off); a later set() wins until the desktop changes it again.
  static void followDesktop();
  static ObserverId observe(std::function<void()> observer);
  static void unobserve(ObserverId id);
};

}  // namespace velmoran::island
