// Measures what keeps the ledger true without hooks: the catalog merges the
// monitors run every 3 seconds, and the start-up maintenance.
//
//   catalog_merge [rows] [reads] [maintenance-sessions]
//
// 1. WorkBuddy and Antigravity: merges `rows` summaries (the application
//    reads 80) into a fresh ledger, first with statuses that synthesise an
//    event per row, then `reads` times unchanged, the monitors' usual case.
// 2. Codex: the same rows as threads, merged `reads` times.
// 3. Start-up maintenance over `maintenance-sessions` working sessions of
//    ten events each, half of them quiet for a day.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ledger/session_maintenance.h"
#include "ledger/sqlite_store.h"

using namespace velmoran;
using namespace velmoran::ledger;
using Steady = std::chrono::steady_clock;

namespace {

// Each block in main opens its own store under one temporary directory, builds its input in memory
// and hands the ledger call to measure, which prints a line of figures. Input times are offsets
// from one fixed instant, so rows and sessions have the same ages on every run. A store that won't
// open or a ledger call that returns an error ends the process, while maintenance failures are
// counted and printed. The order of calls matters inside a block: the first call changes the
// ledger, and the repeats after it measure the case where nothing is new.
constexpr std::int64_t kNow = 1'740'816'930'250;

double millisSince(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Median and worst of `runs` timed calls, in milliseconds.
void measure(const char* what, int runs, const std::function<void()>& call) {
  // Needs at least one run, because the worst time is read from the back of the list. With an even
  // count the median is the upper of the two middle times: index 100 of 200. With one run both
  // figures are the same.
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Steady::now();
    call();
    times.push_back(millisSince(start));
  }
  std::sort(times.begin(), times.end());
  std::printf("%-52s median %8.3f ms   max %8.3f ms   (%d runs)\n", what, times[times.size() / 2], times.back(), runs);
}

// The name becomes a directory of its own, so no block sees rows left by another. The caller owns
// the store, and the pointer is never an error case because a failed open exits here.
std::unique_ptr<SQLiteStore> openStore(const std::string& dir, const std::string& name) {
  SQLiteStoreOptions options;
  options.databasePath = dir + "/" + name + "/companion.sqlite";
  auto store = SQLiteStore::open(options);
  if (!store.ok()) {
    std::fprintf(stderr, "open: %s\n", store.error().description().c_str());
    std::exit(1);
  }
  return std::move(store).value();
}

// Exits on an error, so that a call which failed early isn't recorded as a fast one. The value
// itself is ignored.
template <typename T>
void check(const Result<T, StoreError>& result, const char* what) {
  if (!result.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, result.error().description().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 80;
  const int reads = argc > 2 ? std::atoi(argv[2]) : 200;
  const int maintenanceSessions = argc > 3 ? std::atoi(argv[3]) : 2000;
  // mkdtemp replaces the X's in place, so from here on the string holds the real directory name.
  std::string dir = (std::filesystem::temp_directory_path() / "catalog_merge_XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  const Instant now = Instant::fromMillis(kNow);

  {
    auto store = openStore(dir, "workbuddy");
    std::vector<WorkBuddySessionSummary> summaries;
    for (int i = 0; i < rows; ++i) {
      WorkBuddySessionSummary s;
      s.sessionID = "wb-" + std::to_string(i);
      s.title = "Task " + std::to_string(i);
      s.projectName = "project-" + std::to_string(i % 12);
      s.modelName = "model-x";
      // With 80 rows this gives 27 working, 27 waiting and 26 idle, so 54 rows have a status that
      // synthesises an event.
      s.rawStatus = i % 3 == 0 ? "working" : (i % 3 == 1 ? "waiting_permission" : "idle");
      // Rows are one second apart, newest first: row 0 is 1 s old and row 79 is 80 s old. Below
      // 3600 rows, each update stays later than the creation time an hour back.
      s.updatedAt = Instant::fromMillis(kNow - 1000L * (i + 1));
      s.createdAt = Instant::fromMillis(kNow - 3'600'000);
      summaries.push_back(std::move(s));
    }
    std::size_t changes = 0;
    // Run once, since only the first merge meets an empty ledger. The count is kept outside the
    // lambda to be printed after the timing.
    measure("WorkBuddy: first merge (events for 2 of 3 rows)", 1, [&] {
      auto merged = store->synchronizeWorkBuddyCatalog(summaries, now, std::nullopt);
      check(merged, "workbuddy");
      changes = merged->size();
    });
    std::printf("%-52s %zu of %d rows\n", "  synthesised and applied", changes, rows);
    measure("WorkBuddy: unchanged read merged again", reads, [&] {
      check(store->synchronizeWorkBuddyCatalog(summaries, now, std::nullopt), "workbuddy");
    });
  }

  {
    auto store = openStore(dir, "antigravity");
    std::vector<AntigravitySessionSummary> summaries;
    for (int i = 0; i < rows; ++i) {
      AntigravitySessionSummary s;
      s.sessionID = "ag-" + std::to_string(i);
      // Every fourth row is a child of the row just before it: ag-3 belongs to ag-2 and ag-7 to
      // ag-6. The parent has an even index, so it is working while its child is completed.
      if (i % 4 == 3) {
        s.parentSessionID = "ag-" + std::to_string(i - 1);
        s.agentType = "reviewer";
      }
      s.title = "Conversation " + std::to_string(i);
      s.projectName = "project-" + std::to_string(i % 12);
      s.normalizedStatus = i % 2 == 0 ? "working" : "completed";
      s.updatedAt = Instant::fromMillis(kNow - 1000L * (i + 1));
      s.createdAt = Instant::fromMillis(kNow - 3'600'000);
      summaries.push_back(std::move(s));
    }
    measure("Antigravity: first merge", 1,
            [&] { check(store->synchronizeAntigravityCatalog(summaries, now, std::nullopt), "antigravity"); });
    measure("Antigravity: unchanged read merged again", reads,
            [&] { check(store->synchronizeAntigravityCatalog(summaries, now, std::nullopt), "antigravity"); });
  }

  {
    auto store = openStore(dir, "codex");
    std::vector<CodexThreadSummary> threads;
    for (int i = 0; i < rows; ++i) {
      threads.push_back({"thread-" + std::to_string(i), "Thread " + std::to_string(i), std::string("project"),
                         std::nullopt, Instant::fromMillis(kNow - 3'600'000), Instant::fromMillis(kNow - 1000L * i),
                         std::nullopt});
    }
    // There is no separate first merge here, so the run that fills the empty ledger is among the
    // timed ones. It can show up in the maximum but hardly moves a median of 200.
    measure("Codex: thread catalog merged", reads,
            [&] { check(store->synchronizeCodexThreadCatalog(threads), "codex"); });
  }

  {
    auto store = openStore(dir, "maintenance");
    for (int s = 0; s < maintenanceSessions; ++s) {
      const std::string provider = s % 2 == 0 ? "workbuddy" : "codex";
      // The provider alternates by session and the age by pairs, so the two are mixed evenly:
      // sessions 0 and 1 are a day old, 2 and 3 ten minutes, with one of each provider in both
      // pairs. 2000 sessions give 500 of each combination.
      const std::int64_t base = s % 4 < 2 ? kNow - 86'400'000 : kNow - 600'000;
      for (int k = 0; k < 10; ++k) {
        NormalizedEvent e;
        e.provider = provider;
        e.source = "hook";
        e.sessionID = "s-" + std::to_string(s);
        e.eventID = e.sessionID + "-" + std::to_string(k);
        // A prompt followed by nine tool starts, with no event that ends a tool or the turn,
        // leaves the session at work.
        e.type = k == 0 ? AgentEventType::UserPrompt : AgentEventType::ToolStarted;
        e.payload = {{"tool_name", "Bash"}};
        e.payloadDigest = NormalizedEvent::digest(e.payload);
        e.occurredAt = Instant::fromMillis(base + k * 1000);
        check(store->apply(e), "apply");
      }
    }
    MaintenanceReport report;
    measure("Start-up maintenance (first run)", 1, [&] { report = SessionMaintenance::runStartup(*store, now); });
    // Printed before the next measurement, which overwrites the report.
    std::printf("%-52s %zu completed, %zu failed, over %d sessions\n", "  steps", report.completedSteps.size(),
                report.failures.size(), maintenanceSessions);
    measure("Start-up maintenance (nothing left to do)", 5,
            [&] { report = SessionMaintenance::runStartup(*store, now); });
  }

  // The peak covers the whole process, all four stores and their input included, so it can't be
  // put down to one block.
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %ld KiB\n", usage.ru_maxrss);
  std::filesystem::remove_all(dir);
  return 0;
}
