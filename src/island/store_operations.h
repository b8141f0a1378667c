#pragma once

#include <optional>

#include "ledger/agent_session.h"

namespace velmoran::island {

// The connect operations of the waiting card and the jump request, which the
// state object gains with its connector and reminder work. Each forwards to the store's operation of that
// name when the store has it and is otherwise a no-op, so the views build
// against either store. Main thread.
struct StoreOperations {
  template <typename Store>
  static void connectWorkBuddy(Store& store) {
    if constexpr (requires { store.connectWorkBuddy(); }) store.connectWorkBuddy();
  }
  template <typename Store>
  static void connectAntigravity(Store& store) {
    if constexpr (requires { store.connectAntigravity(); }) store.connectAntigravity();
  }
  // Asks the store to jump to `session`'s tool (none: its selected session).
  // Until the store has the operation, a live session goes straight to the
  // application's jump callback, which is what the operation ends in.
  template <typename Store>
  static void requestJump(Store& store, const std::optional<ledger::AgentSession>& session) {
    if constexpr (requires { store.requestJump(session); }) {
      store.requestJump(session);
    } else {
      if (!store.isLiveMode().get()) return;
      const std::optional<ledger::AgentSession> target = session ? session : store.selectedLiveSession();
      if (target && store.onJumpToLiveSession) store.onJumpToLiveSession(*target);
    }
  }
};

}  // namespace velmoran::island
