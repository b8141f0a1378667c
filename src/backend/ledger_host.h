#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "ledger/event_coordinator.h"
#include "ledger/sqlite_store.h"
#include "ledger/store_error.h"
#include "ledger/work_interval_reader.h"
#include "platform/result.h"
#include "platform/serial_executor.h"
#include "state/sqlite_state_ledger.h"

namespace velmoran {
class Scheduler;
}

namespace velmoran::backend {

// The ledger for the life of the application: its serial executor, the
// opened SQLiteStore, the EventCoordinator over it and the state object's
// adapter. The store is opened, used and destroyed on the executor only;
// the main thread never waits on SQLite except for the bounded snapshot
// flush at shutdown. Beside them, while the ledger is writable (in WAL), the
// work timeline's reader: a read-only connection on a thread of its own, so
// a year read never stands between a hook event and the state.
//
// Created by openAsync on the main thread and owned there (by LocalBackend).
// Destruction finishes the executor's queued work, destroys the coordinator
// and the store on the executor, then joins it; nothing may be queued after
// that point. Borrows the main-thread
// scheduler, which must outlive it.
class LedgerHost {
 public:
  // Opens the ledger on a new executor and hands the host (or the store's
  // error) to `done` on the main thread. The store's snapshot timer runs on
  // `mainThread` and hops back to the executor to write.
  static void openAsync(ledger::SQLiteStoreOptions options, Scheduler& mainThread,
                        std::function<void(Result<std::unique_ptr<LedgerHost>, ledger::StoreError>)> done);
  ~LedgerHost();
  LedgerHost(const LedgerHost&) = delete;
  LedgerHost& operator=(const LedgerHost&) = delete;

  // Executor only.
  ledger::SQLiteStore& store() { return *store_; }
  ledger::EventCoordinator& coordinator() { return *coordinator_; }
  // Any thread: runs work on the executor.
  TaskQueue& executor() { return *executor_; }
  // Main thread: the state object's view of the ledger.
  state::StateLedger& stateLedger() { return *stateLedger_; }
  // The timeline's reader; none when the ledger is not writable (the
  // timeline then reads on the executor). Its own thread only, but for
  // setProgressHook before the first read.
  ledger::WorkIntervalReader* timelineReader() { return timelineReader_.get(); }
  // Main thread: the store put a fresh file in the place of a damaged one;
  // the timeline reads on the executor from now on.
  void ledgerFileReplaced() { stateLedger_->stopUsingTimelineReader(); }

  // Runs `work(store)` on the executor and hands its result to `done` on
  // the main thread.
  template <typename Work, typename Done>
  void run(Work work, Done done);

  // Writes a pending snapshot, waiting at most `limit`; true when it
  // finished in time (whatever its outcome). A flush still running is left
  // to finish on the executor.
  bool flushSnapshot(std::chrono::milliseconds limit);

 private:
  LedgerHost(std::unique_ptr<SerialExecutor> executor, Scheduler& mainThread);

  std::unique_ptr<SerialExecutor> executor_;
  std::unique_ptr<SerialExecutor> timelineExecutor_;
  Scheduler& main_;
  std::unique_ptr<ledger::SQLiteStore> store_;
  std::unique_ptr<ledger::EventCoordinator> coordinator_;
  std::unique_ptr<ledger::WorkIntervalReader> timelineReader_;  // used and closed on timelineExecutor_
  std::unique_ptr<state::SQLiteStateLedger> stateLedger_;
};

template <typename Work, typename Done>
void LedgerHost::run(Work work, Done done) {
  executor_->post([this, work = std::move(work), done = std::move(done)]() mutable {
    // Held by pointer: tasks are copied into std::function, and GCC's
    // flow analysis misreads a moved-in variant.
    auto result = std::make_shared<decltype(work(*store_))>(work(*store_));
    main_.post([done = std::move(done), result]() mutable { done(std::move(*result)); });
  });
}

}  // namespace velmoran::backend
