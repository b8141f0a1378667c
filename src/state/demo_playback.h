#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/scheduler.h"
#include "state/lifetime.h"
#include "state/observable.h"
#include "state/simulator_adapter.h"
#include "state/store_records.h"
#include "state/task_card.h"

namespace velmoran::state {

class Interactions;
class IslandReminders;
class Preferences;

// The demo controls' simulated card: the scenario chosen and started, the
// steps played by hand or every kAutoPlaybackStepSeconds, the running clock
// of a working demo card, the simulated provider's outcomes of an answer and
// the reminder banner for the card's state.
//
// Main thread. Owned by AppState. Writes the state's shown card, demo mode,
// notice and card flags; shows and dismisses the reminder through
// IslandReminders and clears the typed answer of Interactions. Reads the
// live mode of LiveSessions (live sessions take precedence: nothing here
// replaces a live card) and the reminder switches in Preferences. Tells its
// owner when a new demo card ends the retention timer and when a changed
// card wants it re-armed. Borrows the scheduler, the sibling components and
// every linked property; all outlive it.
class DemoPlayback {
 public:
  struct Links {
    Observable<TaskCard>& card;
    Observable<bool>& demoMode;
    const Observable<bool>& liveMode;
    IslandReminders& reminders;
    // The typed answer is cleared with each fresh demo card.
    Interactions& interactions;
    Observable<std::optional<std::string>>& notice;
    Observable<bool>& taskVisible;
    Observable<bool>& taskIgnored;
    Observable<bool>& panelExpanded;
    const Preferences& preferences;
    // A fresh demo card: the retention timer of the old one is off.
    std::function<void()> cancelRetention;
    // The card changed state: the retention timer is re-armed for it.
    std::function<void()> replanRetention;
  };

  // Shows the adapter's first card at once.
  DemoPlayback(Scheduler& scheduler, Links links, SimulatorAdapter adapter = SimulatorAdapter());
  ~DemoPlayback();
  DemoPlayback(const DemoPlayback&) = delete;
  DemoPlayback& operator=(const DemoPlayback&) = delete;

  static constexpr double kAutoPlaybackStepSeconds = 3.0;

  const Observable<SimulationScenario>& selectedScenario() const { return selectedScenario_; }
  const Observable<bool>& isAutoPlaying() const { return isAutoPlaying_; }

  void setSelectedScenario(SimulationScenario scenario) { selectedScenario_.set(scenario); }
  // A fresh demo card in the normal scenario, with auto-play off, the
  // reminder and the typed answer cleared and the island expanded. Ignored
  // while live sessions are shown.
  void reset();
  // A fresh demo card in the selected scenario (refused in live mode), and
  // one step of a working demo card. Both report in the notice.
  void startScenario();
  void advanceSimulation();
  // Starts or stops stepping a working demo card every
  // kAutoPlaybackStepSeconds; the step that finishes the card stops it.
  void toggleAutoPlayback();
  // The simulated provider's side of a submitted demo answer; each leaves
  // a card without an answer of the right delivery as it is.
  void confirmInteraction();
  void markUnconfirmed();
  void expireInteraction();
  void rejectInteraction();
  // The reminder banner for the demo card's state, or none.
  void presentReminder();

 private:
  void stopAutoPlayback();
  void scheduleAutoPlaybackStep();
  void tickElapsed();
  void failInteraction(DeliveryState delivery, const char* reason, const char* notice);
  void cancelTask(std::optional<Scheduler::TaskId>& handle);

  Scheduler& scheduler_;
  Links links_;
  SimulatorAdapter adapter_;
  Observable<SimulationScenario> selectedScenario_{SimulationScenario::Normal};
  Observable<bool> isAutoPlaying_{false};
  std::optional<Scheduler::TaskId> elapsedTimer_;
  std::optional<Scheduler::TaskId> autoPlaybackTask_;
  Lifetime lifetime_;
};

}  // namespace velmoran::state
