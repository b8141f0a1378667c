#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "catalogs/catalog_database.h"
#include "catalogs/catalog_loop_host.h"
#include "ledger/normalized_event.h"
#include "platform/file_identity.h"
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
// Reads are paced by what they cost, so that they take at most about 5 % of
// one core whatever the database: the next read waits at least 20 times the
// CPU time the last one took on its worker, and never less than the 3-s
// pass; until then passes take the stamp only. An ordinary database (80
// rows, milliseconds) is read at the first pass after each change. A read
// that fails cheaply (a lock held past the busy time-out, a file that is not
// a database) is tried again on the same terms; one that runs past its
// deadline also waits 3 s after the first such failure and twice as long
// after each further one, up to 5 min, however the file changes meanwhile,
// until a read succeeds. A database that goes away or is replaced by another
// file starts afresh, with no wait: renamed over, or removed and created
// again between two passes. The file read last is held by an O_PATH
// descriptor until a pass finds another or none (see FileIdentity), so a
// file created anew never takes its inode number. Forced passes read at
// once.
//
// Main thread only. Owned by the application. stop() ends the loop and
// interrupts a database read in flight, so a worker is never held past
// shutdown by a slow database; destroying the monitor drops that pass's
// remaining steps (work already on the ledger executor still finishes
// there). The tool's database is only ever read, within a deadline; a read
// that fails sets the provider's health text and is tried again, its state
// of the database not counted as seen.
class LocalCatalogMonitor {
 public:
  enum class Tool { WorkBuddy, Antigravity };
  static constexpr double kPollSeconds = 3;
  static constexpr double kMaxRetrySeconds = 300;
  static constexpr int kRowLimit = 80;
  // The least wait after a read, in multiples of its CPU time.
  static constexpr int kCostFactor = 20;

  // How each read is bounded and measured, on the worker that runs it. The
  // application keeps the defaults; a test sets its own. Both are called
  // from worker threads.
  struct ReadBudget {
    // The longest a read may run.
    std::function<std::chrono::milliseconds()> deadline = [] { return CatalogReadLimits{}.deadline; };
    // Runs a read and gives what it cost: by default the CPU time the
    // calling thread spent in it.
    std::function<std::chrono::nanoseconds(const std::function<void()>& read)> measure = measureThreadCpu;
  };
  static std::chrono::nanoseconds measureThreadCpu(const std::function<void()>& read);

  LocalCatalogMonitor(Tool tool, CatalogLoopContext context);
  LocalCatalogMonitor(Tool tool, CatalogLoopContext context, ReadBudget budget);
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
  void forgetSource();
  void pace(const ReadResult& read);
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
  ReadBudget budget_;
  // The file the last read found, held until another is found or none; the
  // pacing below is about it alone.
  std::optional<FileIdentity> source_;
  // Monotonic time before which no unforced pass reads; none when the next
  // pass may.
  std::optional<std::chrono::steady_clock::time_point> nextReadAt_;
  // The wait after the last read that ran past its deadline; none since a
  // read succeeded or the source changed.
  std::optional<double> retryWait_;
  // Stops the reads started before stop(); reads after it get a new one.
  std::shared_ptr<CatalogReadStop> stopReads_ = std::make_shared<CatalogReadStop>();
  // Work handed to other threads holds this weakly: a monitor that is gone
  // is never called back.
  std::shared_ptr<LocalCatalogMonitor*> alive_;
};

}  // namespace velmoran::catalogs
