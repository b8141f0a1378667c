#pragma once

#include <QtCore/QByteArray>
#include <QtGui/QFont>
#include <QtWidgets/QApplication>

#include "../parked_scheduler.h"
#include "state/prototype_store.h"

namespace velmoran::island_bench_app {

// What every island benchmark runs in: a widget application (offscreen
// unless QT_QPA_PLATFORM says otherwise) with the views' font, and a store
// whose timers never fire.
struct IslandBenchApp {
  IslandBenchApp(int& argc, char** argv) : application((offscreenUnlessSet(), argc), argv) {
    QApplication::setFont(QFont(QStringLiteral("Noto Sans CJK SC")));
  }

  static int offscreenUnlessSet() {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return 0;
  }

  QApplication application;
  parked_scheduler::ParkedScheduler scheduler;
  state::MemoryUserDefaults defaults;
  state::PrototypeStore store{scheduler, defaults};
};

}  // namespace velmoran::island_bench_app
