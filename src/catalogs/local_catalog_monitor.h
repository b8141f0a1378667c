#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "catalogs/catalog_database.h"
#include "catalogs/catalog_loop_host.h"
#include "ledger/normalized_event.h"
#include "platform/instant.h"
#include "platform/scheduler.h"

namespace velmoran::catalogs {

// Keeps the ledger and the island in step with WorkBuddy's or Antigravity's
// own session database while the application runs: a forced pass at start,
// then a pass 3 s after each pass ends. A pass takes the database's change
// stamp on a worker and stops when it has not moved; otherwise it reads the
// newest 80 rows there, merges them on the ledger executor, closes the
// provider's sessions idle for 6 h, reloads the live sessions and announces
// each session whose state the merge changed (unforced passes only).
//
// Main thread only. Owned by the application. stop() ends the loop and
// interrupts a database read in flight, so a worker is never held past
// shutdown by a slow database; destroying the monitor drops that pass's
// remaining steps (work already on the ledger executor still finishes
// there). The tool's database is only ever read, within a deadline; a read
// that fails sets the provider's health text and is tried again, its state
// of the database not counted as seen: the next pass waits 3 s after the
// first failure and twice as long after each further one, up to 5 min,
// however the file changes meanwhile, until a read succeeds.
class LocalCatalogMonitor {
 public:
  enum class Tool { WorkBuddy, Antigravity };
  static constexpr double kPollSeconds = 3;
  static constexpr double kMaxRetrySeconds = 300;
  static constexpr int kRowLimit = 80;

  LocalCatalogMonitor(Tool tool, CatalogLoopContext context);
  ~LocalCatalogMonitor();
  LocalCatalogMonitor(const LocalCatalogMonitor&) = delete;
  LocalCatalogMonitor& operator=(const LocalCatalogMonitor&) = delete;

  // Cancels a running loop, stamps the start time and starts a new loop
  // whose first pass is forced and runs at once.
  void start();
  // Ends the loop: a sleeping loop at once, one in a pass after that pass,
  // whose database read is interrupted.
  void stop();
  // One pass outside the loop (the connect action asks for a forced one);
  // `done` runs on the main thread when it ended.
  void sync(bool force, std::function<void()> done = {});

  bool isRunning() const { return running_; }
  const std::optional<CatalogDatabaseStamp>& lastStamp() const { return lastStamp_; }
  std::optional<Instant> startedAt() const { return startedAt_; }
  std::string_view provider() const;
  std::string databasePath() const;

 private:
  struct ReadResult;
  struct MergeResult;
  void loopPass(std::uint64_t generation, bool force);
  void afterRead(ReadResult read, bool force, std::function<void()> done);
  void afterMerge(MergeResult merged, bool force, std::function<void()> done);

  Tool tool_;
  CatalogLoopContext context_;
  bool running_ = false;
  std::uint64_t generation_ = 0;
  std::optional<Scheduler::TaskId> timer_;
  std::optional<CatalogDatabaseStamp> lastStamp_;
  std::optional<Instant> startedAt_;
  // The wait after the last failed read; none since a read succeeded.
  std::optional<double> retryWait_;
  // Stops the reads started before stop(); reads after it get a new one.
  std::shared_ptr<CatalogReadStop> stopReads_ = std::make_shared<CatalogReadStop>();
  // Work handed to other threads holds this weakly: a monitor that is gone
  // is never called back.
  std::shared_ptr<LocalCatalogMonitor*> alive_;
};

}  // namespace velmoran::catalogs
