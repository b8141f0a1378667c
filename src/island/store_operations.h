#pragma once

namespace velmoran::island {

// The store operations the island's views call that the state object
// gains alongside these views (showing and hiding the demo card, playing the
// tool's side of a demo answer, connecting a tool, dismissing the reminder).
// Each forwards to the operation of that name when the store has it and is
// otherwise a no-op, so the views build against either store. Main thread.
struct StoreOperations {
  template <typename Store>
  static void toggleVisibility(Store& store) {
    if constexpr (requires { store.toggleVisibility(); }) store.toggleVisibility();
  }
  template <typename Store>
  static void connectWorkBuddy(Store& store) {
    if constexpr (requires { store.connectWorkBuddy(); }) store.connectWorkBuddy();
  }
  template <typename Store>
  static void connectAntigravity(Store& store) {
    if constexpr (requires { store.connectAntigravity(); }) store.connectAntigravity();
  }
  template <typename Store>
  static void dismissReminder(Store& store) {
    if constexpr (requires { store.dismissReminder(); }) store.dismissReminder();
  }
  template <typename Store>
  static void confirmInteraction(Store& store) {
    if constexpr (requires { store.confirmInteraction(); }) store.confirmInteraction();
  }
  template <typename Store>
  static void markUnconfirmed(Store& store) {
    if constexpr (requires { store.markUnconfirmed(); }) store.markUnconfirmed();
  }
  template <typename Store>
  static void rejectInteraction(Store& store) {
    if constexpr (requires { store.rejectInteraction(); }) store.rejectInteraction();
  }
  template <typename Store>
  static void expireInteraction(Store& store) {
    if constexpr (requires { store.expireInteraction(); }) store.expireInteraction();
  }
};

}  // namespace velmoran::island
