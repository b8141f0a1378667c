// The Codex empty-input retry queue: its transitions, notices and the
// debounced save under "codex_retry_queue_v1".
#include "state/retry_queue.h"

#include "platform/clock.h"
#include "state/state_host.h"
#include "state/state_ledger.h"

namespace velmoran::state {

using ledger::AgentSession;

RetryQueue::RetryQueue(Scheduler& scheduler, Links links) : scheduler_(scheduler), links_(std::move(links)) {}

// A save still waiting is cancelled, not brought forward, so a change from the last 0.15 seconds
// is not written.
RetryQueue::~RetryQueue() {
  if (writeTask_) scheduler_.cancel(*writeTask_);
}

Instant RetryQueue::now() const { return scheduler_.clock().now(); }

std::optional<CodexRetryRecord> RetryQueue::record(const AgentSession& session) const {
  if (session.provider != "codex") return std::nullopt;
  const auto it = records_->find(session.sessionID);
  if (it == records_->end() || it->second.state == CodexRetryQueueState::Ignored) return std::nullopt;
  return it->second;
}

// Returns a copy in ascending identifier order, so a caller may change the records while it walks
// the list.
std::vector<std::string> RetryQueue::queuedSessionIDs() const {
  std::vector<std::string> ids;
  for (const auto& [sessionID, record] : records_.get()) {
    if (record.state == CodexRetryQueueState::Queued) ids.push_back(sessionID);
  }
  return ids;
}

void RetryQueue::observeTurnSnapshots(const std::vector<catalogs::CodexTurnSnapshot>& snapshots) {
  // The batch is worked out on a copy, so observers of the records see one change however many
  // snapshots alter it.
  auto records = records_.get();
  std::vector<std::string> cancelled;
  bool changed = false;
  for (const auto& snapshot : snapshots) {
    const auto it = records.find(snapshot.sessionID);
    if (snapshot.isRetryableCapacityFailure()) {
      // A repeated snapshot of the same failed turn must not reset the user's choice. With failed
      // turn t1 ignored, t1 seen again changes nothing, while a failure of t2 replaces the record
      // with a fresh offer.
      if (it == records.end() || it->second.failedTurnID != snapshot.turnID) {
        records[snapshot.sessionID] = {snapshot.sessionID, snapshot.turnID, CodexRetryQueueState::Available,
                                       std::nullopt, now()};
        changed = true;
      }
      continue;
    }
    if (it == records.end()) continue;
    const CodexRetryRecord& record = it->second;
    // This is the retry itself, not a newer turn, so it must not withdraw the offer. Until it
    // completes the record stays, and any other ending is left to finish.
    if (record.state == CodexRetryQueueState::Submitted && record.submittedTurnID == snapshot.turnID) {
      if (snapshot.status == "completed") {
        records.erase(it);
        changed = true;
      }
      continue;
    }
    // The failed turn is still the latest one, so the offer stands even if its snapshot no longer
    // reads as a capacity failure.
    if (record.failedTurnID == snapshot.turnID) continue;
    // A newer turn ran: the offer is obsolete.
    records.erase(it);
    changed = true;
    cancelled.push_back(snapshot.sessionID);
  }
  if (!changed) return;
  // The new records go in before the host is called, so a cancelled session is already gone from
  // them if the host looks.
  records_.set(std::move(records));
  for (const auto& sessionID : cancelled) {
    links_.host->cancelCodexRetry(sessionID);
  }
  afterChange();
}

void RetryQueue::request(const AgentSession& session) {
  if (session.provider != "codex") return;
  const auto it = records_->find(session.sessionID);
  // Only an open offer can be queued, so a second click on a queued or submitted one does not
  // start another request.
  if (it == records_->end() || it->second.state != CodexRetryQueueState::Available) return;
  records_.mutate([&](auto& records) {
    auto& record = records[session.sessionID];
    record.state = CodexRetryQueueState::Queued;
    record.updatedAt = now();
  });
  afterChange();
  links_.notice.set("已加入 Codex 空输入重试队列");
  // Comes last, so a worker that reports back at once finds the record queued, and its notice is
  // not overwritten by the one above.
  links_.host->requestCodexRetry(session.sessionID);
}

// Works from every state. The record is kept as ignored instead of erased, because
// observeTurnSnapshots needs its failed turn to recognise the same failure and not offer it again.
void RetryQueue::ignore(const AgentSession& session) {
  if (session.provider != "codex") return;
  if (!records_->contains(session.sessionID)) return;
  records_.mutate([&](auto& records) {
    auto& record = records[session.sessionID];
    record.state = CodexRetryQueueState::Ignored;
    record.updatedAt = now();
  });
  links_.host->cancelCodexRetry(session.sessionID);
  afterChange();
  links_.notice.set("已忽略这次 Codex 重试提示");
}

void RetryQueue::markSubmitted(const std::string& sessionID, const std::string& turnID) {
  const auto it = records_->find(sessionID);
  // A report that arrives after the user ignored the offer, or after a newer turn withdrew it, is
  // dropped here.
  if (it == records_->end() || it->second.state != CodexRetryQueueState::Queued) return;
  records_.mutate([&](auto& records) {
    auto& record = records[sessionID];
    record.state = CodexRetryQueueState::Submitted;
    // The link between offer and retry: finish and observeTurnSnapshots recognise the retry's turn
    // by this identifier.
    record.submittedTurnID = turnID;
    record.updatedAt = now();
  });
  afterChange();
  links_.notice.set("Codex 已接收空输入重试，等待执行结果");
}

void RetryQueue::finish(const std::string& sessionID, const catalogs::CodexEmptyRetryResult& result) {
  const auto it = records_->find(sessionID);
  // An offer without a submitted turn never matches, so a result is dropped if a snapshot of the
  // same failure has already renewed the offer.
  if (it == records_->end() || it->second.submittedTurnID != result.turnID) return;
  if (result.isRetryableCapacityFailure()) {
    records_.mutate([&](auto& records) {
      // The retry's own turn becomes the failed one. If t1 failed and its retry t2 fails too, the
      // offer now names t2 and has no submitted turn, so later snapshots of t2 leave it alone.
      records[sessionID] = {sessionID, result.turnID, CodexRetryQueueState::Available, std::nullopt, now()};
    });
    links_.notice.set("Codex 仍然繁忙，可以再次重试");
  } else {
    records_.mutate([&](auto& records) { records.erase(sessionID); });
    links_.notice.set(result.status == "completed" ? "Codex 空输入重试已完成" : "Codex 重试已结束，请查看原会话");
  }
  afterChange();
}

// Puts a queued offer back with its failed turn unchanged, so the user can request it again.
void RetryQueue::markUnavailable(const std::string& sessionID, const std::string& message) {
  const auto it = records_->find(sessionID);
  if (it == records_->end() || it->second.state != CodexRetryQueueState::Queued) return;
  records_.mutate([&](auto& records) {
    auto& record = records[sessionID];
    record.state = CodexRetryQueueState::Available;
    record.updatedAt = now();
  });
  afterChange();
  links_.notice.set(message);
}

void RetryQueue::afterChange() {
  links_.changed();
  if (!links_.ledger.get()) return;
  // Each change restarts the delay: changes at 0 and 0.10 seconds give one write at 0.25 seconds,
  // holding the records as of the second.
  if (writeTask_) scheduler_.cancel(*writeTask_);
  writeTask_.reset();
  std::vector<CodexRetryRecord> records;
  for (const auto& [sessionID, record] : records_.get()) records.push_back(record);
  writeTask_ = scheduler_.schedule(
      kSaveDelaySeconds, lifetime_.guard([this, records = std::move(records)] {
        // The task has run, so its identifier is cleared before anything can try to cancel it.
        writeTask_.reset();
        // The ledger attached now: a re-attach meanwhile gets the queue.
        StateLedger* ledger = links_.ledger.get();
        if (!ledger) return;
        const auto bytes = CodexRetryQueueCodec::encode(records);
        if (!bytes) return;  // an identifier that is not UTF-8 cannot be stored; the next change retries
        ledger->setSettingData(*bytes, std::string(CodexRetryQueueCodec::kSettingsKey),
                               lifetime_.guard([this](Result<void, ledger::StoreError> result) {
                                 if (!result) links_.reportProblem("无法保存 Codex 重试队列：" + result.error().description());
                               }));
      }));
}

// Replaces the records in memory once the read answers; a failed read, an empty slot or
// undecodable data leaves them as they are.
void RetryQueue::restore(StateLedger& ledger) {
  ledger.settingData(std::string(CodexRetryQueueCodec::kSettingsKey),
                     lifetime_.guard([this](Result<std::optional<std::string>, ledger::StoreError> result) {
                       if (!result) {
                         links_.reportProblem("读取 Codex 重试队列失败：" + result.error().description());
                         return;
                       }
                       if (!result.value()) return;
                       const auto records = CodexRetryQueueCodec::decode(*result.value());
                       if (!records) return;  // unreadable: the next save replaces it
                       std::map<std::string, CodexRetryRecord> queue;
                       for (const auto& record : *records) {
                         const auto it = queue.find(record.sessionID);
                         // The later change wins; on a tie, the later entry.
                         if (it == queue.end() || record.updatedAt >= it->second.updatedAt) {
                           queue[record.sessionID] = record;
                         }
                       }
                       records_.set(std::move(queue));
                       // Calls the owner directly instead of afterChange, which would write the
                       // queue just read back to the ledger.
                       links_.changed();
                       // Submitted offers get no new request, which could send the retry twice;
                       // they wait for a snapshot or result of their turn.
                       for (const auto& sessionID : queuedSessionIDs()) {
                         links_.host->requestCodexRetry(sessionID);
                       }
                     }));
}

}  // namespace velmoran::state
