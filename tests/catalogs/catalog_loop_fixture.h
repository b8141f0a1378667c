/*
 * Test support that runs catalog loops against a real ledger database while the test's own thread
 * plays the main thread. LoopRig opens the store on the ledger executor, hands the loops a context
 * and pumps the manual scheduler. RecordingHost answers the loops' questions from public fields
 * that the test fills, and keeps what they report in others. A test builds its loops from
 * context(), starts them, calls settle() or advance(), and then reads the host's fields.
 */
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogs/catalog_loop_host.h"
#include "ledger/sqlite_store.h"
#include "platform/serial_executor.h"
#include "platform/worker_pool.h"
#include "support/manual_scheduler.h"
#include "support/temp_home.h"

namespace velmoran::catalog_loop_fixture {

// The application side of the catalog loops, recording what they tell it.
class RecordingHost final : public catalogs::CatalogLoopHost {
 public:
  // Not owned. LoopRig points it at its store, leaves it null when the ledger failed to open, and
  // clears it before the store goes away.
  ledger::SQLiteStore* store = nullptr;
  std::vector<ledger::AgentSession> sessions;
  int restores = 0;
  std::map<std::string, std::string> health;
  std::vector<std::string> notices;
  std::map<std::string, bool> hooks;
  std::map<std::string, std::string> previews;
  std::optional<intake::HelperFailureSummary> helperFailures;
  int helperFailureUpdates = 0;  // one per pass of the retry monitor
  std::vector<std::string> inspectionCandidates;
  std::vector<std::vector<catalogs::CodexTurnSnapshot>> snapshots;
  // Filled by the test. A submitted retry stays in the list; finishing it or marking it
  // unavailable takes it out.
  std::vector<std::string> queued;
  std::vector<std::string> retryLog;  // "submitted id turn", "finished id status", "unavailable id message"
  int followUpdates = 0;
  std::vector<std::string> announcements;  // session identifiers

  ledger::SQLiteStore* backendStore() override { return store; }
  std::vector<ledger::AgentSession> liveSessions() const override { return sessions; }
  void restoreLiveSessions(std::vector<ledger::AgentSession> list) override {
    // The list is replaced as a whole, so a pointer that session() gave out earlier must not be
    // used after this.
    sessions = std::move(list);
    ++restores;
  }
  void setProviderHealth(const std::string& provider, std::string text) override { health[provider] = std::move(text); }
  void setBackendNotice(std::string text) override { notices.push_back(std::move(text)); }
  bool isHookInstalled(std::string_view provider) const override {
    const auto it = hooks.find(std::string(provider));
    // A provider the test has not set counts as not installed, and find() keeps the question from
    // adding an entry.
    return it != hooks.end() && it->second;
  }
  std::map<std::string, std::string> liveRecentChatPreviews() const override { return previews; }
  void setLiveRecentChatPreviews(std::map<std::string, std::string> map) override { previews = std::move(map); }
  void setHelperFailureSummary(intake::HelperFailureSummary summary) override {
    helperFailures = std::move(summary);
    ++helperFailureUpdates;
  }
  std::vector<std::string> codexRetryInspectionSessionIDs() const override { return inspectionCandidates; }
  void observeCodexTurnSnapshots(const std::vector<catalogs::CodexTurnSnapshot>& list) override {
    snapshots.push_back(list);
  }
  std::vector<std::string> queuedCodexRetrySessionIDs() const override { return queued; }
  bool isCodexRetryQueued(const std::string& id) const override {
    return std::find(queued.begin(), queued.end(), id) != queued.end();
  }
  void markCodexRetrySubmitted(const std::string& id, const std::string& turnID) override {
    retryLog.push_back("submitted " + id + " " + turnID);
  }
  void finishCodexRetry(const std::string& id, const catalogs::CodexEmptyRetryResult& result) override {
    retryLog.push_back("finished " + id + " " + result.status);
    // Once the identifier is gone, isCodexRetryQueued() answers false for it. The log line above
    // remains as the trace of how the retry ended.
    queued.erase(std::remove(queued.begin(), queued.end(), id), queued.end());
  }
  void markCodexRetryUnavailable(const std::string& id, const std::string& message) override {
    retryLog.push_back("unavailable " + id + " " + message);
    queued.erase(std::remove(queued.begin(), queued.end(), id), queued.end());
  }
  void updateDesktopFollowTargets() override { ++followUpdates; }
  void announceStateChange(const ledger::AgentSession& session, const ledger::NormalizedEvent&) override {
    announcements.push_back(session.sessionID);
  }

  // Both keys are compared, so equal identifiers from two tools stay apart. Gives null when there
  // is no match; the pointer refers into `sessions`.
  const ledger::AgentSession* session(const std::string& provider, const std::string& id) const {
    for (const auto& s : sessions) {
      if (s.provider == provider && s.sessionID == id) return &s;
    }
    return nullptr;
  }
};

// A temporary HOME with a real ledger, a manual main thread, one worker and
// the ledger executor, wired as the application wires the loops.
class LoopRig {
 public:
  explicit LoopRig(std::string home) : home_(std::move(home)) {
    ledger::SQLiteStoreOptions options;
    options.databasePath = AppPaths::forHome(home_).ledgerPath();
    // The ledger reads the manual clock, so the scheduler is declared before the store and
    // outlives it.
    options.clock = &scheduler.clock();
    // get() waits for the job, which keeps the captured reference to the local `options` valid.
    auto opened = ledgerQueue.submit([&] { return ledger::SQLiteStore::open(options); }).get();
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().description());
    if (opened.ok()) store = std::move(opened).value();
    host.store = store.get();
  }
  ~LoopRig() {
    // The host lets go first, then the store closes on the executor that opened it. wait() holds
    // the members alive until that job has run.
    host.store = nullptr;
    ledgerQueue.submit([this] { store.reset(); }).wait();
  }

  catalogs::CatalogLoopContext context() { return {scheduler, workers, ledgerQueue, host, home_}; }

  // Runs the main thread until the worker and the ledger are idle and
  // nothing is due; waits on them only with a bound against a hang.
  void settle() {
    // An idle main thread is checked twice: a ledger job may hand work to the worker after the
    // worker's barrier has passed, and the second pair of barriers catches it. Tasks that were run
    // start a new round, since they may submit more.
    for (int round = 0; round < 10000; ++round) {
      barrier(workers);
      barrier(ledgerQueue);
      if (scheduler.runPending() == 0) {
        barrier(workers);
        barrier(ledgerQueue);
        if (scheduler.runPending() == 0) return;
      }
    }
    ADD_FAILURE() << "the loops never settled";
  }
  // Moves the clock on by `seconds` and settles after each due task.
  void advance(double seconds) {
    scheduler.advance(seconds);
    // Settles once per call, after the whole step, so a long wait is better cut into short steps.
    settle();
  }
  // On the ledger executor.
  template <typename F>
  auto onLedger(F f) {
    // Blocks until the job is done, so it must not be called from a ledger job. The store must
    // have opened, as it is dereferenced unchecked.
    return ledgerQueue.submit([this, f] { return f(*store); }).get();
  }

  testing::ManualScheduler scheduler;
  // One thread, so that the empty job of barrier() cannot finish beside a task that is still
  // running.
  WorkerPool workers{"catalog-test-workers", 1};
  SerialExecutor ledgerQueue{"catalog-test-ledger"};
  std::unique_ptr<ledger::SQLiteStore> store;
  RecordingHost host;

 private:
  static void barrier(TaskQueue& queue) {
    auto done = queue.submit([] {});
    // A timeout records a failure and returns; the caller carries on and does not hang.
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) ADD_FAILURE() << "worker hung";
  }
  std::string home_;
};

}  // namespace velmoran::catalog_loop_fixture
