#pragma once

#include <ctime>

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtGui/QFont>
#include <QtWidgets/QApplication>

#include "../parked_scheduler.h"
#include "state/app_state.h"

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
  MemoryUserDefaults defaults;
  state::AppState store{scheduler, defaults};
};

inline double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Percent of one core the event loop uses over `millis` of wall time, after
// what is already pending.
inline double eventLoopCpuPercent(int millis) {
  QCoreApplication::processEvents();
  const double cpuStart = processCpuSeconds();
  QElapsedTimer wall;
  wall.start();
  QEventLoop loop;
  QTimer::singleShot(millis, &loop, &QEventLoop::quit);
  loop.exec();
  return (processCpuSeconds() - cpuStart) / (static_cast<double>(wall.elapsed()) / 1000.0) * 100.0;
}

}  // namespace velmoran::island_bench_app
