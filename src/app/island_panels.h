#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QtCore/QPoint>
#include <QtCore/QPointer>
#include <QtCore/QRect>

#include "app/island_placement.h"
#include "app/repair_pace.h"
#include "platform/scheduler.h"
#include "state/island_view.h"

class QAbstractAnimation;
class QWidget;

namespace velmoran {
class X11CompositorWatch;
class X11ScreenSaverWatch;
class X11StackingWatch;
}

namespace velmoran::state {
class AppState;
}

namespace velmoran::island {
class RootView;
}

namespace velmoran::app {

// The island's two frameless, always-on-top panels at the top centre of the
// chosen screen: the trigger panel with the pill and the task panel with the
// expanded island, no wider and no lower than the screen's work area, the switch between them with its fade and the collapse
// once the pointer has left. Created once; panels are hidden, never closed.
// One of them always shows: one the window manager minimises or unmaps is
// mapped again, and its close button only collapses the island. None shows
// over a screen locker or screen saver: while one covers the screen the
// panels are unmapped and every switch waits, the last one asked for
// running once it goes. Main thread only.
class IslandPanels {
 public:
  static constexpr const char* kCompactTitle = "Velmoran-island-compact";
  static constexpr const char* kExpandedTitle = "Velmoran-island-expanded";
  static constexpr double kAutoCollapseGraceSeconds = 2;
  static constexpr double kOutsideSeconds = 0.18;
  static constexpr double kSampleSeconds = 0.09;

  struct Options {
    std::function<void()> openSettings;
    // The pointer in screen coordinates; the real cursor when empty.
    std::function<QPoint()> pointer;
    // The screens and the primary one's index; the desktop's when empty.
    std::function<std::vector<ScreenInfo>()> screens;
    std::function<std::optional<std::size_t>()> primaryScreen;
    std::function<void()> openWelcome;
    // Whether one of the application's own windows shows in this area of
    // the screen; none when empty.
    std::function<bool(const QRect&)> windowsIn;
  };

  IslandPanels(state::AppState& store, Scheduler& scheduler, Options options);
  ~IslandPanels();
  IslandPanels(const IslandPanels&) = delete;
  IslandPanels& operator=(const IslandPanels&) = delete;

  // Creates both panels; the pill shows at the next turn of the main loop.
  void install();
  void showExpanded();
  void showCompact();
  // Re-frames whichever panels are shown (screens or routing changed).
  void repositionVisible();
  // Brings the shown panel above other windows, short of other programs'
  // pop-ups, and an open context menu above it.
  void raise();
  // The area the expanded island may take at its full height on its screen;
  // none without a screen.
  std::optional<QRect> reservedArea() const;
  // Collapses the island where, expanded, it lies over `frame` (one of the
  // application's windows that just came forward).
  void keepOff(const QRect& frame);
  // What the form of the island the panels last switched to shows of the
  // approvals, for a shortcut press: its root's report, with what other
  // programs' windows cover of it as the X server stacks them now.
  // A request shown on in the form switched to keeps the time the form
  // left had seen it.
  state::IslandView islandView();
  // Runs `then` once the panels have taken in every change of other
  // programs' windows the X server made before this call: a window that
  // came over a panel and went again meanwhile covered what it lay over.
  // At once off X11.
  void afterChanges(std::function<void()> then);

  QWidget* compactPanel() const { return compact_.get(); }
  QWidget* expandedPanel() const { return expanded_.get(); }
  island::RootView* compactRoot() const { return compactRoot_; }
  island::RootView* expandedRoot() const { return expandedRoot_; }
  bool autoCollapseRunning() const { return monitorTask_ != 0; }
  // Whether the island is expanded: from the switch to the expanded panel
  // until the switch back starts. A switch held back while the screen is
  // covered has not happened yet.
  bool isExpanded() const { return expanded_ != nullptr && isExpanded_; }
  double measuredExpandedHeight() const { return measuredExpandedHeight_; }

 private:
  // The screen the settings choose; none without one.
  std::optional<ScreenInfo> chosenScreen() const;
  std::optional<QRect> compactFrame() const;
  // The task panel's frame on the chosen screen; tells the expanded root
  // the room it has there first.
  std::optional<QRect> expandedFrame();
  void expandedHeightChanged(double height);
  // Whether the expanded island at `frame` stays open with the pointer
  // outside it.
  bool heldOpen(const QRect& frame) const;
  // Keeps an open context menu above the panel just raised: without a
  // window manager a panel mapped later would cover it.
  void raisePopup() const;
  // Shows `panel` (hidden or fading) mapped as a normal window.
  void present(QWidget& panel);
  // Another client's window changed place: a screen locker is followed,
  // and a shown panel under another client's window is raised again, at the
  // pace of raisePace_.
  void restacked();
  // Follows a screen locker or saver from the stack as it is now, and what
  // other clients' windows covered of the shown panels since the last
  // look; whether a shown panel lies under another client's window with
  // the screen not covered.
  bool lookAtStack();
  // A screen locker or saver came or went.
  void setScreenCovered(bool covered);
  // `panel` was just mapped: unmapped again, at the pace of hidePace_, if Qt
  // takes it as hidden.
  void mappedWhileHidden(QWidget& panel);
  // Keeps what the form the island leaves shows, as it switches.
  void noteSwitch();
  void startAutoCollapseMonitor();
  void stopAutoCollapseMonitor();
  void samplePointer();
  // Runs `animation` (owned from now on) unless motion is reduced, then
  // `done` if no newer transition started meanwhile.
  void animate(QAbstractAnimation* animation, std::function<void()> done);

  state::AppState& store_;
  Scheduler& scheduler_;
  Options options_;
  std::unique_ptr<QWidget> compact_;
  std::unique_ptr<QWidget> expanded_;
  // Cuts the panels to the island's outline while no compositor runs.
  std::unique_ptr<X11CompositorWatch> compositor_;
  std::unique_ptr<X11StackingWatch> stacking_;
  std::unique_ptr<X11ScreenSaverWatch> saver_;
  bool screenCovered_ = false;
  // The switch asked for while the screen is covered.
  enum class Deferred { None, Expanded, Compact };
  Deferred deferred_ = Deferred::None;
  // The collapse monitor ran as the screen was covered.
  bool collapseOnUncover_ = false;
  RepairPace raisePace_{scheduler_.clock()};
  RepairPace hidePace_{scheduler_.clock()};
  Scheduler::TaskId stackCheck_ = 0;
  island::RootView* compactRoot_ = nullptr;
  island::RootView* expandedRoot_ = nullptr;
  std::int64_t panelTransition_ = 0;
  bool isExpanded_ = false;
  // What the form the island last left showed as it switched, and when.
  state::IslandView leftView_;
  std::chrono::milliseconds switchedAt_{0};
  QPointer<QAbstractAnimation> animation_;
  double measuredExpandedHeight_ = 340;

  Scheduler::TaskId monitorTask_ = 0;
  std::chrono::milliseconds graceEnd_{0};
  std::optional<std::chrono::milliseconds> outsideSince_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmoran::app
