#pragma once

#include <atomic>
#include <memory>

#include "state/state_ledger.h"

namespace velmoran {
class Scheduler;
class TaskQueue;
}  // namespace velmoran

namespace velmoran::ledger {
class SQLiteStore;
class WorkIntervalReader;
}  // namespace velmoran::ledger

namespace velmoran::state {

// The state object's ledger: each call runs on the ledger's serial executor
// and its answer is posted back to the main thread.
//
// Borrows the store, its executor and the main-thread scheduler; all three
// must outlive every call in flight (the application tears the store down on
// its executor after the state object is gone). Calls made before that may
// be answered after this adapter is destroyed: the tasks hold only the three
// borrowed objects. A call made once the executor has stopped taking tasks
// is answered with the "database is closed" error (the status notice with
// its text).
//
// The timeline's reads go to a reader of their own on a queue of their own
// when one is given, so that a year read never holds up the ledger executor;
// a superseded or cancelled read there stops at its next progress check.
// Main thread only.
class SQLiteStateLedger final : public StateLedger {
 public:
  SQLiteStateLedger(ledger::SQLiteStore& store, TaskQueue& ledgerExecutor, Scheduler& mainThread)
      : store_(store), executor_(ledgerExecutor), main_(mainThread) {}
  ~SQLiteStateLedger() override;
  SQLiteStateLedger(const SQLiteStateLedger&) = delete;
  SQLiteStateLedger& operator=(const SQLiteStateLedger&) = delete;

  // From now on the timeline reads with `reader` on `readerQueue`, both
  // borrowed like the store and outliving every read in flight. Without
  // them it reads with the store on the ledger executor.
  void useTimelineReader(ledger::WorkIntervalReader& reader, TaskQueue& readerQueue);
  // From now on the timeline reads with the store on the ledger executor
  // again: the reader's file is no longer the ledger (it was set aside as
  // damaged). A read still running there is dropped.
  void stopUsingTimelineReader();

  void statusNotice(std::function<void(std::optional<std::string>)> done) override;
  void settingData(std::string key, Done<std::optional<std::string>> done) override;
  void setSettingData(std::string data, std::string key, Done<void> done) override;
  void saveUsageSnapshot(std::string provider, std::string source, std::string windowName, double remainingValue,
                         std::optional<Instant> resetAt, Instant observedAt, Done<void> done) override;
  void latestUsageSnapshots(std::string provider, Done<std::vector<ledger::UsageSnapshotRecord>> done) override;
  void latestWorkInterval(ledger::AgentSession session, Done<std::optional<ledger::WorkIntervalTiming>> done) override;
  void workIntervals(Instant from, Instant to, Done<std::vector<ledger::WorkIntervalRecord>> done) override;
  void cancelWorkIntervals() override;
  void markInteractionUnconfirmed(std::string requestID, std::string errorCode, Done<void> done) override;

 private:
  ledger::SQLiteStore& store_;
  TaskQueue& executor_;
  Scheduler& main_;
  ledger::WorkIntervalReader* reader_ = nullptr;
  TaskQueue* readerQueue_ = nullptr;
  // The flag of the latest timeline read; raised when it is superseded.
  std::shared_ptr<std::atomic<bool>> currentRead_;
};

}  // namespace velmoran::state
