/*
 * Hands each ledger call to a queue as a closure and has the result delivered on the main thread.
 * All calls share onLedger; they differ only in the store method they run. Timeline reads add a
 * cancel flag shared by the adapter, the running read and the answer, because a newer read, a
 * cancel or the adapter's destruction must silence the older one.
 */
#include "state/sqlite_state_ledger.h"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "ledger/sqlite_store.h"
#include "ledger/work_interval_reader.h"
#include "platform/blocking_io.h"
#include "platform/scheduler.h"
#include "platform/task_queue.h"

namespace velmoran::state {
namespace {

// What a call answers when the ledger executor has stopped taking work (the
// application is closing the ledger): the call is refused, not left hanging.
template <typename R>
R stoppedAnswer() {
  const auto error = ledger::StoreError::query(ledger::StoreError::kDatabaseClosed);
  // Only statusNotice yields a bare optional string, with no error channel, so the error travels
  // as its text. The other calls return a Result and get the error itself.
  if constexpr (std::is_same_v<R, std::optional<std::string>>) {
    return error.description();
  } else {
    return Err(error);
  }
}

// Runs `work` on the ledger executor and hands its result to `done` on the
// main thread.
template <typename Work, typename Done>
void onLedger(TaskQueue& executor, Scheduler& main, Work work, Done done) {
  using R = std::invoke_result_t<Work&>;
  // R is taken from what `work` returns, so the refusal has the same type as a real answer and
  // `done` needs no separate path for it.
  BlockingIO::run(executor, main, std::move(work), std::move(done), stoppedAnswer<R>());
}

}  // namespace

void SQLiteStateLedger::statusNotice(std::function<void(std::optional<std::string>)> done) {
  // Captures the store by reference and not `this`, here and in the calls below, since the task
  // may run after the adapter is gone.
  onLedger(executor_, main_, [&store = store_] { return store.statusNotice(); }, std::move(done));
}

void SQLiteStateLedger::settingData(std::string key, Done<std::optional<std::string>> done) {
  // The key is moved into the task because this call returns before the task runs; a reference to
  // the parameter would dangle.
  onLedger(executor_, main_, [&store = store_, key = std::move(key)] { return store.settingData(key); },
           std::move(done));
}

void SQLiteStateLedger::setSettingData(std::string data, std::string key, Done<void> done) {
  onLedger(executor_, main_,
           [&store = store_, data = std::move(data), key = std::move(key)] { return store.setSettingData(data, key); },
           std::move(done));
}

void SQLiteStateLedger::saveUsageSnapshot(std::string provider, std::string source, std::string windowName,
                                          double remainingValue, std::optional<Instant> resetAt, Instant observedAt,
                                          Done<void> done) {
  onLedger(executor_, main_,
           [&store = store_, provider = std::move(provider), source = std::move(source),
            windowName = std::move(windowName), remainingValue, resetAt, observedAt] {
             return store.saveUsageSnapshot(provider, source, windowName, remainingValue, resetAt, observedAt);
           },
           std::move(done));
}

void SQLiteStateLedger::latestUsageSnapshots(std::string provider,
                                             Done<std::vector<ledger::UsageSnapshotRecord>> done) {
  onLedger(executor_, main_,
           [&store = store_, provider = std::move(provider)] { return store.latestUsageSnapshots(provider); },
           std::move(done));
}

void SQLiteStateLedger::latestWorkInterval(ledger::AgentSession session,
                                           Done<std::optional<ledger::WorkIntervalTiming>> done) {
  onLedger(executor_, main_,
           [&store = store_, session = std::move(session)] { return store.latestWorkInterval(session); },
           std::move(done));
}

// Drops only a pending timeline answer. Other calls in flight still reach their `done`, so those
// callbacks must not depend on this adapter.
SQLiteStateLedger::~SQLiteStateLedger() { cancelWorkIntervals(); }

void SQLiteStateLedger::useTimelineReader(ledger::WorkIntervalReader& reader, TaskQueue& readerQueue) {
  // Both pointers are set and cleared together: workIntervals tests only reader_ before it
  // dereferences readerQueue_. A read already in flight is not cancelled here and still answers.
  reader_ = &reader;
  readerQueue_ = &readerQueue;
}

void SQLiteStateLedger::stopUsingTimelineReader() {
  // The dropped read is not repeated with the store; the timeline has to ask again to get its
  // records.
  cancelWorkIntervals();
  reader_ = nullptr;
  readerQueue_ = nullptr;
}

void SQLiteStateLedger::workIntervals(Instant from, Instant to, Done<std::vector<ledger::WorkIntervalRecord>> done) {
  // Raises the old read's flag before a new one is made. Each read needs its own flag: clearing
  // and reusing a single one could revive a read that was already superseded.
  cancelWorkIntervals();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  currentRead_ = cancelled;
  // Checked again on arrival: a read that finished just before it was
  // superseded is dropped as well.
  auto answer = [cancelled, done = std::move(done)](Result<std::vector<ledger::WorkIntervalRecord>, ledger::StoreError> result) {
    if (cancelled->load()) return;
    done(std::move(result));
  };
  if (reader_ != nullptr) {
    // The task holds its own copy of the flag's pointer, so the reference given to the reader
    // stays valid after currentRead_ is reset. The reader pointer is copied too, so a later switch
    // of readers does not affect this read.
    onLedger(*readerQueue_, main_, [reader = reader_, cancelled, from, to] { return reader->read(from, to, *cancelled); },
             std::move(answer));
    return;
  }
  // The store gets no flag, so a superseded read runs to its end here and only its answer is
  // dropped.
  onLedger(executor_, main_, [&store = store_, from, to] { return store.workIntervals(from, to); }, std::move(answer));
}

void SQLiteStateLedger::cancelWorkIntervals() {
  // Nothing to do before the first read or on a repeated cancel. The flag stays set after a read
  // has answered; raising it then has no effect.
  if (!currentRead_) return;
  currentRead_->store(true);
  currentRead_.reset();
}

void SQLiteStateLedger::markInteractionUnconfirmed(std::string requestID, std::string errorCode, Done<void> done) {
  onLedger(executor_, main_,
           [&store = store_, requestID = std::move(requestID), errorCode = std::move(errorCode)] {
             return store.markInteractionUnconfirmed(requestID, errorCode);
           },
           std::move(done));
}

}  // namespace velmoran::state
