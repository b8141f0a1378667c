// Time to paint the collapsed pill, the expanded island's top bar and a task card at
// device pixel ratio 2, beside a plain widget of the same size that only
// fills itself (the floor: what rendering any widget into an image costs).
// Run: QT_QPA_PLATFORM=offscreen build/bench/island_paint
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include <QtGui/QFont>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include "island/compact_island.h"
#include "island/island_top_bar.h"
#include "island/live_task_card.h"
#include "island/reduce_motion.h"
#include "island_bench_app.h"
#include "platform/clock.h"
#include "state/app_state.h"

namespace {

class FilledWidget final : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Qt::black); }
};

// Median and 95th percentile of `rounds` renders, in microseconds.
void measure(const char* name, QWidget& widget, int rounds) {
  widget.ensurePolished();
  QImage image(widget.size() * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  for (int i = 0; i < 50; ++i) widget.render(&image);  // caches warm, as after the first frame
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    widget.render(&image);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("%-28s %4dx%-3d @2x  median %7.1f us  p95 %7.1f us\n", name, widget.width(), widget.height(),
              micros[micros.size() / 2], micros[micros.size() * 95 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  velmoran::island_bench_app::IslandBenchApp bench(argc, argv);
  velmoran::state::AppState& store = bench.store;

  velmoran::ledger::AgentSession session;
  session.provider = "codex";
  session.sessionID = "bench";
  session.title = "为结算服务补齐边界测试并修复时区换算导致的对账差异";
  session.state = velmoran::ledger::AgentSessionState::Working;
  session.lastActivityAt = velmoran::SystemClock::shared().now();
  store.live().restore({session});

  constexpr int kRounds = 2000;
  FilledWidget pillFloor;
  pillFloor.resize(280, 34);
  measure("floor (filled widget)", pillFloor, kRounds);
  velmoran::island::CompactIsland pill(store, {});
  pill.resize(280, 34);
  measure("CompactIsland (live)", pill, kRounds);

  FilledWidget barFloor;
  barFloor.resize(644, 44);
  measure("floor (filled widget)", barFloor, kRounds);
  velmoran::island::IslandTopBar bar(store, {});
  bar.resize(644, 44);
  measure("IslandTopBar (live)", bar, kRounds);

  velmoran::island::ReduceMotion::set(true);  // the arc at rest: the same frame every round
  velmoran::island::LiveTaskCard card(store, session, {}, {});
  card.resize(644, card.sizeHint().height());
  FilledWidget cardFloor;
  cardFloor.resize(card.size());
  measure("floor (filled widget)", cardFloor, kRounds);
  measure("LiveTaskCard (working)", card, kRounds);
  return 0;
}
