#pragma once

namespace velmoran::island {

// The connect operations of the waiting card, which the state object gains
// with its connector work. Each forwards to the store's operation of that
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
};

}  // namespace velmoran::island
