// CPU time of a shown island with 20 working task cards while their arcs
// spin and their elapsed times count each second, beside the same cards
// with reduced motion on (only the clocks count: the floor of a shown
// island). Both run the real event loop for the same wall time; the figure
// is process CPU time over wall time, in percent of one core.
// Run: QT_QPA_PLATFORM=offscreen build/bench/island_cards_cpu
#include <chrono>
#include <cstdio>
#include <vector>

#include <QtGui/QFont>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include "island/live_task_card.h"
#include "island/reduce_motion.h"
#include "island/spinning_status_arc.h"
#include "island_bench_app.h"
#include "platform/clock.h"
#include "state/app_state.h"
#include "state/state_ledger.h"

namespace {

// A ledger that knows one thing: every session has worked since a minute
// ago, so each card's elapsed time counts every second.
class OpenIntervalLedger final : public velmoran::state::StateLedger {
 public:
  void statusNotice(std::function<void(std::optional<std::string>)> done) override { done(std::nullopt); }
  void settingData(std::string, Done<std::optional<std::string>> done) override {
    done(std::optional<std::string>());
  }
  void setSettingData(std::string, std::string, Done<void> done) override {
    done(velmoran::Result<void, velmoran::ledger::StoreError>());
  }
  void saveUsageSnapshot(std::string, std::string, std::string, double, std::optional<velmoran::Instant>,
                         velmoran::Instant, Done<void> done) override {
    done(velmoran::Result<void, velmoran::ledger::StoreError>());
  }
  void latestUsageSnapshots(std::string, Done<std::vector<velmoran::ledger::UsageSnapshotRecord>> done) override {
    done(std::vector<velmoran::ledger::UsageSnapshotRecord>{});
  }
  void latestWorkInterval(velmoran::ledger::AgentSession,
                          Done<std::optional<velmoran::ledger::WorkIntervalTiming>> done) override {
    done(std::optional(velmoran::ledger::WorkIntervalTiming{velmoran::SystemClock::shared().now().plusSeconds(-60),
                                                            std::nullopt}));
  }
  void workIntervals(velmoran::Instant, velmoran::Instant,
                     Done<std::vector<velmoran::ledger::WorkIntervalRecord>> done) override {
    done(std::vector<velmoran::ledger::WorkIntervalRecord>{});
  }
  void markInteractionUnconfirmed(std::string, std::string, Done<void> done) override {
    done(velmoran::Result<void, velmoran::ledger::StoreError>());
  }
};

}  // namespace

int main(int argc, char** argv) {
  velmoran::island_bench_app::IslandBenchApp bench(argc, argv);
  velmoran::state::AppState& store = bench.store;

  std::vector<velmoran::ledger::AgentSession> sessions;
  for (int i = 0; i < 20; ++i) {
    velmoran::ledger::AgentSession session;
    session.provider = "codex";
    session.sessionID = "bench-" + std::to_string(i);
    session.title = "整理本地工作记录 " + std::to_string(i);
    session.state = velmoran::ledger::AgentSessionState::Working;
    session.lastToolName = "Bash";
    session.revision = 1;
    sessions.push_back(session);
  }
  OpenIntervalLedger ledger;
  store.attachPersistence(ledger);
  store.live().restore(sessions);

  // The island's expanded list, tall enough that every card is on screen.
  QWidget island;
  auto* list = new QVBoxLayout(&island);
  list->setSpacing(10);
  for (const auto& session : sessions) {
    list->addWidget(new velmoran::island::LiveTaskCard(store, session, [] {}, [] {}));
  }
  island.resize(680, 20 * 90);
  island.setAttribute(Qt::WA_DontShowOnScreen, false);
  island.show();

  constexpr int kMillis = 5000;
  velmoran::island::ReduceMotion::set(true);
  const double still = velmoran::island_bench_app::eventLoopCpuPercent(kMillis);
  velmoran::island::ReduceMotion::set(false);
  const bool running = velmoran::island::SpinningArcClock::shared().isRunning();
  const double spinning = velmoran::island_bench_app::eventLoopCpuPercent(kMillis);
  std::printf("20 working cards, shown, %d s each\n", kMillis / 1000);
  std::printf("  reduced motion (clocks only)    %5.2f %% of one core\n", still);
  std::printf("  arcs spinning at %d fps (%s)   %5.2f %% of one core\n",
              velmoran::island::SpinningArcClock::kFramesPerSecond, running ? "on" : "OFF", spinning);
  return 0;
}
