// The application's CPU while nothing happens, on a private Xvfb display as
// a user's desktop shows it (the xcb platform), beside the floor: a Qt
// program that shows one frameless 280 x 36 window.
//   (a) no sessions, the pill shown;
//   (b) 5 working sessions, the pill shown;
//   (c) 20 working sessions, the island expanded under the pointer.
// Sessions come through the real `velmoran --codex-hook`. Each figure is the
// share of one core (utime + stime from /proc/<pid>/stat) over 10 s, after
// the process has settled.
//
//   application_idle [seconds, default 10]
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_bench.h"
#include "platform/app_paths.h"
#include "support/child_process.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using velmoran::desktop_session::Child;
using velmoran::desktop_session::PrivateDesktop;
using velmoran::desktop_bench::coreShares;
using velmoran::desktop_bench::statOf;
using velmoran::desktop_bench::waitFor;
using velmoran::desktop_bench::windowShows;

long sessionCount(const std::string& ledger) {
  sqlite3* db = nullptr;
  long count = -1;
  if (::sqlite3_open_v2(ledger.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    ::sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (::sqlite3_prepare_v2(db, "SELECT count(*) FROM sessions", -1, &statement, nullptr) == SQLITE_OK &&
        ::sqlite3_step(statement) == SQLITE_ROW) {
      count = ::sqlite3_column_int64(statement, 0);
    }
    ::sqlite3_finalize(statement);
  }
  ::sqlite3_close(db);
  return count;
}

// One scenario: the application with `sessions` working sessions, expanded
// when asked; its share of a core, or a negative number when it did not come up.
double application(int sessions, bool expanded, int seconds) {
  PrivateDesktop desktop({.bus = true, .display = true, .notificationDaemon = false, .screen = "1920x1080x24"});
  if (!desktop.ok()) {
    std::fprintf(stderr, "desktop: %s\n", desktop.error.c_str());
    return -1;
  }
  velmoran::testing::TempHome home;
  auto environment = velmoran::desktop_bench::pastTheGuide(desktop, home);
  Child app({VELMORAN_BINARY_PATH}, environment);
  if (!waitFor([&] { return windowShows(desktop, "Velmoran-island-compact"); })) {
    std::fprintf(stderr, "the pill never showed\n");
    return -1;
  }
  // A helper that finds the application too slow to answer logs the event
  // and gives up, as it must for its agent: send again until all are in.
  const auto sendAll = [&] {
    for (int i = 0; i < sessions; ++i) {
      const std::string hook = nlohmann::json{{"session_id", "idle-" + std::to_string(i)},
                                              {"turn_id", "t1"},
                                              {"hook_event_name", "UserPromptSubmit"},
                                              {"cwd", "/home/me/velmoran"}}
                                   .dump();
      velmoran::child_process::run(home.path(),
                                   {{"--codex-hook"}, hook, velmoran::child_process::StdoutMode::pipe, {}});
    }
  };
  const auto allIn = [&] { return sessionCount(home.paths().ledgerPath()) == sessions; };
  for (int round = 0; round < 5 && !allIn(); ++round) {
    sendAll();
    waitFor(allIn, 10s);
  }
  if (!allIn()) {
    std::fprintf(stderr, "the ledger holds %ld of %d sessions\n", sessionCount(home.paths().ledgerPath()), sessions);
    return -1;
  }
  if (expanded) {
    velmoran::desktop_session::outputOf({"xdotool", "mousemove", "960", "18"}, desktop.environment());
    if (!waitFor([&] { return windowShows(desktop, "Velmoran-island-expanded"); })) {
      std::fprintf(stderr, "the island never expanded\n");
      return -1;
    }
  }
  // The snapshot's delay, the first paints and the expansion's animation pass.
  std::this_thread::sleep_for(7s);
  return coreShares({statOf(app.pid())}, seconds).front();
}

double floorProgram(int seconds) {
  PrivateDesktop desktop({.bus = true, .display = true, .notificationDaemon = false, .screen = "1920x1080x24"});
  if (!desktop.ok()) return -1;
  auto environment = desktop.environment();
  environment["QT_QPA_PLATFORM"] = "xcb";
  Child floor({IDLE_WINDOW_PATH}, environment);
  std::this_thread::sleep_for(7s);
  return coreShares({statOf(floor.pid())}, seconds).front();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  ::setenv("VELMORAN_BINARY", VELMORAN_BINARY_PATH, 1);
  const double floor = floorProgram(seconds);
  std::printf("floor (one frameless 280x36 Qt window): %.3f %% of one core\n", floor * 100);
  struct Scenario {
    const char* name;
    int sessions;
    bool expanded;
    double goal;  // share of a core
  };
  for (const Scenario& s : {Scenario{"(a) no sessions, pill", 0, false, 0.005},
                            Scenario{"(b) 5 working sessions, pill", 5, false, 0.005},
                            Scenario{"(c) 20 working sessions, expanded", 20, true, 0.05}}) {
    const double share = application(s.sessions, s.expanded, seconds);
    if (share < 0) {
      std::printf("%-36s did not come up\n", s.name);
      continue;
    }
    const std::string ratio = floor > 0 ? std::to_string(share / floor) + "x the floor" : "the floor is 0";
    std::printf("%-36s %.3f %% of one core (%s; goal under %.1f %%)\n", s.name, share * 100, ratio.c_str(),
                s.goal * 100);
  }
  return 0;
}
