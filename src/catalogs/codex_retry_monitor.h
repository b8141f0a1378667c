#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "catalogs/catalog_loop_host.h"
#include "platform/instant.h"
#include "platform/scheduler.h"

namespace velmoran::catalogs {

class CodexMonitor;
class CodexRetryCancellation;

// The application's 30-second heartbeat and the workers of queued Codex
// empty-input retries.
//
// Each pass (the first at start, then one 30 s after each pass ends):
// updates the desktop bridge's follow targets, reads the hook helper's
// failure summary, runs the stale check of WorkBuddy, Antigravity and
// DeepSeek Harness sessions at most every 300 s, runs the Codex monitoring
// cycle, and makes sure each queued retry has a worker.
//
// A worker asks the app-server for an empty-input turn on its session's
// thread while the retry stays queued, tells the host when the turn started
// and how it ended, and tries again 5 s after Codex reports another writer
// on the thread. At most one worker runs per session: a worker removes its
// registration only while it still holds it, so a cancelled worker never
// makes room for a second one.
//
// Main thread only. Retries block a thread of `retryQueue` for as long as
// the turn runs (up to two hours); cancelling one stops its child from
// CatalogLoopContext::workers. Destroying the monitor cancels everything.
class CodexRetryMonitor {
 public:
  static constexpr double kPassSeconds = 30;
  static constexpr double kActiveWriterWaitSeconds = 5;

  // `codex` runs the cycle and takes refresh requests; `retryQueue` runs the
  // retries; both outlive the monitor. `helperFailureLogPath` is the hook
  // helper's failure log.
  CodexRetryMonitor(CatalogLoopContext context, CodexMonitor& codex, TaskQueue& retryQueue,
                    std::string helperFailureLogPath);
  ~CodexRetryMonitor();
  CodexRetryMonitor(const CodexRetryMonitor&) = delete;
  CodexRetryMonitor& operator=(const CodexRetryMonitor&) = delete;

  // Cancels a running loop and starts a new one with a pass at once.
  void start();
  // Cancels the loop and every worker.
  void stop();
  // Starts the session's worker unless one is registered (the store's
  // request callback, and every pass for each queued session).
  void ensureWorker(const std::string& sessionID);
  // Cancels and unregisters the session's worker (the store's callback for
  // a retry ignored or obsolete); it ends without telling the store anything.
  void cancelWorker(const std::string& sessionID);

  // The start-up maintenance ran its non-Codex stale check at `at`: the
  // periodic one waits 300 s from there.
  void noteNonCodexStaleMaintenance(Instant at) { lastNonCodexStaleMaintenanceAt_ = at; }

  bool isRunning() const { return running_; }
  bool hasWorker(const std::string& sessionID) const { return workers_.count(sessionID) != 0; }
  std::optional<Instant> lastNonCodexStaleMaintenanceAt() const { return lastNonCodexStaleMaintenanceAt_; }

 private:
  struct Worker;
  void pass(std::uint64_t generation);
  void afterHelperFailures(std::uint64_t generation, Instant now);
  void finishPass(std::uint64_t generation, Instant now);
  void workerStep(const std::shared_ptr<Worker>& worker);
  void endWorker(const std::shared_ptr<Worker>& worker);
  void cancel(const std::shared_ptr<Worker>& worker);

  CatalogLoopContext context_;
  CodexMonitor& codex_;
  TaskQueue& retryQueue_;
  std::string helperFailureLogPath_;
  bool running_ = false;
  std::uint64_t generation_ = 0;
  std::optional<Scheduler::TaskId> timer_;
  std::optional<Instant> lastNonCodexStaleMaintenanceAt_;
  std::map<std::string, std::shared_ptr<Worker>> workers_;
  std::shared_ptr<CodexRetryMonitor*> alive_;
};

}  // namespace velmoran::catalogs
