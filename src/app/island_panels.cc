#include "app/island_panels.h"

#include <array>
#include <utility>

#include <QtCore/QEasingCurve>
#include <QtCore/QEvent>
#include <QtCore/QMetaObject>
#include <QtCore/QParallelAnimationGroup>
#include <QtCore/QPropertyAnimation>
#include <QtGui/QRegion>
#include <QtGui/QCursor>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include "app/panel_keyboard.h"
#include "island/compact_island.h"
#include "island/island_painter.h"
#include "island/reduce_motion.h"
#include "island/root_view.h"
#include "island/root_view_presenter.h"
#include "platform/clock.h"
#include "platform/gui/panel_shape_mask.h"
#include "platform/gui/x11_compositor_watch.h"
#include "platform/gui/x11_screen_saver_watch.h"
#include "platform/gui/x11_stacking_watch.h"
#include "platform/gui/x11_window_hints.h"
#include "state/app_state.h"

namespace velmoran::app {

namespace {

using island::RootView;

// Lets Qt take `panel` as not minimised, so that it is mapped as a normal window.
void unminimise(QWidget& panel) {
  if (panel.isMinimized()) panel.setWindowState(panel.windowState() & ~Qt::WindowMinimized);
}

// Maps again a panel that Qt takes as shown, where something unmapped it.
void mapAgain(QWidget& panel) {
  unminimise(panel);
  // A window manager drops a withdrawn window's workspace and state hints.
  X11WindowHints::floatOnAllWorkspaces(panel);
  X11WindowHints::mapAgain(panel);
}

// Keeps a shown panel on the screen. Something may minimise or unmap it (a
// window manager, a pager, any client) while Qt still takes it as shown,
// which would leave the user no island at all: it is mapped again, with
// the hints it had, at the pace of a RepairPace, unless `held` says its
// owner keeps it unmapped for now. A close request from a window manager
// only runs `closed`. Owned by the panel; main thread.
class PanelKeeper final : public QObject {
 public:
  PanelKeeper(QWidget& panel, Scheduler& scheduler, std::function<void()> closed, std::function<bool()> held)
      : QObject(&panel), panel_(panel), scheduler_(scheduler), closed_(std::move(closed)), held_(std::move(held)),
        pace_(scheduler.clock()) {
    panel.installEventFilter(this);
    panel.windowHandle()->installEventFilter(this);
  }
  ~PanelKeeper() override {
    if (pending_ != 0) scheduler_.cancel(pending_);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The window manager's close is spontaneous; the application's own
    // closing of every window as it quits is not, and goes through.
    if (watched == &panel_ && event->type() == QEvent::Close && event->spontaneous()) {
      event->ignore();
      closed_();
      return true;
    }
    const bool minimised = watched == &panel_ && event->type() == QEvent::WindowStateChange && panel_.isMinimized();
    // Qt's window is unexposed only while the X window is unmapped.
    const bool unmapped = watched == panel_.windowHandle() && event->type() == QEvent::Expose &&
                          !panel_.windowHandle()->isExposed();
    if ((minimised || unmapped) && panel_.isVisible() && pending_ == 0 && !held_()) {
      // After Qt has handled the event that told it.
      const auto delay = pace_.next();
      pending_ = scheduler_.schedule(std::chrono::duration<double>(delay).count(), [this] {
        pending_ = 0;
        restore();
      });
    }
    return false;
  }

 private:
  void restore() {
    if (panel_.isVisible() && !held_()) mapAgain(panel_);
  }

  QWidget& panel_;
  Scheduler& scheduler_;
  std::function<void()> closed_;
  std::function<bool()> held_;
  RepairPace pace_;
  Scheduler::TaskId pending_ = 0;
};

// A frameless panel around one root view, kept above other windows by the
// application itself: no window manager handles it (override-redirect), so
// none gives it a frame, a task bar entry, a workspace of its own, a tiled
// place or room kept free, and none minimises it. It never takes the
// keyboard from the user's window, not even on a click: PanelKeyboard
// gives it the keyboard while a text field of it is typed in.
std::unique_ptr<QWidget> makePanel(const char* title, QSize size) {
  const Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                Qt::X11BypassWindowManagerHint | Qt::NoDropShadowWindowHint |
                                Qt::WindowDoesNotAcceptFocus;
  auto panel = std::make_unique<QWidget>(nullptr, flags);
  panel->setWindowTitle(QString::fromUtf8(title));
  panel->setObjectName(QString::fromUtf8(title));
  panel->setAttribute(Qt::WA_TranslucentBackground);
  panel->setAttribute(Qt::WA_ShowWithoutActivating);
  panel->setAttribute(Qt::WA_DeleteOnClose, false);
  panel->resize(size);
  auto* layout = new QVBoxLayout(panel.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The native window exists from here on, so the hints land before the
  // first map. A compositor and a pager read them; a window manager that
  // took the panel after all would keep it on every workspace.
  X11WindowHints::keepAsDesktopPanel(*panel);
  X11WindowHints::floatOnAllWorkspaces(*panel);
  return panel;
}

// Adds to `group` an ease-out animation of `property` on `panel` to `end`
// (from `start` when given) over `millis`.
void addAnimation(QParallelAnimationGroup& group, QWidget* panel, const char* property, int millis,
                  const QVariant& end, const QVariant& start = {}) {
  auto* animation = new QPropertyAnimation(panel, property, &group);
  animation->setDuration(millis);
  animation->setEasingCurve(QEasingCurve::OutCubic);
  if (start.isValid()) animation->setStartValue(start);
  animation->setEndValue(end);
}

std::vector<ScreenInfo> desktopScreens() {
  std::vector<ScreenInfo> screens;
  for (QScreen* screen : QGuiApplication::screens()) {
    screens.push_back({screen->geometry(), screen->name(), screen->availableGeometry()});
  }
  return screens;
}

std::optional<std::size_t> desktopPrimary() {
  const QList<QScreen*> screens = QGuiApplication::screens();
  const auto index = screens.indexOf(QGuiApplication::primaryScreen());
  if (index < 0) return std::nullopt;
  return static_cast<std::size_t>(index);
}

}  // namespace

IslandPanels::IslandPanels(state::AppState& store, Scheduler& scheduler, Options options)
    : store_(store), scheduler_(scheduler), options_(std::move(options)) {
  if (!options_.pointer) options_.pointer = [] { return QCursor::pos(); };
  if (!options_.screens) options_.screens = desktopScreens;
  if (!options_.primaryScreen) options_.primaryScreen = desktopPrimary;
}

IslandPanels::~IslandPanels() {
  *alive_ = false;
  stopAutoCollapseMonitor();
  if (stackCheck_ != 0) scheduler_.cancel(stackCheck_);
  if (animation_) delete animation_.data();
}

void IslandPanels::install() {
  if (compact_) return;
  compact_ = makePanel(kCompactTitle, {IslandPlacement::kCompactWidth, IslandPlacement::kCompactHeight});
  // The shell's actions, read when chosen: the options may leave them out.
  const auto openSettings = [this] {
    if (options_.openSettings) options_.openSettings();
  };
  const auto openWelcome = [this] {
    if (options_.openWelcome) options_.openWelcome();
  };
  compactRoot_ = new RootView(store_, scheduler_, RootView::Presentation::Compact,
                              RootView::Actions{[this] { showExpanded(); }, [] {}, openSettings, [](double) {},
                                                [this] { repositionVisible(); }, openWelcome},
                              compact_.get());
  compact_->layout()->addWidget(compactRoot_);

  expanded_ = makePanel(kExpandedTitle, {680, 380});
  // The task panel's text fields: the keyboard only while one is typed in.
  new PanelKeyboard(*expanded_);
  expandedRoot_ = new RootView(
      store_, scheduler_, RootView::Presentation::Expanded,
      RootView::Actions{[] {}, [this] { showCompact(); }, openSettings,
                        [this](double height) { expandedHeightChanged(height); }, [this] { repositionVisible(); },
                        openWelcome},
      expanded_.get());
  expanded_->layout()->addWidget(expandedRoot_);

  // Closed by the window manager, the pill stays and the island collapses.
  // Under a screen locker or saver the panels stay unmapped.
  const auto covered = [this] { return screenCovered_; };
  new PanelKeeper(*compact_, scheduler_, [] {}, covered);
  new PanelKeeper(*expanded_, scheduler_, [this] { showCompact(); }, covered);
  // Another client's window mapped or raised over a shown panel goes below
  // it again. A panel mapped while hidden (a window manager taking over the
  // display has been seen to) would stay over the pill: it is unmapped again.
  // Qt raises a panel over everything as it maps it: it goes back under
  // the other programs' pop-ups that were over it, and its cards count as
  // seen only once those go.
  stacking_ = std::make_unique<X11StackingWatch>(*compact_, [this] { restacked(); }, [this](std::uint32_t window) {
    for (QWidget* panel : {compact_.get(), expanded_.get()}) {
      if (!panel || static_cast<std::uint32_t>(panel->winId()) != window) continue;
      if (panel->isVisible()) {
        // Out of Qt's event handling, as the watch asks: the lowering asks
        // the server about the stack. The panels live as long as this object.
        scheduler_.post([this, panel, alive = std::weak_ptr<bool>(alive_)] {
          const auto held = alive.lock();
          if (!held || !*held || !panel->isVisible()) return;
          X11WindowHints::lowerUnderPopups(*panel);
          restacked();
        });
      } else {
        mappedWhileHidden(*panel);
      }
    }
  });
  // A screen locker's own window is seen in the stack; the server's saver
  // shows none there.
  saver_ = std::make_unique<X11ScreenSaverWatch>([this](bool) {
    scheduler_.post([this, alive = std::weak_ptr<bool>(alive_)] {
      if (const auto held = alive.lock(); held && *held) lookAtStack();
    });
  });

  auto* compactMask =
      new PanelShapeMask(*compact_, [](QSize size) { return island::CompactIsland::outline(size.width()); });
  auto* expandedMask = new PanelShapeMask(*expanded_, [](QSize size) {
    return island::IslandPanelShape::path(QRectF(QPointF(), size), island::RootViewPresenter::kBottomRadius);
  });
  compositor_ = std::make_unique<X11CompositorWatch>([compactMask, expandedMask](bool composited) {
    compactMask->setComposited(composited);
    expandedMask->setComposited(composited);
  });
  compactMask->setComposited(compositor_->composited());
  expandedMask->setComposited(compositor_->composited());

  scheduler_.post([alive = std::weak_ptr<bool>(alive_), this] {
    const auto held = alive.lock();
    if (!held || !*held) return;
    // Started under a locker (a session restored while locked), the pill
    // waits for it too.
    lookAtStack();
    showCompact();
  });
}

std::optional<ScreenInfo> IslandPanels::chosenScreen() const {
  const auto screens = options_.screens();
  const auto& settings = store_.preferences().settings();
  const auto chosen = IslandPlacement::selectedDisplay(screens, options_.primaryScreen(),
                                                       settings.calibratedDisplay.get(), settings.displayRouting.get());
  if (!chosen || *chosen >= screens.size()) return std::nullopt;
  return screens[*chosen];
}

std::optional<QRect> IslandPanels::compactFrame() const {
  const auto screen = chosenScreen();
  if (!screen) return std::nullopt;
  return IslandPlacement::compactFrame(screen->frame);
}

std::optional<QRect> IslandPanels::expandedFrame() {
  const auto screen = chosenScreen();
  if (!screen) return std::nullopt;
  // The island lays its content out in the room the panel gets.
  if (expandedRoot_) expandedRoot_->setRoom(IslandPlacement::islandRoom(screen->frame, screen->workArea()));
  const auto& settings = store_.preferences().settings();
  const double width = expandedRoot_ ? expandedRoot_->islandWidth() : settings.islandWidth.get();
  return IslandPlacement::expandedFrame(screen->frame, width, settings.islandHeight.get(), measuredExpandedHeight_,
                                        screen->workArea());
}

std::optional<QRect> IslandPanels::reservedArea() const {
  const auto screen = chosenScreen();
  if (!screen) return std::nullopt;
  const auto& settings = store_.preferences().settings();
  const double height = settings.islandHeight.get();
  return IslandPlacement::expandedFrame(screen->frame, settings.islandWidth.get(), height, height, screen->workArea());
}

bool IslandPanels::heldOpen(const QRect& frame) const {
  // Over one of the application's own windows only the island's own menus
  // and sheet keep it open: held by that open window, or by the setting to
  // stay open, it would leave the window's controls under it, whether the
  // user or a reminder opened it.
  if (options_.windowsIn && options_.windowsIn(frame)) {
    return store_.isMoreMenuPresented().get() || store_.isFlexibleColumnsMenuPresented().get() ||
           store_.isDemoControlsPresented().get();
  }
  // The answer to a shortcut press stays for its whole time: the user is
  // looking elsewhere, at the keyboard.
  return !store_.canCollapseIslandOnPointerExit() || store_.isShortcutNoticeShown();
}

void IslandPanels::keepOff(const QRect& frame) {
  // The monitor runs from an expansion until the collapse starts.
  if (autoCollapseRunning() && expanded_->frameGeometry().intersects(frame)) showCompact();
}

void IslandPanels::raisePopup() const {
  if (QWidget* popup = QApplication::activePopupWidget()) popup->raise();
}

void IslandPanels::animate(QAbstractAnimation* animation, std::function<void()> done) {
  if (animation_) {
    animation_->stop();
    animation_->deleteLater();
  }
  const std::int64_t transition = panelTransition_;
  auto finish = [this, transition, alive = std::weak_ptr<bool>(alive_), done = std::move(done)] {
    const auto held = alive.lock();
    if (!held || !*held || panelTransition_ != transition) return;
    done();
  };
  if (island::ReduceMotion::enabled()) {
    // Jump to the end values at once.
    animation->setCurrentTime(animation->totalDuration());
    delete animation;
    finish();
    return;
  }
  animation_ = animation;
  QObject::connect(animation, &QAbstractAnimation::finished, animation, [animation, finish] {
    animation->deleteLater();
    finish();
  });
  animation->start();
}

void IslandPanels::showExpanded() {
  if (!expanded_) return;
  if (screenCovered_) {
    deferred_ = Deferred::Expanded;
    return;
  }
  if (!isExpanded_) noteSwitch();
  isExpanded_ = true;
  ++panelTransition_;
  const QRect frame = expandedFrame().value_or(expanded_->geometry());
  expanded_->setGeometry(frame);
  expanded_->setWindowOpacity(0);
  present(*expanded_);
  raisePopup();
  startAutoCollapseMonitor();
  if (compact_) compact_->setWindowOpacity(0);

  auto* group = new QParallelAnimationGroup;
  addAnimation(*group, expanded_.get(), "geometry", 240, frame);
  addAnimation(*group, expanded_.get(), "windowOpacity", 240, 1.0, 0.0);
  animate(group, [this] {
    // The cards measured themselves once the panel showed, while the
    // animation still held the frame it started with.
    if (const auto measured = expandedFrame()) expanded_->setGeometry(*measured);
    if (!compact_) return;
    compact_->hide();
    compact_->setWindowOpacity(1);
  });
}

void IslandPanels::showCompact() {
  if (!compact_) return;
  if (screenCovered_) {
    deferred_ = Deferred::Compact;
    return;
  }
  if (isExpanded_) noteSwitch();
  // A shortcut's notice spoke of the expanded island.
  if (std::exchange(isExpanded_, false)) store_.dismissShortcutNotice();
  stopAutoCollapseMonitor();
  ++panelTransition_;
  const QRect frame = compactFrame().value_or(compact_->geometry());
  compact_->setGeometry(frame);
  compact_->setWindowOpacity(0);
  present(*compact_);
  raisePopup();
  expanded_->setWindowOpacity(1);

  auto* group = new QParallelAnimationGroup;
  if (expanded_->isVisible()) {
    // The island shrinks into the pill.
    addAnimation(*group, expanded_.get(), "geometry", 200, frame);
    addAnimation(*group, expanded_.get(), "windowOpacity", 200, 0.0);
  }
  addAnimation(*group, compact_.get(), "windowOpacity", 200, 1.0, 0.0);
  animate(group, [this] {
    expanded_->hide();
    expanded_->setWindowOpacity(1);
  });
}

void IslandPanels::present(QWidget& panel) {
  // Shown while Qt takes it as minimised, it would be mapped minimised.
  unminimise(panel);
  // A window manager drops a withdrawn window's workspace and state hints.
  if (!panel.isVisible()) X11WindowHints::floatOnAllWorkspaces(panel);
  // Raised before it is mapped, so that it never shows over another
  // program's menu for a moment.
  X11WindowHints::raiseUnderPopups(panel);
  panel.show();
}

void IslandPanels::repositionVisible() {
  if (compact_ && compact_->isVisible()) {
    if (const auto frame = compactFrame()) compact_->setGeometry(*frame);
  }
  if (expanded_ && expanded_->isVisible()) {
    if (const auto frame = expandedFrame()) expanded_->setGeometry(*frame);
  }
}

void IslandPanels::raise() {
  if (screenCovered_) return;
  for (QWidget* panel : {compact_.get(), expanded_.get()}) {
    if (panel && panel->isVisible()) X11WindowHints::raiseUnderPopups(*panel);
  }
  raisePopup();
}

void IslandPanels::restacked() {
  if (stackCheck_ != 0) return;  // one look for a burst of restacks
  stackCheck_ = scheduler_.schedule(0, [this, alive = std::weak_ptr<bool>(alive_)] {
    const auto held = alive.lock();
    if (!held || !*held) return;
    stackCheck_ = 0;
    if (!lookAtStack()) return;
    const auto delay = raisePace_.next();
    // Held until the raise, so that the restacks meanwhile wait for it.
    stackCheck_ = scheduler_.schedule(std::chrono::duration<double>(delay).count(),
                                      [this, alive = std::weak_ptr<bool>(alive_)] {
                                        const auto stillHeld = alive.lock();
                                        if (!stillHeld || !*stillHeld) return;
                                        stackCheck_ = 0;
                                        // A locker that came meanwhile waited for this look.
                                        if (lookAtStack()) raise();
                                      });
  });
}

bool IslandPanels::lookAtStack() {
  bool locker = false;
  bool covered = false;
  const X11StackingWatch::Passed passed = stacking_ ? stacking_->takePassed() : X11StackingWatch::Passed{};
  for (const auto& [panel, root] : {std::pair{compact_.get(), compactRoot_}, std::pair{expanded_.get(), expandedRoot_}}) {
    if (!panel) continue;
    // A window that came and went between two looks lay over what the
    // stack no longer shows it over.
    if (root && panel->isVisible()) root->forgetSeenUnder(X11StackingWatch::over(passed, *panel));
    // A hidden panel lies in the stack too: a locker over it covers the
    // place it would be mapped in.
    const X11WindowHints::Over over = X11WindowHints::windowsOver(*panel);
    locker = locker || over.screenLocker;
    covered = covered || (panel->isVisible() && over.anotherClient);
    if (root) root->setCoveredArea(panel->isVisible() ? over.covered : QRegion());
  }
  setScreenCovered(locker || (saver_ && saver_->on()));
  return covered && !screenCovered_;
}

state::IslandView IslandPanels::islandView() {
  const bool expanded = isExpanded();
  QWidget* panel = expanded ? expanded_.get() : compact_.get();
  RootView* root = expanded ? expandedRoot_ : compactRoot_;
  if (!panel || !root) return {expanded ? state::IslandForm::Expanded : state::IslandForm::Collapsed};
  // The stack as it is at the press: a window mapped over the island a
  // moment ago may not have been followed yet.
  root->setCoveredArea(panel->isVisible() ? X11WindowHints::windowsOver(*panel).covered : QRegion());
  return state::IslandView::keptAcrossSwitch(root->islandView(), leftView_, switchedAt_,
                                             state::AppState::kApprovalSeenBeforeShortcut);
}

void IslandPanels::noteSwitch() {
  leftView_ = islandView();
  switchedAt_ = scheduler_.clock().continuousNow();
}

void IslandPanels::afterChanges(std::function<void()> then) {
  if (!stacking_) {
    then();
    return;
  }
  stacking_->afterChanges([this, alive = std::weak_ptr<bool>(alive_), then = std::move(then)] {
    // The changes before the marker were heard; this look takes them in,
    // whenever the looks they asked for run.
    if (const auto held = alive.lock(); held && *held) lookAtStack();
    then();
  });
}

void IslandPanels::setScreenCovered(bool covered) {
  if (covered == screenCovered_) return;
  screenCovered_ = covered;
  const std::array panels{compact_.get(), expanded_.get()};
  if (covered) {
    // Unmapped behind Qt's back: Qt still takes them as shown, so the
    // island keeps its state, and a panel mapped over the locker in the
    // moment before it was seen goes too. The expanded island stays open
    // until the pointer leaves it afterwards.
    for (QWidget* panel : panels) {
      if (panel && panel->isVisible()) X11WindowHints::unmapAgain(*panel);
    }
    collapseOnUncover_ = autoCollapseRunning();
    stopAutoCollapseMonitor();
    return;
  }
  for (QWidget* panel : panels) {
    if (panel && panel->isVisible()) mapAgain(*panel);
  }
  raise();
  if (std::exchange(collapseOnUncover_, false)) startAutoCollapseMonitor();
  switch (std::exchange(deferred_, Deferred::None)) {
    case Deferred::Expanded: showExpanded(); break;
    case Deferred::Compact: showCompact(); break;
    case Deferred::None: break;
  }
}

void IslandPanels::mappedWhileHidden(QWidget& panel) {
  // Qt's own map of a panel it shows is no repair to pace: counted, the
  // user's quick hovers in and out would slow the next real one.
  if (panel.isVisible()) return;
  const double delay = std::chrono::duration<double>(hidePace_.next()).count();
  // The panels live as long as this object.
  scheduler_.schedule(delay, [&panel, alive = std::weak_ptr<bool>(alive_)] {
    const auto held = alive.lock();
    if (held && *held && !panel.isVisible()) X11WindowHints::unmapAgain(panel);
  });
}

void IslandPanels::expandedHeightChanged(double height) {
  measuredExpandedHeight_ = height;
  if (expanded_ && expanded_->isVisible()) {
    if (const auto frame = expandedFrame()) expanded_->setGeometry(*frame);
  }
}

void IslandPanels::startAutoCollapseMonitor() {
  stopAutoCollapseMonitor();
  graceEnd_ = scheduler_.clock().continuousNow() +
              std::chrono::milliseconds(static_cast<int>(kAutoCollapseGraceSeconds * 1000));
  outsideSince_.reset();
  samplePointer();
}

void IslandPanels::stopAutoCollapseMonitor() {
  if (monitorTask_ != 0) scheduler_.cancel(monitorTask_);
  monitorTask_ = 0;
}

void IslandPanels::samplePointer() {
  monitorTask_ = 0;
  if (!expanded_ || !expanded_->isVisible()) return;
  const auto now = scheduler_.clock().continuousNow();
  const QRect frame = expanded_->frameGeometry();
  if (frame.contains(options_.pointer()) || heldOpen(frame)) {
    outsideSince_.reset();
  } else if (!outsideSince_) {
    outsideSince_ = now;
  }
  if (outsideSince_ && now >= graceEnd_ &&
      now - *outsideSince_ >= std::chrono::milliseconds(static_cast<int>(kOutsideSeconds * 1000))) {
    showCompact();
    return;
  }
  monitorTask_ = scheduler_.schedule(kSampleSeconds, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (const auto held = alive.lock(); held && *held) samplePointer();
  });
}

}  // namespace velmoran::app
