#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ledger/agent_session.h"
#include "ledger/normalized_event.h"
#include "ledger/store_error.h"
#include "platform/result.h"
#include "state/companion_preferences.h"
#include "state/app_state.h"
#include "state/state_test_support.h"
#include "support/manual_scheduler.h"

namespace velmoran::app_test_support {

// A store on a manual main loop, with its preferences easy to change.
struct StoreFixture {
  testing::ManualScheduler scheduler;
  MemoryUserDefaults defaults;
  state::AppState store{scheduler, defaults};

  template <typename F>
  void preferences(F change) {
    auto record = state::CompanionPreferences::capture(store);
    change(record);
    record.apply(store);
    scheduler.runPending();
  }
};

// The state tests' session, titled as a user would title it.
inline ledger::AgentSession session(std::string provider, std::string sessionID, ledger::AgentSessionState state) {
  ledger::AgentSession s = state::testing::sessionFor(std::move(provider), std::move(sessionID), state);
  s.title = "修复登录";
  return s;
}

inline ledger::NormalizedEvent event(std::string provider, std::string eventID) {
  ledger::NormalizedEvent e;
  e.provider = std::move(provider);
  e.eventID = std::move(eventID);
  e.payloadDigest = "sha256:" + std::string(64, 'a');
  return e;
}

}  // namespace velmoran::app_test_support

#include <QtCore/QCoreApplication>
#include <QtWidgets/QApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QTimer>

namespace velmoran::app_test_support {

// The one Qt application object of the test process: a widgets application,
// so the shell's panels and windows can be made.
inline QCoreApplication& qtApplication() {
  static int argc = 1;
  static char name[] = "app_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = [] () -> QCoreApplication* {
    if (QCoreApplication::instance()) return QCoreApplication::instance();
    // Never the user's display: windows go to the offscreen platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Runs the Qt event loop until `done()` or the time-out (a guard against a
// hang, not a pause); returns whether `done()` became true.
template <typename F>
bool runEventsUntil(F done, int timeoutMillis = 10000) {
  qtApplication();
  QTimer wake;  // other threads' progress is seen at least this often
  wake.start(10);
  QDeadlineTimer deadline(timeoutMillis);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

}  // namespace velmoran::app_test_support
