#pragma once

#include <functional>

class QMenu;

namespace velmoran::state {
class AppState;
}

namespace velmoran::island {

// The application's own entries in the island's context menus, the same
// the tray item's panel offers, so a desktop whose tray shows no item
// reaches them too: the work timeline, the demo controls (outside live
// mode), the demo's reset (in the demo), the settings and the first-run
// guide; then, under a separator, quitting. A task card's menu takes the
// first three in every mode, as its own list of actions has them. Main
// thread (GUI); the state outlives the menu.
struct IslandAppMenu {
  struct Actions {
    // Shows the expanded island; empty where it already shows.
    std::function<void()> expand;
    std::function<void()> openSettings;
    std::function<void()> openWelcome;
  };

  // Adds the entries to `menu`, to act on `store` and call `actions`.
  static void addEntries(QMenu& menu, state::AppState& store, const Actions& actions);
  // A task card's share of them, the same in every mode: the work
  // timeline, the demo controls and the settings.
  static void addCardEntries(QMenu& menu, state::AppState& store, const Actions& actions);
  // The separator and "退出Velmoran", in the failure colour.
  static void addQuit(QMenu& menu);
};

}  // namespace velmoran::island
