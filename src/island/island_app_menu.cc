#include "island/island_app_menu.h"

#include <QtCore/QCoreApplication>
#include <QtWidgets/QMenu>

#include "island/island_menu.h"
#include "state/app_state.h"

namespace velmoran::island {

void IslandAppMenu::addEntries(QMenu& menu, state::AppState& store, const Actions& actions) {
  const auto call = [](const std::function<void()>& action) {
    return [action] {
      if (action) action();
    };
  };
  const auto expandThen = [&actions](std::function<void()> then) {
    return [expand = actions.expand, then = std::move(then)] {
      if (expand) expand();
      then();
    };
  };
  menu.addAction(QStringLiteral("工作记录"), &menu, expandThen([&store] { store.setTimelinePresented(true); }))
      ->setObjectName(QStringLiteral("timelineAction"));
  if (!store.live().isLiveMode().get()) {
    menu.addAction(QStringLiteral("打开演示控制"), &menu, expandThen([&store] { store.setDemoControlsPresented(true); }))
        ->setObjectName(QStringLiteral("demoControlsAction"));
  }
  if (store.isDemoMode().get()) {
    menu.addAction(QStringLiteral("重置模拟任务"), &menu, [&store] { store.demo().reset(); })
        ->setObjectName(QStringLiteral("resetDemoAction"));
  }
  menu.addAction(QStringLiteral("打开应用设置"), &menu, call(actions.openSettings))
      ->setObjectName(QStringLiteral("settingsAction"));
  menu.addAction(QStringLiteral("首次连接引导"), &menu, call(actions.openWelcome))
      ->setObjectName(QStringLiteral("welcomeAction"));
}

void IslandAppMenu::addQuit(QMenu& menu) {
  menu.addSeparator();
  QAction* quit = menu.addAction(QStringLiteral("退出Velmoran"), &menu, [] { QCoreApplication::quit(); });
  quit->setObjectName(QStringLiteral("quitAction"));
  IslandMenu::markAsFailure(*quit);
}

}  // namespace velmoran::island
