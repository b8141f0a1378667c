#include "catalogs/local_catalog_monitor.h"

#include <algorithm>
#include <set>
#include <variant>

#include "catalogs/antigravity_catalog_reader.h"
#include "catalogs/workbuddy_catalog_reader.h"
#include "ledger/sqlite_store.h"
#include "platform/blocking_io.h"
#include "platform/clock.h"

namespace velmoran::catalogs {

struct LocalCatalogMonitor::ReadResult {
  std::optional<CatalogDatabaseStamp> stamp;
  std::optional<FileIdentity> source;
  bool opened = false;  // the database was read, not only its stamp taken
  std::chrono::nanoseconds cost{0};  // of the read, as the budget measures it
  std::optional<CatalogDatabaseError> error;
  std::variant<std::vector<ledger::WorkBuddySessionSummary>, std::vector<ledger::AntigravitySessionSummary>> rows;
  bool hasRows() const {
    return std::visit([](const auto& list) { return !list.empty(); }, rows);
  }
};

struct LocalCatalogMonitor::MergeResult {
  std::optional<ledger::StoreError> error;
  std::vector<ledger::CatalogChange> changes;
  std::vector<ledger::AgentSession> sessions;
};

LocalCatalogMonitor::LocalCatalogMonitor(Tool tool, CatalogLoopContext context)
    : LocalCatalogMonitor(tool, std::move(context), ReadBudget{}) {}

LocalCatalogMonitor::LocalCatalogMonitor(Tool tool, CatalogLoopContext context, ReadBudget budget)
    : tool_(tool),
      context_(std::move(context)),
      budget_(std::move(budget)),
      alive_(std::make_shared<LocalCatalogMonitor*>(this)) {}

LocalCatalogMonitor::~LocalCatalogMonitor() { stop(); }

std::string_view LocalCatalogMonitor::provider() const {
  return tool_ == Tool::WorkBuddy ? "workbuddy" : "antigravity";
}

std::string LocalCatalogMonitor::databasePath() const {
  return tool_ == Tool::WorkBuddy ? WorkBuddyCatalogReader::defaultDatabasePath(context_.home)
                                  : AntigravityCatalogReader::defaultDatabasePath(context_.home);
}

std::chrono::nanoseconds LocalCatalogMonitor::measureThreadCpu(const std::function<void()>& read) {
  // CPU time, not wall time: the busy handler's sleeps, a cold disk and a
  // loaded machine lengthen a read without costing a core anything.
  const auto start = threadCpuTime();
  read();
  return threadCpuTime() - start;
}

void LocalCatalogMonitor::start() {
  stop();
  running_ = true;
  const std::uint64_t generation = ++generation_;
  startedAt_ = context_.mainThread.clock().now();
  loopPass(generation, true);
}

void LocalCatalogMonitor::stop() {
  running_ = false;
  ++generation_;
  stopReads_->stop();
  stopReads_ = std::make_shared<CatalogReadStop>();
  if (timer_) context_.mainThread.cancel(*timer_);
  timer_.reset();
}

void LocalCatalogMonitor::loopPass(std::uint64_t generation, bool force) {
  timer_.reset();
  sync(force, [this, generation, weak = std::weak_ptr(alive_)] {
    if (weak.expired() || generation != generation_) return;
    // Measured from the end of the pass, so a slow pass lengthens the interval.
    timer_ = context_.mainThread.schedule(kPollSeconds, [this, generation, weak] {
      if (!weak.expired() && generation == generation_) loopPass(generation, false);
    });
  });
}

void LocalCatalogMonitor::sync(bool force, std::function<void()> done) {
  const auto finish = [&done] {
    if (done) done();
  };
  if (context_.host.backendStore() == nullptr) return finish();
  const bool due = force || !nextReadAt_ || context_.mainThread.clock().monotonicNow() >= *nextReadAt_;
  BlockingIO::run(
      context_.workers, context_.mainThread,
      [tool = tool_, path = databasePath(), stop = stopReads_, budget = budget_, source = source_, due,
       known = force ? std::optional<CatalogDatabaseStamp>() : lastStamp_] {
        ReadResult read;
        read.source = FileIdentity::of(path);
        read.stamp = CatalogDatabase::currentStamp(path);
        if (!read.stamp) return read;
        // Another file under the database's name is read at once; the one
        // read last is not opened unchanged, nor before its wait is over.
        if (read.source == source && (read.stamp == known || !due)) return read;
        read.opened = true;
        const CatalogReadLimits limits{budget.deadline(), stop.get()};
        const auto take = [&read](auto rows) {
          if (rows.ok()) {
            read.rows = std::move(rows).value();
          } else {
            read.error = rows.error();
          }
        };
        read.cost = budget.measure([&] {
          if (tool == Tool::WorkBuddy) {
            take(WorkBuddyCatalogReader::readSummaries(path, kRowLimit, limits));
          } else {
            take(AntigravityCatalogReader::readSummaries(path, kRowLimit, limits));
          }
        });
        return read;
      },
      [weak = std::weak_ptr(alive_), force, done = std::move(done)](ReadResult read) mutable {
        if (auto self = weak.lock()) (*self)->afterRead(std::move(read), force, std::move(done));
      });
}

void LocalCatalogMonitor::afterRead(ReadResult read, bool force, std::function<void()> done) {
  const auto finish = [&done] {
    if (done) done();
  };
  // A database that went away, or another file under its name, starts
  // afresh: nothing it cost or how it failed says anything of the next one.
  if (!read.stamp || read.source != source_) {
    lastStamp_.reset();
    forgetSource();
    if (read.stamp) source_ = std::move(read.source);
    nextReadAt_.reset();
    retryWait_.reset();
  }
  // Not read: unchanged, or not yet due.
  if (!read.stamp || !read.opened) return finish();
  // A read cut short by stop() says nothing about the database.
  if (read.error && read.error->code == CatalogDatabaseError::Code::Stopped) return finish();
  pace(read);
  if (!force && read.stamp == lastStamp_) return finish();
  // A read that failed part-way (a lock held too long, the deadline) says
  // nothing of this state of the database: nothing of it is merged, the
  // ledger keeps what the last whole read gave, and the next pass reads
  // again. A foreign table gives the same answer until the file changes.
  if (read.error) {
    if (read.error->code == CatalogDatabaseError::Code::UnexpectedShape) lastStamp_ = read.stamp;
    context_.host.setProviderHealth(std::string(provider()), "会话读取异常：" + read.error->description());
    return finish();
  }
  // Stored before any ledger work, so a merge that fails is not repeated
  // until the database changes again or a forced pass runs.
  lastStamp_ = read.stamp;
  if (!read.hasRows()) return finish();
  ledger::SQLiteStore* store = context_.host.backendStore();
  if (store == nullptr) return finish();
  const Instant now = context_.mainThread.clock().now();
  BlockingIO::run(
      context_.ledger, context_.mainThread,
      [store, rows = std::move(read.rows), now, startedAt = startedAt_, provider = std::string(provider())] {
        MergeResult merged;
        auto changes = std::visit(
            [&](const auto& list) {
              if constexpr (std::is_same_v<std::decay_t<decltype(list)>, std::vector<ledger::WorkBuddySessionSummary>>) {
                return store->synchronizeWorkBuddyCatalog(list, now, startedAt);
              } else {
                return store->synchronizeAntigravityCatalog(list, now, startedAt);
              }
            },
            rows);
        if (!changes.ok()) {
          merged.error = changes.error();
          return merged;
        }
        merged.changes = std::move(changes.value());
        auto stale = store->inferStaleNoActivitySessions(now, ledger::SQLiteStore::kStaleNoActivityThresholdSeconds,
                                                         std::set<std::string>{provider});
        if (!stale.ok()) {
          merged.error = stale.error();
          return merged;
        }
        // One read after the stale rule covers both of its changes and the merge's.
        auto sessions = store->sessions();
        if (!sessions.ok()) {
          merged.error = sessions.error();
          return merged;
        }
        merged.sessions = std::move(sessions.value());
        return merged;
      },
      [weak = std::weak_ptr(alive_), force, done = std::move(done)](MergeResult merged) mutable {
        if (auto self = weak.lock()) (*self)->afterMerge(std::move(merged), force, std::move(done));
      });
}

void LocalCatalogMonitor::forgetSource() {
  // The last copy of an identity closes its file, and for a removed file
  // that frees its blocks: work for a worker. Refused only while the
  // application closes, when the file is let go here.
  if (source_) (void)context_.workers.post([gone = std::move(*source_)] {});
  source_.reset();
}

void LocalCatalogMonitor::pace(const ReadResult& read) {
  using std::chrono::duration_cast;
  using Seconds = std::chrono::duration<double>;
  std::chrono::nanoseconds wait = read.cost * kCostFactor;
  // A read past its deadline fails the same way at every try: the tries thin
  // out, and the file changing while its tool runs does not bring them
  // closer. A lock held a little too long, or a file that is not a
  // database, costs next to nothing to try again at the next pass.
  if (!read.error) {
    retryWait_.reset();
  } else if (read.error->code == CatalogDatabaseError::Code::TimedOut) {
    retryWait_ = retryWait_ ? std::min(2 * *retryWait_, kMaxRetrySeconds) : kPollSeconds;
    wait = std::max(wait, duration_cast<std::chrono::nanoseconds>(Seconds(*retryWait_)));
  }
  // Measured from the end of the read; the next pass comes 3 s after the end
  // of this one at the earliest, so a wait up to the pass needs no mark.
  if (wait <= duration_cast<std::chrono::nanoseconds>(Seconds(kPollSeconds))) {
    nextReadAt_.reset();
  } else {
    nextReadAt_ = context_.mainThread.clock().monotonicNow() + duration_cast<std::chrono::steady_clock::duration>(wait);
  }
}

void LocalCatalogMonitor::afterMerge(MergeResult merged, bool force, std::function<void()> done) {
  CatalogLoopHost& host = context_.host;
  const std::string provider(this->provider());
  if (merged.error) {
    host.setProviderHealth(provider, "会话读取异常：" + merged.error->description());
  } else {
    host.restoreLiveSessions(std::move(merged.sessions));
    host.setProviderHealth(provider, host.isHookInstalled(provider) ? "本地目录与 Hook 监听正常" : "本机会话目录实时同步正常");
    for (const auto& change : merged.changes) {
      const bool stateChanged = !change.previous || change.previous->state != change.session.state;
      const bool isSubAgent = tool_ == Tool::Antigravity && change.session.parentSessionID.has_value();
      if (!stateChanged || force || change.session.isIgnored || isSubAgent) continue;
      host.announceStateChange(change.session, change.event);
    }
  }
  if (done) done();
}

}  // namespace velmoran::catalogs
