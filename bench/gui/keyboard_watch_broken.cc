// The keyboard watch's CPU once its X connection breaks under the running
// application, on a private Xvfb display. The watch's thread is found in
// /proc, asleep in a poll of its connection and its wake; the connection's
// socket is taken from the process (pidfd_getfd, as a debugger may) and
// shut down, as a dropped connection leaves it. The rest of the
// application keeps its own connection.
//   (a) the watch's thread and the whole process before the break;
//   (b) the same after it.
// Each figure is the share of one core (utime + stime from /proc) over the
// period; the goal after the break is the thread asleep, as before it.
//
//   keyboard_watch_broken [seconds, default 10] [application binary, default the one built]
#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "desktop_bench.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"
#include "support/watch_thread.h"

namespace {

using namespace std::chrono_literals;
using velmoran::desktop_session::Child;
using velmoran::desktop_session::PrivateDesktop;
using velmoran::desktop_bench::coreShares;
using velmoran::desktop_bench::statOf;
using velmoran::desktop_bench::waitFor;
using velmoran::desktop_bench::windowShows;

struct Shares {
  double thread = 0;
  double process = 0;
};

// The share of one core the watch's thread and the process used over `seconds`.
Shares sharesOver(pid_t pid, pid_t tid, int seconds) {
  const auto shares = coreShares({"/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat", statOf(pid)},
                                 seconds);
  return {shares[0], shares[1]};
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  PrivateDesktop desktop({.bus = true, .display = true, .notificationDaemon = false, .screen = "1920x1080x24"});
  if (!desktop.ok()) {
    std::fprintf(stderr, "desktop: %s\n", desktop.error.c_str());
    return 1;
  }
  velmoran::testing::TempHome home;
  auto environment = velmoran::desktop_bench::pastTheGuide(desktop, home);
  Child app({argc > 2 ? argv[2] : VELMORAN_BINARY_PATH}, environment);
  if (!waitFor([&] { return windowShows(desktop, "Velmoran-island-compact"); })) {
    std::fprintf(stderr, "the pill never showed\n");
    return 1;
  }
  std::optional<velmoran::watch_thread::Watch> watch;
  if (!waitFor([&] { return (watch = velmoran::watch_thread::find(app.pid())).has_value(); })) {
    std::fprintf(stderr, "no keyboard watch asleep in poll\n");
    return 1;
  }
  // The first paints and the snapshot's delay.
  std::this_thread::sleep_for(5s);
  const Shares before = sharesOver(app.pid(), watch->thread, seconds);
  if (!velmoran::watch_thread::cut(app.pid(), watch->socket)) {
    std::fprintf(stderr, "the watch's connection could not be shut down\n");
    return 1;
  }
  std::this_thread::sleep_for(1s);
  const bool running = ::kill(app.pid(), 0) == 0 && windowShows(desktop, "Velmoran-island-compact");
  const Shares after = sharesOver(app.pid(), watch->thread, seconds);
  std::printf("(a) connection whole:  watch thread %.3f %%, process %.3f %% of one core\n", before.thread * 100,
              before.process * 100);
  std::printf("(b) connection broken: watch thread %.3f %%, process %.3f %% of one core (goal: thread under 0.1 %%)%s\n",
              after.thread * 100, after.process * 100, running ? "" : " [the application ended]");
  return 0;
}
