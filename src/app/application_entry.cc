// The GUI module's entry, called by the executable in application mode: the
// Qt platform, the Qt application object, the single-instance rule, the
// delegate and the event loop. Exit status 0, or 1 when there is no desktop
// to run on.
#include <QtCore/QtGlobal>
#include <QtWidgets/QApplication>

#include <cstdio>

#include "app/velmoran_app.h"
#include "platform/app_paths.h"
#include "platform/gui/island_typeface.h"
#include "platform/gui/qt_platform_choice.h"
#include "platform/gui/qt_translations.h"
#include "platform/gui/termination_signals.h"
#include "platform/single_instance_lock.h"
#include "platform/system_log.h"

extern "C" __attribute__((visibility("default"))) int velmoran_run_application(int argc, char** argv) {
  using velmoran::app::VelmoranApp;
  // Before the instance lock: a start that cannot run must not hold it, or a
  // real start at the same moment would yield to it. Without a display Qt
  // would abort with a core dump.
  const auto platform = velmoran::QtPlatformChoice::forThisProcess();
  if (platform.noDesktop) {
    std::fprintf(stderr, "%s\n", platform.reason.c_str());
    return 1;
  }
  // The instance check comes before the Qt application: a later start only
  // knocks on the running one's socket and needs no display.
  const velmoran::AppPaths paths = velmoran::AppPaths::current();
  auto lock = velmoran::SingleInstanceLock::acquire(paths.instanceLockPath());
  if (!lock.ok()) {
    std::fprintf(stderr, "velmoran: cannot take the instance lock: %s\n", lock.error().detail.c_str());
    return 0;
  }
  if (!lock->has_value()) {
    // Another instance runs: it comes forward, this one ends.
    VelmoranApp::askRunningInstanceToActivate(paths);
    return 0;
  }

  platform.apply();
  velmoran::SystemLog::notice(platform.reason);
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Velmoran"));
  velmoran::IslandTypeface::install();
  // The standard dialogs (the diagnostics' save dialog) speak the UI's language.
  velmoran::QtTranslations::install();
  // The island and the status item are not windows the user closes to quit.
  QApplication::setQuitOnLastWindowClosed(false);

  VelmoranApp app(paths);
  velmoran::TerminationSignals signals([] { QApplication::quit(); });
  QObject::connect(&application, &QCoreApplication::aboutToQuit, &application, [&app] { app.shutdown(); });
  app.launch();
  QApplication::exec();
  return 0;
}
