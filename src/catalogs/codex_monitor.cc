/*
 * Runs one Codex cycle at a time: a check of local files, a directory refresh and a retry
 * inspection, in that order and each only when due. Files and the child are handled on workers,
 * the store is written on the ledger queue, and the host and schedule are updated on the main
 * thread. A shared Cycle carries ids, time and the lent child from callback to callback. While the
 * monitor lives, each path must end in finishCycle, or cycleRunning_ stays set and no later cycle
 * starts.
 */
#include "catalogs/codex_monitor.h"

#include <mutex>
#include <set>

#include "catalogs/codex_recent_rollout_starts.h"
#include "catalogs/codex_rollout_lifecycle.h"
#include "catalogs/codex_rollout_path_cache.h"
#include "catalogs/codex_session_index.h"
#include "catalogs/codex_thread_catalog_reader.h"
#include "catalogs/codex_turn_retry_client.h"
#include "ledger/sqlite_store.h"
#include "platform/blocking_io.h"
#include "platform/clock.h"

namespace velmoran::catalogs {

using ledger::AgentSessionState;
using ledger::StoreError;

// Held by shared_ptr because worker jobs keep a copy: a job still running after the monitor is
// destroyed has a valid cache.
struct CodexMonitor::IndexCache {
  std::mutex mu;  // guards cache
  CodexSessionIndexCache cache;

  // Re-reads the index when its stamp changed; blocking.
  std::pair<bool, std::vector<ledger::CodexThreadSummary>> reload(const std::string& home, Instant now) {
    // The lock covers the file read too, so a second caller waits for the first reload to end. The
    // summaries leave by value and need no lock afterwards.
    std::lock_guard lock(mu);
    const bool reloaded = cache.reloadIfModified(home, now);
    return {reloaded, cache.summaries()};
  }
};

// What one cycle took at its start, shared by its callbacks. Later steps use these ids and this
// time even if the host's sessions have changed since.
struct CodexMonitor::Cycle {
  CodexMonitoringCycleDue due;
  std::vector<std::string> activeSessionIDs;
  Instant now;
  std::vector<std::string> candidates;
  // The child the catalog read lends to the inspection; stopped on a worker.
  std::shared_ptr<CodexAppServerConnection> connection;
};

namespace {

// Drops a connection on a worker: stopping waits for the child (up to 2 s).
void stopOn(TaskQueue& workers, std::shared_ptr<CodexAppServerConnection> connection) {
  // A null pointer is accepted, so callers may pass a connection that was already handed on.
  if (!connection) return;
  workers.post([connection = std::move(connection)] { connection->stop(); });
}

// Works on a copy, so the monitor's own options keep their timeout.
CodexAppServerConnection::Options withTimeout(CodexAppServerConnection::Options options, double seconds) {
  options.timeoutSeconds = seconds;
  return options;
}

}  // namespace

// The default options read context_.home, so context_ has to be initialized before codexOptions_.
// Callbacks hold alive_ weakly: once the monitor is destroyed the pointer expires, and they return
// without touching it.
CodexMonitor::CodexMonitor(CatalogLoopContext context, std::optional<CodexAppServerConnection::Options> codexOptions)
    : context_(std::move(context)),
      codexOptions_(codexOptions ? std::move(*codexOptions)
                                 : CodexAppServerConnection::Options::forUser(std::nullopt, context_.home, std::nullopt,
                                                                              kAppServerTimeoutSeconds)),
      indexCache_(std::make_shared<IndexCache>()),
      alive_(std::make_shared<CodexMonitor*>(this)) {}

CodexMonitor::~CodexMonitor() = default;

std::vector<std::string> CodexMonitor::activeSessionIDs(const std::vector<ledger::AgentSession>& sessions) {
  // The set drops repeated ids and gives them in sorted order.
  std::set<std::string> ids;
  for (const auto& session : sessions) {
    if (session.provider == "codex" &&
        (session.state == AgentSessionState::Working || session.state == AgentSessionState::WaitingPlan)) {
      ids.insert(session.sessionID);
    }
  }
  return {ids.begin(), ids.end()};
}

void CodexMonitor::runCycle() { runCycle(context_.mainThread.clock().now()); }

void CodexMonitor::runCycle(Instant now) {
  if (cycleRunning_) return;  // nothing stamped: a later call hands the jobs out
  auto cycle = std::make_shared<Cycle>();
  cycle->activeSessionIDs = activeSessionIDs(context_.host.liveSessions());
  cycle->candidates = context_.host.codexRetryInspectionSessionIDs();
  cycle->now = now;
  // Taken only after the running test above, because jobs handed out here are expected to run in
  // this cycle. The second argument says whether there is anything to inspect.
  cycle->due = schedule_.takeDue(now, !cycle->candidates.empty());
  if (!cycle->due.checkLocalFiles && !cycle->due.refreshDirectory && !cycle->due.inspectRetries) return;
  // Set before the store test, since finishCycle is what clears it again.
  cycleRunning_ = true;
  if (context_.host.backendStore() == nullptr) return finishCycle(cycle);
  // Picks just one branch: runRefresh goes on to the inspection itself when that is due as well.
  const auto afterLocalFiles = [this, cycle, weak = std::weak_ptr(alive_)] {
    if (weak.expired()) return;
    if (cycle->due.refreshDirectory) return runRefresh(cycle);
    if (cycle->due.inspectRetries) return runInspection(cycle);
    finishCycle(cycle);
  };
  // Passes the rest of the cycle as the completion; a failed local check still calls it, so the
  // refresh and inspection are not lost.
  if (cycle->due.checkLocalFiles) return checkLocalFiles(cycle->activeSessionIDs, now, afterLocalFiles);
  afterLocalFiles();
}

void CodexMonitor::runRefresh(const std::shared_ptr<Cycle>& cycle) {
  // Carries the catalog and, if it is to be reused, the child from the worker to the main thread.
  // The initial result only lets Read be created empty; the worker replaces it.
  struct Read {
    Result<CodexThreadCatalogReadResult, CodexThreadCatalogError> result = CodexThreadCatalogReadResult{};
    std::shared_ptr<CodexAppServerConnection> connection;
  };
  CodexThreadCatalogReader::Request request;
  request.fullSync = cycle->due.fullDirectorySync;
  // Copied on the main thread so that the worker never reads schedule_.
  request.lastSyncAt = schedule_.lastSuccessfulDirectorySyncAt;
  BlockingIO::run(
      context_.workers, context_.mainThread,
      [request, options = withTimeout(codexOptions_, kAppServerTimeoutSeconds), cache = indexCache_,
       home = context_.home, now = cycle->now, share = cycle->due.inspectRetries]() mutable {
        Read read;
        // Shared with the inspection only when that is due too; a child that
        // cannot start leaves the reader to start its own.
        if (share) {
          if (auto started = CodexAppServerConnection::start(options); started.ok()) {
            read.connection = std::shared_ptr<CodexAppServerConnection>(std::move(started).value());
          }
        }
        // The reload flag is ignored here: the reader gets the summaries whether or not the index
        // changed.
        request.sessionIndexSummaries = cache->reload(home, now).second;
        read.result = CodexThreadCatalogReader::readWithFallback(request, options, now, read.connection.get());
        // The child is kept only if the catalog really came from it. After a failure or a fallback
        // it is stopped here, where blocking is allowed, and the inspection runs without a lent
        // child.
        if (read.connection && (!read.result.ok() || read.result->source != CodexThreadCatalogReadResult::Source::AppServer)) {
          read.connection->stop();
          read.connection.reset();
        }
        return read;
      },
      [this, cycle, weak = std::weak_ptr(alive_), &workers = context_.workers](Read read) {
        // The child must be stopped even when the monitor is gone. The queue is captured by itself
        // because context_ can no longer be reached through this.
        if (weak.expired()) return stopOn(workers, std::move(read.connection));
        cycle->connection = std::move(read.connection);
        // A failed refresh does not cancel an inspection that is due. The child is released first,
        // so that inspection does not use it.
        const auto fail = [this, cycle](const std::string& description) {
          releaseConnection(cycle);
          context_.host.setProviderHealth("codex", "会话目录失败：" + description);
          context_.host.setBackendNotice("无法刷新 Codex 本机会话列表：" + description);
          if (cycle->due.inspectRetries) return runInspection(cycle);
          finishCycle(cycle);
        };
        if (!read.result.ok()) return fail(read.result.error().description());
        ledger::SQLiteStore* store = context_.host.backendStore();
        if (store == nullptr) {  // the ledger closed meanwhile (shutdown)
          releaseConnection(cycle);
          return finishCycle(cycle);
        }
        // Shared because both the ledger job and the main-thread callback after it read the
        // result.
        auto result = std::make_shared<CodexThreadCatalogReadResult>(std::move(read.result).value());
        const bool fromAppServer = result->source == CodexThreadCatalogReadResult::Source::AppServer;
        // Catalog evidence for the active sessions' rows; with no identifiers
        // no rollout file is read.
        std::vector<ledger::CodexThreadSummary> activeRows;
        const std::set<std::string> active(cycle->activeSessionIDs.begin(), cycle->activeSessionIDs.end());
        for (const auto& summary : result->summaries) {
          if (active.count(summary.sessionID) != 0) activeRows.push_back(summary);
        }
        auto evidence = CodexRolloutLifecycle::terminalEvidence(activeRows, {}, context_.home, cycle->now);
        // An error and syncRecorded can both be set: the catalog was stored, but a later step
        // failed. sessions is filled only when all steps succeeded.
        struct Merged {
          std::optional<StoreError> error;
          bool syncRecorded = false;
          std::vector<ledger::AgentSession> sessions;
        };
        BlockingIO::run(
            context_.ledger, context_.mainThread,
            [store, result, fromAppServer, evidence = std::move(evidence), now = context_.mainThread.clock().now()] {
              Merged merged;
              const auto failed = [&merged](const StoreError& error) {
                merged.error = error;
                return merged;
              };
              // Summaries from a fallback are not synchronized as the catalog; in that case only
              // the index titles are updated.
              if (fromAppServer) {
                if (auto synced = store->synchronizeCodexThreadCatalog(result->summaries); !synced.ok()) {
                  return failed(synced.error());
                }
              }
              if (auto titled = store->updateCodexSessionTitles(result->indexOnlySummaries); !titled.ok()) {
                return failed(titled.error());
              }
              // Set after the titles, so a failure up to here leaves the sync unrecorded, while a
              // failure in the steps below does not undo it.
              merged.syncRecorded = fromAppServer;
              for (const auto& item : evidence) {
                if (auto applied = store->applyCodexTerminalEvidence(item); !applied.ok()) return failed(applied.error());
              }
              // Runs after the evidence, so it judges the sessions as the evidence left them.
              if (auto stale = store->inferStaleNoActivitySessions(
                      now, ledger::SQLiteStore::kStaleNoActivityThresholdSeconds, std::set<std::string>{"codex"});
                  !stale.ok()) {
                return failed(stale.error());
              }
              auto sessions = store->sessions();
              if (!sessions.ok()) return failed(sessions.error());
              merged.sessions = std::move(sessions.value());
              return merged;
            },
            [this, cycle, result, fromAppServer, fail, weak, &workers](Merged merged) {
              if (weak.expired()) return stopOn(workers, std::move(cycle->connection));
              // Comes before the error test because a stored catalog counts as synced even if a
              // later step failed. The time recorded is the cycle's start, not its end.
              if (merged.syncRecorded) schedule_.recordDirectorySync(cycle->now, cycle->due.fullDirectorySync);
              if (merged.error) return fail(merged.error->description());
              // Starts from the host's present previews and replaces only those the catalog
              // supplies, under keys such as "codex:abc". A summary without a preview leaves the
              // old one in place.
              auto previews = context_.host.liveRecentChatPreviews();
              for (const auto& summary : result->summaries) {
                if (summary.recentPreview) previews["codex:" + summary.sessionID] = *summary.recentPreview;
              }
              context_.host.setLiveRecentChatPreviews(std::move(previews));
              context_.host.restoreLiveSessions(std::move(merged.sessions));
              context_.host.updateDesktopFollowTargets();
              // A fallback is a successful refresh, yet the health text still carries the
              // app-server's error.
              context_.host.setProviderHealth(
                  "codex", fromAppServer ? std::string("会话目录读取正常")
                                         : "会话目录回退；app-server 失败：" +
                                               result->appServerError.value_or("Codex app-server 失败"));
              if (cycle->due.inspectRetries) return runInspection(cycle);
              finishCycle(cycle);
            });
      });
}

// Moves the lent child into the worker job, which leaves cycle->connection null. The job therefore
// stops the child itself, even if the monitor is destroyed meanwhile, and the release in
// finishCycle finds nothing to do.
void CodexMonitor::runInspection(const std::shared_ptr<Cycle>& cycle) {
  BlockingIO::run(
      context_.workers, context_.mainThread,
      [ids = cycle->candidates, options = withTimeout(codexOptions_, kAppServerTimeoutSeconds),
       connection = std::move(cycle->connection)] {
        auto snapshots = CodexTurnRetryClient::inspect(ids, options, connection.get());
        if (connection) connection->stop();
        return snapshots;
      },
      [this, cycle, weak = std::weak_ptr(alive_)](Result<std::vector<CodexTurnSnapshot>, CodexTurnRetryError> snapshots) {
        if (weak.expired()) return;
        // A failed inspection is not reported: the next one comes in 30 s.
        if (snapshots.ok()) context_.host.observeCodexTurnSnapshots(snapshots.value());
        finishCycle(cycle);
      });
}

void CodexMonitor::releaseConnection(const std::shared_ptr<Cycle>& cycle) {
  // Moving out empties the pointer, so a second release, as when fail is followed by finishCycle,
  // does nothing.
  stopOn(context_.workers, std::move(cycle->connection));
  cycle->connection.reset();
}

void CodexMonitor::finishCycle(const std::shared_ptr<Cycle>& cycle) {
  releaseConnection(cycle);
  // Cleared before the call below, which would otherwise return at once. A refresh requested
  // during the cycle thus starts now, with a new time.
  cycleRunning_ = false;
  if (schedule_.immediateDirectoryRefreshRequested) runCycle(context_.mainThread.clock().now());
}

// Scans files on a worker, applies the findings on the ledger queue, then tells the host on the
// main thread. It takes ids and time instead of a Cycle and accepts an empty done. If the monitor
// is destroyed on the way, done is not called.
void CodexMonitor::checkLocalFiles(std::vector<std::string> activeSessionIDs, Instant now,
                                   std::function<void()> done) {
  struct Scan {
    bool indexReloaded = false;
    std::vector<ledger::CodexThreadSummary> indexSummaries;
    std::vector<ledger::NormalizedEvent> starts;
    std::vector<ledger::CodexTerminalEvidence> evidence;
    std::set<std::string> orphanCandidates;
  };
  struct Outcome {
    std::optional<StoreError> titleError;  // the first title update; the check went on
    std::optional<StoreError> error;       // any later step; the check ended there
    std::optional<std::vector<ledger::AgentSession>> sessions;  // read when something changed
  };
  ledger::SQLiteStore* store = context_.host.backendStore();
  if (store == nullptr) {
    if (done) done();
    return;
  }
  BlockingIO::run(
      context_.workers, context_.mainThread,
      [cache = indexCache_, home = context_.home, ids = std::move(activeSessionIDs), now] {
        Scan scan;
        std::tie(scan.indexReloaded, scan.indexSummaries) = cache->reload(home, now);
        scan.starts = CodexRecentRolloutStarts::read(home, now);
        auto& paths = CodexRolloutPathCache::shared();
        // The path cache is given to the evidence search before the loop below asks it which ids
        // are absent, so the answers can reflect this scan.
        scan.evidence = CodexRolloutLifecycle::rolloutEvidence(home, ids, paths, now);
        // Sessions the last complete walk of the rollout folders found no file for.
        for (const auto& id : ids) {
          if (paths.isConfirmedAbsent(id)) scan.orphanCandidates.insert(id);
        }
        return scan;
      },
      [this, store, now, done = std::move(done), weak = std::weak_ptr(alive_)](Scan scan) mutable {
        if (weak.expired()) return;
        BlockingIO::run(
            context_.ledger, context_.mainThread,
            [store, scan = std::move(scan), now] {
              Outcome outcome;
              // A reloaded index alone counts as a change, even if the title update below fails.
              bool changed = scan.indexReloaded;
              if (scan.indexReloaded) {
                if (auto titled = store->updateCodexSessionTitles(scan.indexSummaries); !titled.ok()) {
                  // Noted but not fatal: the remaining steps do not depend on the titles.
                  outcome.titleError = titled.error();
                }
              }
              const auto failed = [&outcome](const StoreError& error) {
                outcome.error = error;
                return outcome;
              };
              bool startApplied = false;
              // Starts go in before the evidence, so a session whose start and end are both found
              // in the files can exist when its end is applied.
              for (const auto& event : scan.starts) {
                auto applied = store->recoverCodexRolloutStart(event);
                if (!applied.ok()) return failed(applied.error());
                // The store is called before the values are combined, so one applied start does
                // not cause the next to be skipped.
                startApplied = startApplied || applied.value();
              }
              if (startApplied) {
                // Sessions the starts created take their index titles now.
                if (auto titled = store->updateCodexSessionTitles(scan.indexSummaries); !titled.ok()) {
                  return failed(titled.error());
                }
                changed = true;
              }
              for (const auto& item : scan.evidence) {
                auto applied = store->applyCodexTerminalEvidence(item);
                if (!applied.ok()) return failed(applied.error());
                // An empty optional means that the evidence changed nothing.
                changed = changed || applied.value().has_value();
              }
              const std::set<std::string> codex{"codex"};
              auto stale = store->inferStaleNoActivitySessions(now, ledger::SQLiteStore::kStaleNoActivityThresholdSeconds,
                                                               codex);
              if (!stale.ok()) return failed(stale.error());
              // An empty candidate set closes nothing.
              auto orphans = store->inferStaleNoActivitySessions(
                  now, ledger::SQLiteStore::kCodexOrphanHookThresholdSeconds, codex, scan.orphanCandidates,
                  std::string("hook"));
              if (!orphans.ok()) return failed(orphans.error());
              changed = changed || !stale.value().empty() || !orphans.value().empty();
              // With no reload, applied start or evidence, and both inferred lists empty, sessions
              // stays unset and the host's list is left alone.
              if (changed) {
                auto sessions = store->sessions();
                if (!sessions.ok()) return failed(sessions.error());
                outcome.sessions = std::move(sessions.value());
              }
              return outcome;
            },
            [this, done = std::move(done), weak](Outcome outcome) {
              if (weak.expired()) return;
              // Both notices can be due in one run; the one for the later error is then set last.
              if (outcome.titleError) {
                context_.host.setBackendNotice("无法更新 Codex session_index 标题：" + outcome.titleError->description());
              }
              // error and sessions are never both set, because each failure returns before the
              // sessions are read.
              if (outcome.error) {
                context_.host.setBackendNotice("Codex 本地终止证据检查失败：" + outcome.error->description());
              } else if (outcome.sessions) {
                context_.host.restoreLiveSessions(std::move(*outcome.sessions));
                context_.host.updateDesktopFollowTargets();
              }
              // Called after errors too: the cycle waits for it to go on or to finish.
              if (done) done();
            });
      });
}

}  // namespace velmoran::catalogs
