#pragma once

#include <optional>
#include <string>

#include "ledger/normalized_event.h"

namespace velmoran::state {

// How the status ring around a session's icon moves.
enum class SessionStatusRingAnimation { None, Rotate, Breathe, Pop, Shake };

// The small mark on a finished ring.
enum class SessionStatusRingBadge { Checkmark, Failure };

// What the status ring draws for one session state.
struct SessionStatusRingStyle {
  std::string trackColorHex;                // "#RRGGBB", the full ring
  std::optional<std::string> arcColorHex;   // a partial arc over the track; none: no arc
  double trackOpacity = 1.0;                // 0 to 1
  SessionStatusRingAnimation animation = SessionStatusRingAnimation::None;
  std::optional<SessionStatusRingBadge> badge;

  bool isAnimated() const { return animation != SessionStatusRingAnimation::None; }

  friend bool operator==(const SessionStatusRingStyle&, const SessionStatusRingStyle&) = default;
};

// The ring's look per session state. Pure; any thread.
struct SessionStatusRingMapper {
  // With reduced motion the ring stands still; colours and badge stay.
  static SessionStatusRingStyle style(ledger::AgentSessionState state, bool reduceMotion);
};

}  // namespace velmoran::state
