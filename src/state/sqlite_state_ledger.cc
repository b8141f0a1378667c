#include "state/sqlite_state_ledger.h"

#include <utility>

#include "ledger/sqlite_store.h"
#include "platform/scheduler.h"
#include "platform/serial_executor.h"

namespace velmoran::state {
namespace {

// Runs `work` on the ledger executor and hands its result to `done` on the
// main thread.
template <typename Work, typename Done>
void onLedger(TaskQueue& executor, Scheduler& main, Work work, Done done) {
  executor.post([&main, work = std::move(work), done = std::move(done)]() mutable {
    auto result = work();
    main.post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  });
}

}  // namespace

void SQLiteStateLedger::statusNotice(std::function<void(std::optional<std::string>)> done) {
  onLedger(executor_, main_, [&store = store_] { return store.statusNotice(); }, std::move(done));
}

void SQLiteStateLedger::settingData(std::string key, Done<std::optional<std::string>> done) {
  onLedger(executor_, main_, [&store = store_, key = std::move(key)] { return store.settingData(key); },
           std::move(done));
}

void SQLiteStateLedger::setSettingData(std::string data, std::string key, Done<void> done) {
  onLedger(executor_, main_,
           [&store = store_, data = std::move(data), key = std::move(key)] { return store.setSettingData(data, key); },
           std::move(done));
}

void SQLiteStateLedger::latestUsageSnapshots(std::string, Done<std::vector<ledger::UsageSnapshotRecord>> done) {
  onLedger(executor_, main_, [] { return Result<std::vector<ledger::UsageSnapshotRecord>, ledger::StoreError>({}); },
           std::move(done));
}

void SQLiteStateLedger::latestWorkInterval(ledger::AgentSession,
                                           Done<std::optional<ledger::WorkIntervalTiming>> done) {
  onLedger(executor_, main_,
           [] { return Result<std::optional<ledger::WorkIntervalTiming>, ledger::StoreError>(std::nullopt); },
           std::move(done));
}

void SQLiteStateLedger::workIntervals(Instant, Instant, Done<std::vector<ledger::WorkIntervalRecord>> done) {
  onLedger(executor_, main_, [] { return Result<std::vector<ledger::WorkIntervalRecord>, ledger::StoreError>({}); },
           std::move(done));
}

}  // namespace velmoran::state
