/*
 * Fills menus with the application's entries. Each entry calls the store or one of the caller's
 * actions, and some expand the island first. Handlers hold the store by reference, so it must
 * outlive the menu, but copy the actions, so those need not.
 */
#include "island/island_app_menu.h"

#include <QtCore/QCoreApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>

#include "island/island_menu.h"
#include "state/app_state.h"

namespace velmoran::island {

namespace {

// The work timeline's window, as the shell makes it.
constexpr const char* kTimelineWindowName = "workTimeline";

// Wraps an action that may be empty, so its entry does nothing instead of throwing when chosen.
std::function<void()> call(const std::function<void()>& action) {
  return [action] {
    if (action) action();
  };
}

// `expand` may be empty, but `then` is called unchecked and must hold a function.
std::function<void()> expandThen(const IslandAppMenu::Actions& actions, std::function<void()> then) {
  return [expand = actions.expand, then = std::move(then)] {
    if (expand) expand();
    then();
  };
}

void addTimeline(QMenu& menu, state::AppState& store, const IslandAppMenu::Actions& actions) {
  menu.addAction(QStringLiteral("工作记录"), &menu, expandThen(actions, [&store] {
                   // The flag opens the window when none shows; one that
                   // shows, perhaps behind another window, comes forward.
                   store.setTimelinePresented(true);
                   for (QWidget* window : QApplication::topLevelWidgets()) {
                     // Hidden windows are passed over, because raising one would not show it.
                     if (window->objectName() != QLatin1String(kTimelineWindowName) || !window->isVisible()) continue;
                     window->raise();
                     window->activateWindow();
                   }
                 }))
      ->setObjectName(QStringLiteral("timelineAction"));
}

void addDemoControls(QMenu& menu, state::AppState& store, const IslandAppMenu::Actions& actions) {
  menu.addAction(QStringLiteral("打开演示控制"), &menu,
                 expandThen(actions, [&store] { store.setDemoControlsPresented(true); }))
      ->setObjectName(QStringLiteral("demoControlsAction"));
}

void addSettings(QMenu& menu, const IslandAppMenu::Actions& actions) {
  menu.addAction(QStringLiteral("打开应用设置"), &menu, call(actions.openSettings))
      ->setObjectName(QStringLiteral("settingsAction"));
}

}  // namespace

void IslandAppMenu::addEntries(QMenu& menu, state::AppState& store, const Actions& actions) {
  addTimeline(menu, store, actions);
  // The two tests differ: with neither live nor demo mode on, the controls are offered but the
  // reset is not.
  if (!store.live().isLiveMode().get()) addDemoControls(menu, store, actions);
  if (store.isDemoMode().get()) {
    menu.addAction(QStringLiteral("重置模拟任务"), &menu, [&store] { store.demo().reset(); })
        ->setObjectName(QStringLiteral("resetDemoAction"));
  }
  addSettings(menu, actions);
  menu.addAction(QStringLiteral("首次连接引导"), &menu, call(actions.openWelcome))
      ->setObjectName(QStringLiteral("welcomeAction"));
}

// Unlike addEntries, offers the demo controls whatever the mode, and leaves out the reset and the
// welcome guide.
void IslandAppMenu::addCardEntries(QMenu& menu, state::AppState& store, const Actions& actions) {
  addTimeline(menu, store, actions);
  addDemoControls(menu, store, actions);
  addSettings(menu, actions);
}

// Adds its own separator, so it belongs after the other entries.
void IslandAppMenu::addQuit(QMenu& menu) {
  menu.addSeparator();
  QAction* quit = menu.addAction(QStringLiteral("退出Velmoran"), &menu, [] { QCoreApplication::quit(); });
  quit->setObjectName(QStringLiteral("quitAction"));
  IslandMenu::markAsFailure(*quit);
}

}  // namespace velmoran::island
