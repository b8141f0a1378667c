#pragma once

#include "island/color.h"
#include "ledger/normalized_event.h"
#include "state/task_card.h"

namespace velmoran::island {

// The island's status colours, the same in every view: working sky blue,
// waiting amber, completed green, failed rose. Pure; any thread.
struct StatusColors {
  // Detected, cancelled and closed sessions are slate.
  static Color of(ledger::AgentSessionState state);
  // Idle and cancelled tasks take `resting`, which differs between views.
  static Color of(state::TaskStatus status, const Color& resting);
};

}  // namespace velmoran::island
