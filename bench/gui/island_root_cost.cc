// What the expanded island costs as the number of live sessions grows:
// resident memory taken by the expanded root view (beside the memory of the
// sessions as data), the cards it builds, and the share of one core its
// event loop uses while nothing changes, hidden and shown.
// Run: QT_QPA_PLATFORM=offscreen build/bench/island_root_cost
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <QtWidgets/QApplication>

#include "island/live_task_card.h"
#include "island/root_view.h"
#include "island_bench_app.h"
#include "platform/clock.h"
#include "state/app_state.h"

namespace {

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void settle() {
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace

int main(int argc, char** argv) {
  velmoran::island_bench_app::IslandBenchApp bench(argc, argv);
  velmoran::state::AppState& store = bench.store;
  // Built once first, so fonts and caches are loaded before anything is counted.
  { velmoran::island::RootView warm(store, bench.scheduler, velmoran::island::RootView::Presentation::Expanded, {}); }
  settle();

  std::printf("sessions  data KiB  view KiB  cards  idle hidden  idle shown\n");
  for (const int count : {0, 200, 2000}) {
    std::vector<velmoran::ledger::AgentSession> sessions;
    for (int i = 0; i < count; ++i) {
      velmoran::ledger::AgentSession session;
      session.provider = "codex";
      session.sessionID = "bench-" + std::to_string(i);
      session.title = "整理本地工作记录 " + std::to_string(i);
      session.state = velmoran::ledger::AgentSessionState::Completed;
      session.firstSeenAt = velmoran::SystemClock::shared().now().plusSeconds(-600);
      session.lastActivityAt = velmoran::SystemClock::shared().now().plusSeconds(-60);
      session.revision = 1;
      sessions.push_back(session);
    }
    const long before = residentKiB();
    store.live().restore(sessions);
    settle();
    const long withData = residentKiB();
    velmoran::island::RootView view(store, bench.scheduler, velmoran::island::RootView::Presentation::Expanded, {});
    settle();
    const long withView = residentKiB();
    const auto cards = static_cast<long>(view.findChildren<velmoran::island::LiveTaskCard*>().size());
    const double hidden = velmoran::island_bench_app::eventLoopCpuPercent(2000);
    view.resize(680, 380);
    view.show();
    velmoran::island_bench_app::eventLoopCpuPercent(500);  // the first paint and what showing the cards asks for
    const double shown = velmoran::island_bench_app::eventLoopCpuPercent(2000);
    std::printf("%8d  %8ld  %8ld  %5ld  %9.2f %%  %8.2f %%\n", count, withData - before, withView - withData, cards,
                hidden, shown);
  }
  return 0;
}
