#pragma once

#include <chrono>
#include <optional>

namespace velmoran {
class Clock;
}

namespace velmoran::app {

// Paces a repair that another client may undo at once (mapping a panel
// again, raising it above a window): at once while such repairs are rare;
// once more than kFreeRepairs in a row are each undone within a second,
// after delays doubling from 50 ms to 5 s, so a fight with a client that
// undoes every one costs next to nothing. Main thread.
class RepairPace {
 public:
  // Repairs in a row that pass at once however quickly each is undone, as
  // a window manager's burst of restacks while windows open. The panels'
  // own maps and raises as they switch are no repairs and never meet it.
  static constexpr int kFreeRepairs = 8;

  explicit RepairPace(const Clock& clock) : clock_(clock) {}
  // The delay before the next repair, which is counted from now on.
  std::chrono::milliseconds next();

 private:
  const Clock& clock_;
  std::optional<std::chrono::milliseconds> lastRepair_;  // when the last one runs
  int streak_ = 0;
};

}  // namespace velmoran::app
