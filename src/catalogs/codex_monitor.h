#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogs/catalog_loop_host.h"
#include "catalogs/codex_app_server_connection.h"
#include "catalogs/codex_monitoring_schedule.h"
#include "platform/instant.h"

namespace velmoran::catalogs {

// Keeps the ledger in step with Codex's own data between hook events.
//
// runCycle() asks the schedule which jobs are due and, when any is, starts
// the one cycle task, which runs them in order: the local-file check, the
// directory refresh (the thread catalog through the app-server, or the
// session index when that fails; merged into the ledger with titles,
// catalog terminal evidence and the 6 h stale rule; reply previews; a reload
// of the live sessions) and the inspection of the latest turns of retry
// candidates. When both the refresh and the inspection are due, one
// app-server child serves both. A call while the task runs does nothing; an
// immediate refresh request made meanwhile makes the task run the cycle
// again when it ends.
//
// checkLocalFiles() brings the ledger in line with Codex's files alone:
// index titles, turns started recently that never reached the ledger, turns
// the rollout files show ended, 6 h stale sessions, and hook-only sessions
// idle 15 min without any rollout file.
//
// Main thread only. Reading the index and rollout files, starting and
// stopping app-server children and the catalog read run on the workers; the
// ledger calls on the ledger executor. Destroying the monitor drops the
// remaining steps of a running task (its child is still stopped, on a
// worker). Codex's files are only ever read.
class CodexMonitor {
 public:
  static constexpr double kAppServerTimeoutSeconds = 20;

  // `codexOptions` say how to find and start `codex` (their timeout is
  // replaced per job); by default the user's own on this application's PATH.
  explicit CodexMonitor(CatalogLoopContext context,
                        std::optional<CodexAppServerConnection::Options> codexOptions = std::nullopt);
  ~CodexMonitor();
  CodexMonitor(const CodexMonitor&) = delete;
  CodexMonitor& operator=(const CodexMonitor&) = delete;

  void runCycle(Instant now);
  void runCycle();  // at the clock's now
  // Requests a directory refresh for the next cycle; callers run the cycle next.
  void requestDirectoryRefresh(bool immediate) { schedule_.requestDirectoryRefresh(immediate); }
  // `done` runs on the main thread when the check ended (also after a failure).
  void checkLocalFiles(std::vector<std::string> activeSessionIDs, Instant now, std::function<void()> done = {});

  bool isCycleRunning() const { return cycleRunning_; }
  const CodexMonitoringSchedule& schedule() const { return schedule_; }
  const CodexAppServerConnection::Options& codexOptions() const { return codexOptions_; }

  // The Codex sessions working or waiting on a plan, whose turns the files
  // and the catalog may show ended.
  static std::vector<std::string> activeSessionIDs(const std::vector<ledger::AgentSession>& sessions);

 private:
  struct Cycle;
  struct IndexCache;
  void runRefresh(const std::shared_ptr<Cycle>& cycle);
  void runInspection(const std::shared_ptr<Cycle>& cycle);
  void finishCycle(const std::shared_ptr<Cycle>& cycle);
  void releaseConnection(const std::shared_ptr<Cycle>& cycle);

  CatalogLoopContext context_;
  CodexAppServerConnection::Options codexOptions_;
  CodexMonitoringSchedule schedule_;
  bool cycleRunning_ = false;
  // The cached session index, read on the workers under its own lock.
  std::shared_ptr<IndexCache> indexCache_;
  std::shared_ptr<CodexMonitor*> alive_;
};

}  // namespace velmoran::catalogs
