// How long the work timeline takes to show a year of intervals (by default
// 200,000 rows of 20,000 sessions in a real ledger file): the ledger's query
// alone, for the year and for its last day, and the window's whole load
// (scope picked, read on the timeline's own reader, rows shown and
// painted), with the longest the GUI thread went without turning its event
// loop while the load ran, and the longest the ledger executor, which
// applies hook events, took to run a task meanwhile.
// Run: QT_QPA_PLATFORM=offscreen build/bench/work_timeline_load [rows] [sessions]
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QLocale>
#include <QtCore/QTimeZone>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtGui/QFont>
#include <QtGui/QPixmap>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>

#include "ledger/sqlite_store.h"
#include "ledger/work_interval_reader.h"
#include "platform/clock.h"
#include "platform/gui/island_typeface.h"
#include "platform/gui/qt_scheduler.h"
#include "platform/serial_executor.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/sqlite_state_ledger.h"
#include "windows/work_timeline_window.h"

namespace {

using velmoran::Instant;

int rowCount = 200'000;
int sessionCount = 20'000;
constexpr int kRuns = 15;
constexpr std::int64_t kYearStart = 1'767'196'800'000;  // 2026-01-01T00:00+08:00

void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n", message ? message : "?");
    std::exit(1);
  }
}

// A year of work: sessions of the four tools, each interval a few minutes,
// spread evenly over 2026, the last one still open.
void fill(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  exec(db, "BEGIN");
  exec(db, "INSERT OR IGNORE INTO providers VALUES ('codex','Codex',1,'connected','{}',NULL,1),"
           "('workbuddy','WorkBuddy',1,'connected','{}',NULL,1),('antigravity','Antigravity',1,'connected','{}',NULL,1),"
           "('deepseek','DeepSeek',1,'connected','{}',NULL,1)");
  const char* providers[] = {"codex", "workbuddy", "antigravity", "deepseek"};
  sqlite3_stmt* session = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO sessions (id, provider_id, title, state, source, first_seen_at, last_seen_at, "
                     "revision) VALUES (?, ?, ?, 'completed', 'hook', 0, 0, 1)",
                     -1, &session, nullptr);
  for (int i = 0; i < sessionCount; ++i) {
    const std::string id = "session-" + std::to_string(i);
    const std::string title = "重构模块 " + std::to_string(i) + " 的测试与文档";
    sqlite3_bind_text(session, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(session, 2, providers[i % 4], -1, SQLITE_STATIC);
    sqlite3_bind_text(session, 3, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(session);
    sqlite3_reset(session);
  }
  sqlite3_finalize(session);
  sqlite3_stmt* interval = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO work_intervals (provider_id, session_id, start_at, end_at, reason) "
                     "VALUES (?, ?, ?, ?, 'working')",
                     -1, &interval, nullptr);
  const std::int64_t step = 365LL * 86'400'000 / rowCount;
  for (int i = 0; i < rowCount; ++i) {
    const int s = (i * 7919) % sessionCount;
    const std::string id = "session-" + std::to_string(s);
    const std::int64_t start = kYearStart + i * step;
    sqlite3_bind_text(interval, 1, providers[s % 4], -1, SQLITE_STATIC);
    sqlite3_bind_text(interval, 2, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(interval, 3, start);
    if (i + 1 < rowCount) {
      sqlite3_bind_int64(interval, 4, start + step * 2 / 3);
    } else {
      sqlite3_bind_null(interval, 4);
    }
    sqlite3_step(interval);
    sqlite3_reset(interval);
  }
  sqlite3_finalize(interval);
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// The evening of 31 December 2026, so the current year is the filled one.
class LastEveningClock final : public velmoran::Clock {
 public:
  Instant now() const override { return Instant::fromMillis(kYearStart + 365LL * 86'400'000 - 3'600'000); }
  std::chrono::steady_clock::time_point monotonicNow() const override { return std::chrono::steady_clock::now(); }
  std::chrono::milliseconds continuousNow() const override {
    return velmoran::SystemClock::shared().continuousNow();
  }
};

double threadCpuMillis() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (argc > 1) rowCount = std::atoi(argv[1]);
  if (argc > 2) sessionCount = std::atoi(argv[2]);
  QApplication application(argc, argv);
  QApplication::setFont(QFont(QStringLiteral("Noto Sans CJK SC")));
  velmoran::IslandTypeface::install();

  QTemporaryDir folder;
  const std::string path = (folder.path() + QStringLiteral("/ledger.sqlite")).toStdString();
  velmoran::SerialExecutor executor("ledger");
  velmoran::ledger::SQLiteStoreOptions options;
  options.databasePath = path;
  auto opened = executor.submit([options] { return velmoran::ledger::SQLiteStore::open(options); }).get();
  if (!opened.ok()) {
    std::fprintf(stderr, "cannot open the ledger\n");
    return 1;
  }
  std::unique_ptr<velmoran::ledger::SQLiteStore> store = std::move(opened.value());
  fill(path);

  // The query alone, on the ledger's executor.
  const Instant from = Instant::fromMillis(kYearStart);
  const Instant to = Instant::fromMillis(kYearStart + 365LL * 86'400'000);
  // The last day too: the window opens on the day, after a year of history.
  const Instant lastDay = Instant::fromMillis(to.millis - 86'400'000);
  // Wall time, and the executor thread's own CPU time: the machine may be
  // busy with other work, which the wall time counts and the CPU time not.
  std::vector<double> query, dayQuery, queryCpu, dayQueryCpu;
  std::size_t rows = 0, dayRows = 0;
  const auto timedQuery = [&](Instant start, Instant end, std::size_t& count, double* cpu) {
    return executor
        .submit([&] {
          QElapsedTimer timer;
          timer.start();
          const double cpuStart = threadCpuMillis();
          auto records = store->workIntervals(start, end);
          if (cpu) *cpu = threadCpuMillis() - cpuStart;
          count = records.ok() ? records->size() : 0;
          return static_cast<double>(timer.nsecsElapsed()) / 1e6;
        })
        .get();
  };
  for (int i = 0; i < kRuns; ++i) {
    double cpu = 0;
    query.push_back(timedQuery(from, to, rows, &cpu));
    queryCpu.push_back(cpu);
    dayQuery.push_back(timedQuery(lastDay, to, dayRows, &cpu));
    dayQueryCpu.push_back(cpu);
  }

  // The window's load: the year picked on a window showing 31 December,
  // until the rows are painted. A 1 ms timer on the GUI thread measures how
  // long its event loop stood still meanwhile.
  LastEveningClock clock;
  velmoran::QtScheduler scheduler(clock);
  velmoran::MemoryUserDefaults defaults;
  velmoran::state::AppState state(scheduler, defaults);
  velmoran::state::SQLiteStateLedger adapter(*store, executor, scheduler);
  // As the application wires it: the timeline reads on a connection and a
  // thread of their own.
  velmoran::SerialExecutor timeline("timeline");
  auto reader = velmoran::ledger::WorkIntervalReader::open(path);
  if (!reader.ok()) {
    std::fprintf(stderr, "cannot open the timeline's reader\n");
    return 1;
  }
  adapter.useTimelineReader(**reader, timeline);
  state.attachPersistence(adapter);
  QCoreApplication::processEvents();
  const auto environment =
      velmoran::windows::timelineEnvironment(QLocale(QLocale::Chinese, QLocale::China), QTimeZone(8 * 3600));
  std::vector<double> loads, stalls, shows, ledgerWaits;
  for (int i = 0; i < kRuns; ++i) {
    velmoran::windows::WorkTimelineWindow window(state, environment, velmoran::island::ColorScheme::Light);
    window.show();
    while (window.isLoading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    (void)window.grab();

    QElapsedTimer sinceTick;
    double longest = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, &window, [&] {
      longest = std::max(longest, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6);
      sinceTick.restart();
    });
    // A task on the ledger executor every millisecond, as hook events come.
    std::atomic<bool> probing{true};
    double ledgerWait = 0;
    std::thread prober([&] {
      while (probing) {
        const auto posted = std::chrono::steady_clock::now();
        executor.submit([] {}).wait();
        ledgerWait = std::max(
            ledgerWait, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - posted).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    QElapsedTimer timer;
    timer.start();
    sinceTick.start();
    ticker.start(1);
    window.setScope(velmoran::windows::TimelineScope::Year);
    while (window.isLoading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    probing = false;
    prober.join();
    ledgerWaits.push_back(ledgerWait);
    const double loaded = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    const QPixmap frame = window.grab();
    const double shown = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    // The stall of the answer itself ends at the next tick.
    QCoreApplication::processEvents();
    ticker.stop();
    longest = std::max(longest, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6);
    if (frame.isNull() || window.records().size() != rows) std::printf("run %d: no frame or rows missing\n", i);
    loads.push_back(loaded);
    shows.push_back(shown);
    stalls.push_back(longest);
  }

  std::printf("rows %zu of %d\n", rows, rowCount);
  std::printf("ledger query            %7.1f ms median, %7.1f ms worst of %d\n", median(query),
              *std::max_element(query.begin(), query.end()), kRuns);
  std::printf("  its CPU time          %7.1f ms median\n", median(queryCpu));
  std::printf("last-day query (%zu rows) %6.1f ms median, %7.1f ms worst\n", dayRows, median(dayQuery),
              *std::max_element(dayQuery.begin(), dayQuery.end()));
  std::printf("  its CPU time          %7.1f ms median\n", median(dayQueryCpu));
  std::printf("year load (read, shown) %7.1f ms median, %7.1f ms worst\n", median(loads),
              *std::max_element(loads.begin(), loads.end()));
  std::printf("  until painted         %7.1f ms median, %7.1f ms worst\n", median(shows),
              *std::max_element(shows.begin(), shows.end()));
  std::printf("longest GUI stall       %7.1f ms median, %7.1f ms worst\n", median(stalls),
              *std::max_element(stalls.begin(), stalls.end()));
  std::printf("ledger executor's longest task wait during a year load %5.1f ms median, %5.1f ms worst\n",
              median(ledgerWaits), *std::max_element(ledgerWaits.begin(), ledgerWaits.end()));
  adapter.cancelWorkIntervals();
  timeline.submit([&] { reader->reset(); }).wait();
  executor.submit([&] { store.reset(); }).wait();
  return 0;
}
