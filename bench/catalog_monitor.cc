// Measures what the catalog monitors cost while the application runs.
//
//   catalog_monitor [idle-seconds]
//
// 1. An unchanged WorkBuddy database: the change stamp each 3-s poll takes
//    (two lstat calls, the database and its -wal), beside one bare lstat.
// 2. A changed one with 80 rows: reading them and the monitor's ledger work
//    (merge, stale rule, session list), every row changing state each time.
// 3. Idle: every loop running (both catalog monitors, the Codex cycle and
//    the retry heartbeat) on a real-time main loop for `idle-seconds`, with
//    the WorkBuddy and Antigravity databases present and no `codex` found;
//    the process's CPU time over that wall time.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "catalogs/antigravity_catalog_reader.h"
#include "catalogs/catalog_loop_host.h"
#include "catalogs/codex_monitor.h"
#include "catalogs/codex_retry_monitor.h"
#include "catalogs/local_catalog_monitor.h"
#include "catalogs/workbuddy_catalog_reader.h"
#include "ledger/sqlite_store.h"
#include "platform/app_paths.h"
#include "platform/clock.h"
#include "platform/scheduler.h"
#include "platform/serial_executor.h"
#include "platform/worker_pool.h"
#include "pump_scheduler.h"

using namespace velmoran;
using namespace velmoran::catalogs;
using Steady = std::chrono::steady_clock;

namespace {

// The benchmark builds a throwaway home with two tool databases and a ledger, and main keeps a
// writing connection open to each tool database throughout. Rows go from the writer through the
// catalog reader into the ledger store, and in the last part the monitors take that path
// themselves, with QuietHost in place of the application. The parts must run in this order: the
// first needs a database nobody writes to, the second rewrites it before every timed call, and the
// third hands the store over to the ledger executor, which also destroys it. In the timed database
// steps an unexpected result exits with a nonzero code.
double microsSince(Steady::time_point start) {
  return std::chrono::duration<double, std::micro>(Steady::now() - start).count();
}

// `prepare`, when given, runs before each call outside the timing.
void measure(const char* what, int runs, const std::function<void()>& call,
             const std::function<void()>& prepare = {}) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    if (prepare) prepare();
    // The clock starts after the preparation, so its cost stays out of the sample.
    const auto start = Steady::now();
    call();
    times.push_back(microsSince(start));
  }
  std::sort(times.begin(), times.end());
  // For 200 runs the p99 is index 198, the second slowest; for 20000 it is index 19800. Up to 100
  // runs it is simply the slowest one.
  std::printf("%-58s median %10.1f us   p99 %10.1f us   (%d runs)\n", what, times[times.size() / 2],
              times[times.size() * 99 / 100], runs);
}

// Exits on any SQL error, so callers need no check. SQLite may leave the message null, hence the
// fallback text.
void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", error ? error : "?");
    std::exit(1);
  }
}

// The caller owns the connection and has to close it. While it is open the -wal file stays beside
// the database; SQLite normally removes that file when the last connection closes.
sqlite3* createDatabase(const std::string& path, const char* schema) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::exit(1);
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, schema);
  return db;
}

// The writer below fills seven of these twelve columns and leaves the others NULL.
constexpr const char* kWorkBuddySchema =
    "CREATE TABLE sessions (id TEXT PRIMARY KEY, cwd TEXT, title TEXT, custom_title TEXT, status TEXT,"
    " created_at INTEGER, updated_at INTEGER, last_activity_at INTEGER, deleted_at INTEGER,"
    " is_background_automation INTEGER, model TEXT, transport TEXT)";
constexpr const char* kAntigravitySchema =
    "CREATE TABLE conversation_summaries (conversation_id TEXT PRIMARY KEY, title TEXT,"
    " last_modified_time TEXT, last_user_input_time TEXT, workspace_uris TEXT, status TEXT,"
    " parent_conversation_id TEXT, agent_name TEXT, nesting_depth INTEGER, not_fully_idle INTEGER, killed INTEGER)";

void writeWorkBuddyRows(sqlite3* db, int rows, const std::string& status, std::int64_t updatedAt) {
  // One transaction for all rows, so a reader sees either the old set or the new one, never a
  // mixture.
  exec(db, "BEGIN");
  for (int i = 0; i < rows; ++i) {
    // The id is the primary key, so writing again replaces the same rows and the count stays at
    // 80, which main checks. Times are in seconds, with creation an hour before the update.
    exec(db, "INSERT OR REPLACE INTO sessions (id, cwd, title, status, created_at, updated_at, model) VALUES ('wb-" +
                 std::to_string(i) + "', '/home/u/project-" + std::to_string(i) + "', 'Task " + std::to_string(i) +
                 "', '" + status + "', " + std::to_string(updatedAt - 3600) + ", " + std::to_string(updatedAt) +
                 ", 'model')");
  }
  exec(db, "COMMIT");
}

// Keeps only what the loops need to do their ledger work: a borrowed store pointer and the last
// session list given to it. Everything else is dropped or answered with empty or false, so the
// idle figure holds no interface work and no queued retry.
class QuietHost final : public CatalogLoopHost {
 public:
  ledger::SQLiteStore* store = nullptr;
  std::vector<ledger::AgentSession> sessions;
  ledger::SQLiteStore* backendStore() override { return store; }
  std::vector<ledger::AgentSession> liveSessions() const override { return sessions; }
  void restoreLiveSessions(std::vector<ledger::AgentSession> list) override { sessions = std::move(list); }
  void setProviderHealth(const std::string&, std::string) override {}
  void setBackendNotice(std::string) override {}
  bool isHookInstalled(std::string_view) const override { return false; }
  std::map<std::string, std::string> liveRecentChatPreviews() const override { return {}; }
  void setLiveRecentChatPreviews(std::map<std::string, std::string>) override {}
  void setHelperFailureSummary(intake::HelperFailureSummary) override {}
  std::vector<std::string> codexRetryInspectionSessionIDs() const override { return {}; }
  void observeCodexTurnSnapshots(const std::vector<CodexTurnSnapshot>&) override {}
  std::vector<std::string> queuedCodexRetrySessionIDs() const override { return {}; }
  bool isCodexRetryQueued(const std::string&) const override { return false; }
  void markCodexRetrySubmitted(const std::string&, const std::string&) override {}
  void finishCodexRetry(const std::string&, const CodexEmptyRetryResult&) override {}
  void markCodexRetryUnavailable(const std::string&, const std::string&) override {}
  void updateDesktopFollowTargets() override {}
  void announceStateChange(const ledger::AgentSession&, const ledger::NormalizedEvent&) override {}
};

// User plus system time of all the process's threads, so work done on the pools and the ledger
// executor is counted too.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const double idleSeconds = argc > 1 ? std::atof(argv[1]) : 60;
  char pattern[] = "/tmp/velmoran-bench-XXXXXX";
  const std::string home = mkdtemp(pattern);
  // Whole seconds, the unit of the database rows; it is multiplied by 1000 again where the ledger
  // needs an instant.
  const std::int64_t now = SystemClock::shared().now().millis / 1000;

  const std::string workBuddyPath = WorkBuddyCatalogReader::defaultDatabasePath(home);
  sqlite3* workBuddy = createDatabase(workBuddyPath, kWorkBuddySchema);
  writeWorkBuddyRows(workBuddy, 80, "idle", now - 60);
  sqlite3* antigravity = createDatabase(AntigravityCatalogReader::defaultDatabasePath(home), kAntigravitySchema);
  exec(antigravity, "INSERT INTO conversation_summaries (conversation_id, title, last_modified_time, status) VALUES "
                    "('ag-1', 'Conversation', '2026-01-01T00:00:00Z', 'CASCADE_RUN_STATUS_IDLE')");

  std::printf("1. Unchanged WorkBuddy database\n");
  measure("one lstat of the database (the floor)", 20000, [&] {
    struct stat st {};
    ::lstat(workBuddyPath.c_str(), &st);
  });
  // Taken after the rows are written, and nothing writes to this database until part 2. Each later
  // stamp must therefore be equal, and a difference stops the run because the database would not
  // be the unchanged one being measured.
  const auto stamp = WorkBuddyCatalogReader::currentStamp(workBuddyPath);
  measure("change stamp (database and -wal)", 20000, [&] {
    if (WorkBuddyCatalogReader::currentStamp(workBuddyPath) != stamp) std::exit(2);
  });

  std::printf("2. Changed WorkBuddy database, 80 rows\n");
  ledger::SQLiteStoreOptions options;
  options.databasePath = AppPaths::forHome(home).ledgerPath();
  auto opened = ledger::SQLiteStore::open(options);
  if (!opened.ok()) return 1;
  auto store = std::move(opened).value();
  measure("read 80 rows", 200, [&] {
    const auto rows = WorkBuddyCatalogReader::readSummaries(workBuddyPath);
    if (!rows.ok() || rows->size() != 80) std::exit(3);
  });
  int round = 0;
  // Enough runs for the p99 to be a percentile rather than the slowest run;
  // writing the test rows is left out of the figure.
  const auto writeRows = [&] {
    // The status flips each round, so all 80 rows differ from what the ledger last merged. The
    // update time moves on by a second as well: round 0 writes now - 200 and round 199 writes now
    // - 1, always newer than the round before and still in the past.
    writeWorkBuddyRows(workBuddy, 80, round % 2 == 0 ? "working" : "completed", now - 200 + round);
    ++round;
  };
  const auto merge = [&] {
    const Instant at = SystemClock::shared().now();
    auto read = WorkBuddyCatalogReader::readSummaries(workBuddyPath);
    if (!read.ok()) std::exit(3);
    auto changes = store->synchronizeWorkBuddyCatalog(*read, at, Instant::fromMillis((now - 7200) * 1000));
    // Anything but 80 changes means the rows were not all seen as changed, and the timing would
    // describe a lighter merge.
    if (!changes.ok() || changes->size() != 80) {
      std::fprintf(stderr, "merge: %zu changes\n", changes.ok() ? changes->size() : 0);
      std::exit(4);
    }
    // These two calls run for their cost, so only success is checked. The exit code tells which
    // step failed: 3 the read, 4 the merge, 5 the stale rule, 6 the session list.
    if (!store->inferStaleNoActivitySessions(at, 21600, std::set<std::string>{"workbuddy"}).ok()) std::exit(5);
    if (!store->sessions().ok()) std::exit(6);
  };
  measure("read, merge (80 state changes), stale rule, session list", 200, merge, writeRows);

  std::printf("3. Idle, every loop running for %.0f s\n", idleSeconds);
  {
    // Declared before the monitors so that they outlive them: locals are destroyed in reverse
    // order, and the monitors are built on these objects through the context.
    pump_scheduler::PumpScheduler mainThread;
    WorkerPool workers("bench-workers", 4);
    SerialExecutor ledgerQueue("bench-ledger");
    WorkerPool retries("bench-retries", 1);
    QuietHost host;
    host.store = store.get();
    CatalogLoopContext context{mainThread, workers, ledgerQueue, host, home};
    CodexAppServerConnection::Options codexOptions;
    codexOptions.home = home;
    // Together with the throwaway home this keeps the result independent of any codex installed on
    // the machine.
    codexOptions.path = "/nonexistent";
    codexOptions.applicationPATH = std::nullopt;
    // The ledger is the loops' from here on: only its executor touches it.
    LocalCatalogMonitor workBuddyMonitor(LocalCatalogMonitor::Tool::WorkBuddy, context);
    LocalCatalogMonitor antigravityMonitor(LocalCatalogMonitor::Tool::Antigravity, context);
    CodexMonitor codex(context, codexOptions);
    CodexRetryMonitor heartbeat(context, codex, retries, AppPaths::forHome(home).helperFailureLogPath());
    // Warm-up: the first passes merge what the databases hold.
    heartbeat.start();
    workBuddyMonitor.start();
    antigravityMonitor.start();
    // Five seconds is longer than one 3-second poll. The CPU counter is read only afterwards,
    // which keeps the first merges out of the idle figure.
    mainThread.runFor(5);
    const double cpuBefore = cpuSeconds();
    const auto start = Steady::now();
    mainThread.runFor(idleSeconds);
    // The elapsed time is measured rather than taken from the argument, so a wait that overruns
    // doesn't distort the share. For example, 0.06 s of CPU in 60 s prints as 0.1 % of a core.
    const double wall = microsSince(start) / 1e6;
    const double cpu = cpuSeconds() - cpuBefore;
    std::printf("%-58s %.3f s CPU in %.1f s: %.3f %% of a core\n", "all loops idle", cpu, wall, 100 * cpu / wall);
    heartbeat.stop();
    workBuddyMonitor.stop();
    antigravityMonitor.stop();
    // The store is destroyed on the executor that has been using it, and the wait holds main until
    // that is done. The loops are stopped first because the host's pointer to the store is no
    // longer valid after this.
    ledgerQueue.submit([&] { store.reset(); }).wait();
  }
  sqlite3_close(workBuddy);
  sqlite3_close(antigravity);
  std::filesystem::remove_all(home);
  return 0;
}
