#include "backend/ledger_host.h"

#include <future>

#include "platform/scheduler.h"

namespace velmoran::backend {

LedgerHost::LedgerHost(std::unique_ptr<SerialExecutor> executor, Scheduler& mainThread)
    : executor_(std::move(executor)), main_(mainThread) {}

void LedgerHost::openAsync(ledger::SQLiteStoreOptions options, Scheduler& mainThread,
                           std::function<void(Result<std::unique_ptr<LedgerHost>, ledger::StoreError>)> done) {
  // Tasks must be copyable, so the host travels in a shared box; exactly one
  // task holds the box at a time.
  auto box = std::make_shared<std::unique_ptr<LedgerHost>>(
      new LedgerHost(std::make_unique<SerialExecutor>("ledger"), mainThread));
  TaskQueue& executor = *(*box)->executor_;
  options.timer = &mainThread;
  options.runOnLedger = [&executor](std::function<void()> task) { executor.post(std::move(task)); };
  executor.post([box = std::move(box), options = std::move(options), &mainThread, done = std::move(done)]() mutable {
    LedgerHost& host = **box;
    auto opened = ledger::SQLiteStore::open(std::move(options));
    std::optional<ledger::StoreError> error;
    if (opened.ok()) {
      host.store_ = std::move(opened).value();
      host.coordinator_ = std::make_unique<ledger::EventCoordinator>(*host.store_, *host.executor_);
      host.stateLedger_ = std::make_unique<state::SQLiteStateLedger>(*host.store_, *host.executor_, mainThread);
      // Opened after the store, which made the file WAL. A reader that
      // cannot open leaves the timeline on the executor, as on a read-only
      // ledger.
      if (host.store_->mode() == ledger::SQLiteStore::Mode::ReadWrite) {
        if (auto reader = ledger::WorkIntervalReader::open(host.store_->databasePath()); reader.ok()) {
          host.timelineReader_ = std::move(reader).value();
          host.timelineExecutor_ = std::make_unique<SerialExecutor>("timeline");
          host.stateLedger_->useTimelineReader(*host.timelineReader_, *host.timelineExecutor_);
        }
      }
    } else {
      error = opened.error();
    }
    // The host goes to the main thread, where it may be destroyed: its
    // destructor joins this executor, which it cannot do from here.
    mainThread.post([box = std::move(box), error = std::move(error), done = std::move(done)]() mutable {
      std::unique_ptr<LedgerHost> ready = std::move(*box);
      if (error) {
        ready.reset();
        done(Err(*error));
        return;
      }
      done(std::move(ready));
    });
  });
}

LedgerHost::~LedgerHost() {
  if (!executor_) return;
  // A timeline read still running stops at its next progress check; the
  // reader closes on its own thread, which then ends.
  if (stateLedger_) stateLedger_->cancelWorkIntervals();
  if (timelineExecutor_) {
    timelineExecutor_->post([this] { timelineReader_.reset(); });
    timelineExecutor_.reset();
  }
  // The store and coordinator belong to the executor: end them there, after
  // the work already queued, which still uses them.
  executor_->post([this] {
    coordinator_.reset();
    store_.reset();
  });
  executor_.reset();
}

bool LedgerHost::flushSnapshot(std::chrono::milliseconds limit) {
  auto flushed = executor_->submit([this] {
    // A failed flush keeps the older snapshot; the ledger itself is whole.
    (void)store_->flushSnapshot();
  });
  return flushed.wait_for(limit) == std::future_status::ready;
}

}  // namespace velmoran::backend
