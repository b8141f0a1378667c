/*
 * Runs a repeating pass on the main thread and, beside it, a small state machine for each queued
 * retry. A pass hops to the worker queue for the failure summary and to the ledger queue when the
 * stale check is due, returning to the main thread before its next step; only its last step sets
 * the timer for the next pass. Callbacks are guarded twice: alive_ expires with the monitor, and
 * generation_ changes on each start and stop, so a callback of an earlier loop drops out. Retries
 * are not tied to the generation but to their own cancelled flag.
 */
#include "catalogs/codex_retry_monitor.h"

#include "catalogs/codex_monitor.h"
#include "catalogs/codex_turn_retry_client.h"
#include "intake/helper_failure_log.h"
#include "ledger/session_maintenance.h"
#include "ledger/sqlite_store.h"
#include "platform/blocking_io.h"
#include "platform/clock.h"

namespace velmoran::catalogs {

// Shared by workers_ and the callbacks in flight, so a worker taken out of the map stays readable
// until its last callback has run. That callback learns from `cancelled` that its result is no
// longer wanted.
struct CodexRetryMonitor::Worker {
  std::string sessionID;
  bool cancelled = false;
  std::optional<Scheduler::TaskId> timer;  // the wait after an active writer
  std::shared_ptr<CodexRetryCancellation> cancellation;  // of the attempt in progress
};

// The monitor holds the lasting reference to alive_, and callbacks take weak ones. Testing them is
// enough because the callbacks and the destructor share the main thread, so the monitor cannot go
// away between the test and the use.
CodexRetryMonitor::CodexRetryMonitor(CatalogLoopContext context, CodexMonitor& codex, TaskQueue& retryQueue,
                                     std::string helperFailureLogPath)
    : context_(std::move(context)),
      codex_(codex),
      retryQueue_(retryQueue),
      helperFailureLogPath_(std::move(helperFailureLogPath)),
      alive_(std::make_shared<CodexRetryMonitor*>(this)) {}

CodexRetryMonitor::~CodexRetryMonitor() { stop(); }

// Workers are left alone: a restart replaces the pass loop, and retries in progress carry on.
void CodexRetryMonitor::start() {
  if (timer_) context_.mainThread.cancel(*timer_);
  timer_.reset();
  running_ = true;
  pass(++generation_);
}

void CodexRetryMonitor::stop() {
  running_ = false;
  // A log read or stale check still in flight cannot be called back; its result finds another
  // generation and neither reaches the host nor sets a timer.
  ++generation_;
  if (timer_) context_.mainThread.cancel(*timer_);
  timer_.reset();
  // Each worker is marked before the map is emptied, because a step or result already posted holds
  // its own reference and would otherwise carry on.
  for (auto& [id, worker] : workers_) cancel(worker);
  workers_.clear();
}

void CodexRetryMonitor::pass(std::uint64_t generation) {
  timer_.reset();
  if (generation != generation_) return;
  context_.host.updateDesktopFollowTargets();
  // One instant serves the whole pass: the spacing of the stale check and the Codex cycle use it,
  // however long the reads in between take.
  const Instant now = context_.mainThread.clock().now();
  BlockingIO::run(
      context_.workers, context_.mainThread,
      [path = helperFailureLogPath_, now] { return intake::HelperFailureLog::readSummary(path, now); },
      [this, generation, now, weak = std::weak_ptr(alive_)](intake::HelperFailureSummary summary) {
        // The weak pointer comes first: generation_ is a member and must not be read once the
        // monitor is gone.
        if (weak.expired() || generation != generation_) return;
        context_.host.setHelperFailureSummary(std::move(summary));
        afterHelperFailures(generation, now);
      });
}

void CodexRetryMonitor::afterHelperFailures(std::uint64_t generation, Instant now) {
  if (!ledger::SessionMaintenance::shouldRunPeriodicCheck(lastNonCodexStaleMaintenanceAt_, now)) {
    return finishPass(generation, now);
  }
  // Stamped first: a failing check waits 300 s like a successful one.
  lastNonCodexStaleMaintenanceAt_ = now;
  ledger::SQLiteStore* store = context_.host.backendStore();
  if (store == nullptr) return finishPass(generation, now);
  using Outcome = Result<std::optional<std::vector<ledger::AgentSession>>, ledger::StoreError>;
  // There are three outcomes: an error, an empty optional when nothing was closed, which leaves
  // the host's sessions as they are, or the store's sessions read again after some were closed.
  BlockingIO::run(
      context_.ledger, context_.mainThread,
      [store, now]() -> Outcome {
        auto closed = ledger::SessionMaintenance::runPeriodicNonCodexCheck(*store, now);
        if (!closed.ok()) return Err(closed.error());
        if (closed->empty()) return std::optional<std::vector<ledger::AgentSession>>{};
        auto sessions = store->sessions();
        if (!sessions.ok()) return Err(sessions.error());
        return std::optional(std::move(sessions.value()));
      },
      [this, generation, now, weak = std::weak_ptr(alive_)](Outcome outcome) {
        if (weak.expired() || generation != generation_) return;
        if (!outcome.ok()) {
          context_.host.setBackendNotice("非 Codex 陈旧会话检查失败：" + outcome.error().description());
        } else if (outcome.value()) {
          context_.host.restoreLiveSessions(std::move(*outcome.value()));
        }
        // Reached after an error too, since finishPass alone sets the next timer and skipping it
        // would end the loop.
        finishPass(generation, now);
      });
}

void CodexRetryMonitor::finishPass(std::uint64_t generation, Instant now) {
  codex_.runCycle(now);
  for (const auto& id : context_.host.queuedCodexRetrySessionIDs()) ensureWorker(id);
  timer_ = context_.mainThread.schedule(kPassSeconds, [this, generation, weak = std::weak_ptr(alive_)] {
    if (!weak.expired()) pass(generation);
  });
}

void CodexRetryMonitor::ensureWorker(const std::string& sessionID) {
  if (workers_.count(sessionID) != 0) return;
  auto worker = std::make_shared<Worker>();
  worker->sessionID = sessionID;
  workers_[sessionID] = worker;
  // The worker is already registered when its first step is posted, so a second call before that
  // step runs finds the entry and adds nothing.
  context_.mainThread.post([this, worker, weak = std::weak_ptr(alive_)] {
    if (!weak.expired()) workerStep(worker);
  });
}

void CodexRetryMonitor::cancelWorker(const std::string& sessionID) {
  const auto it = workers_.find(sessionID);
  if (it == workers_.end()) return;
  cancel(it->second);
  workers_.erase(it);
}

void CodexRetryMonitor::cancel(const std::shared_ptr<Worker>& worker) {
  worker->cancelled = true;
  if (worker->timer) context_.mainThread.cancel(*worker->timer);
  worker->timer.reset();
  // Stopping the child waits for it: off the main thread.
  if (auto cancellation = std::move(worker->cancellation)) {
    // The lambda's own reference keeps the object alive after the worker has let go of it.
    context_.workers.post([cancellation] { cancellation->cancel(); });
  }
}

void CodexRetryMonitor::endWorker(const std::shared_ptr<Worker>& worker) {
  worker->cancellation.reset();
  const auto it = workers_.find(worker->sessionID);
  // Suppose a session is cancelled and queued again while its first worker still awaits a result.
  // The map then holds the second worker, and erasing by identifier alone would let a third start
  // beside it.
  if (it != workers_.end() && it->second == worker) workers_.erase(it);
}

// Entered from ensureWorker and again after each wait for an active writer. The host is asked anew
// each time, so a retry withdrawn during the wait ends without another attempt.
void CodexRetryMonitor::workerStep(const std::shared_ptr<Worker>& worker) {
  worker->timer.reset();
  if (worker->cancelled || !context_.host.isCodexRetryQueued(worker->sessionID)) return endWorker(worker);
  // Made anew for each attempt and stored before the retry is queued, so cancel() has something to
  // signal even while the attempt waits for a thread.
  worker->cancellation = std::make_shared<CodexRetryCancellation>();
  auto options = codex_.codexOptions();
  const std::weak_ptr<CodexRetryMonitor*> weak(alive_);
  // Runs on the retry's thread, where the monitor may already be gone, so it captures the
  // scheduler and the weak pointer but not `this`.
  auto onStarted = [&mainThread = context_.mainThread, weak, id = worker->sessionID](const std::string& turnID) {
    // Posted from the retry's thread before its result, so the host hears
    // of the started turn first.
    mainThread.post([weak, id, turnID] {
      if (auto self = weak.lock()) (*self)->context_.host.markCodexRetrySubmitted(id, turnID);
    });
  };
  BlockingIO::run(
      retryQueue_, context_.mainThread,
      [id = worker->sessionID, options = std::move(options), onStarted = std::move(onStarted),
       cancellation = worker->cancellation] {
        return CodexTurnRetryClient::runEmptyRetry(id, options, onStarted, cancellation.get());
      },
      [this, worker, weak](Result<CodexEmptyRetryResult, CodexTurnRetryError> result) {
        if (weak.expired()) return;
        worker->cancellation.reset();
        if (worker->cancelled) return endWorker(worker);  // the result is dropped
        if (result.ok()) {
          context_.host.finishCodexRetry(worker->sessionID, result.value());
          codex_.requestDirectoryRefresh(false);
          codex_.runCycle(context_.mainThread.clock().now());
          return endWorker(worker);
        }
        if (result.error().code == CodexTurnRetryError::Code::ActiveWriter) {
          // The worker stays registered while it waits, so a pass does not add another, and
          // cancel() can find the timer.
          worker->timer = context_.mainThread.schedule(kActiveWriterWaitSeconds, [this, worker, weak] {
            if (!weak.expired()) workerStep(worker);
          });
          return;
        }
        context_.host.markCodexRetryUnavailable(worker->sessionID, result.error().description());
        endWorker(worker);
      });
}

}  // namespace velmoran::catalogs
