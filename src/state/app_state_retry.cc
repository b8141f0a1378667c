// The Codex empty-input retry queue: its transitions, notices and the
// debounced save under "codex_retry_queue_v1".
#include "state/app_state.h"

namespace velmoran::state {

using ledger::AgentSession;

// An ignored record reads as no record, though it stays in the map: there it keeps
// observeCodexTurnSnapshots from offering the same failed turn again.
std::optional<CodexRetryRecord> AppState::codexRetryRecord(const AgentSession& session) const {
  if (session.provider != "codex") return std::nullopt;
  const auto it = codexRetryRecords_->find(session.sessionID);
  if (it == codexRetryRecords_->end() || it->second.state == CodexRetryQueueState::Ignored) return std::nullopt;
  return it->second;
}

std::vector<std::string> AppState::queuedCodexRetrySessionIDs() const {
  std::vector<std::string> ids;
  for (const auto& [sessionID, record] : codexRetryRecords_.get()) {
    if (record.state == CodexRetryQueueState::Queued) ids.push_back(sessionID);
  }
  return ids;
}

// Works on a copy of the map and publishes it once, and only if something changed. Take a record
// whose failed turn is "t1": seeing "t1" again leaves it alone, a retryable failure of "t2"
// replaces it with a new offer, and a "t2" that is neither such a failure nor the submitted retry
// drops it.
void AppState::observeCodexTurnSnapshots(const std::vector<catalogs::CodexTurnSnapshot>& snapshots) {
  auto records = codexRetryRecords_.get();
  std::vector<std::string> cancelled;
  bool changed = false;
  for (const auto& snapshot : snapshots) {
    const auto it = records.find(snapshot.sessionID);
    if (snapshot.isRetryableCapacityFailure()) {
      // Compared by turn, so that a repeated snapshot of the same failure does not put a queued,
      // submitted or ignored record back to Available.
      if (it == records.end() || it->second.failedTurnID != snapshot.turnID) {
        records[snapshot.sessionID] = {snapshot.sessionID, snapshot.turnID, CodexRetryQueueState::Available,
                                       std::nullopt, now()};
        changed = true;
      }
      continue;
    }
    if (it == records.end()) continue;
    const CodexRetryRecord& record = it->second;
    // The retry's own turn must not count as a newer turn below. Its completion removes the record
    // without a cancel; any other status leaves the record as it is.
    if (record.state == CodexRetryQueueState::Submitted && record.submittedTurnID == snapshot.turnID) {
      if (snapshot.status == "completed") {
        records.erase(it);
        changed = true;
      }
      continue;
    }
    if (record.failedTurnID == snapshot.turnID) continue;
    // A newer turn ran: the offer is obsolete.
    records.erase(it);
    changed = true;
    // `record` referred into the entry just erased, so the identifier is taken from the snapshot.
    cancelled.push_back(snapshot.sessionID);
  }
  if (!changed) return;
  // Published before the host hears of the cancellations, so that a call back into this class
  // during them finds the new queue.
  codexRetryRecords_.set(std::move(records));
  for (const auto& sessionID : cancelled) {
    host_->cancelCodexRetry(sessionID);
  }
  retryQueueChanged();
}

// Only an offer still Available can be taken, so a second request for a queued retry does nothing.
void AppState::requestCodexRetry(const AgentSession& session) {
  if (session.provider != "codex") return;
  const auto it = codexRetryRecords_->find(session.sessionID);
  if (it == codexRetryRecords_->end() || it->second.state != CodexRetryQueueState::Available) return;
  codexRetryRecords_.mutate([&](auto& records) {
    auto& record = records[session.sessionID];
    record.state = CodexRetryQueueState::Queued;
    record.updatedAt = now();
  });
  retryQueueChanged();
  notice_.set("已加入 Codex 空输入重试队列");
  // Last on purpose: markCodexRetrySubmitted and markCodexRetryUnavailable accept only a Queued
  // record, so an answer given during this call would be dropped if the state were set afterwards.
  host_->requestCodexRetry(session.sessionID);
}

// Works from every state. The record is marked and not erased, since an erased one would be
// offered again at the next snapshot of the same failed turn.
void AppState::ignoreCodexRetry(const AgentSession& session) {
  if (session.provider != "codex") return;
  // Without this check the subscript below would create an empty record for a session that has
  // none.
  if (!codexRetryRecords_->contains(session.sessionID)) return;
  codexRetryRecords_.mutate([&](auto& records) {
    auto& record = records[session.sessionID];
    record.state = CodexRetryQueueState::Ignored;
    record.updatedAt = now();
  });
  host_->cancelCodexRetry(session.sessionID);
  retryQueueChanged();
  notice_.set("已忽略这次 Codex 重试提示");
}

// The submitted turn is stored next to the failed one, because finishCodexRetry and
// observeCodexTurnSnapshots recognise the retry's outcome by it. A report for a record no longer
// Queued, for example one ignored meanwhile, is dropped.
void AppState::markCodexRetrySubmitted(const std::string& sessionID, const std::string& turnID) {
  const auto it = codexRetryRecords_->find(sessionID);
  if (it == codexRetryRecords_->end() || it->second.state != CodexRetryQueueState::Queued) return;
  codexRetryRecords_.mutate([&](auto& records) {
    auto& record = records[sessionID];
    record.state = CodexRetryQueueState::Submitted;
    record.submittedTurnID = turnID;
    record.updatedAt = now();
  });
  retryQueueChanged();
  notice_.set("Codex 已接收空输入重试，等待执行结果");
}

// A result counts only for the turn on record; a record without a submitted turn matches none. If
// "t1" failed, was retried as "t2" and that met a capacity failure too, "t2" becomes the failed
// turn of a fresh offer. Any other outcome removes the record.
void AppState::finishCodexRetry(const std::string& sessionID, const catalogs::CodexEmptyRetryResult& result) {
  const auto it = codexRetryRecords_->find(sessionID);
  if (it == codexRetryRecords_->end() || it->second.submittedTurnID != result.turnID) return;
  if (result.isRetryableCapacityFailure()) {
    codexRetryRecords_.mutate([&](auto& records) {
      records[sessionID] = {sessionID, result.turnID, CodexRetryQueueState::Available, std::nullopt, now()};
    });
    notice_.set("Codex 仍然繁忙，可以再次重试");
  } else {
    codexRetryRecords_.mutate([&](auto& records) { records.erase(sessionID); });
    notice_.set(result.status == "completed" ? "Codex 空输入重试已完成" : "Codex 重试已结束，请查看原会话");
  }
  retryQueueChanged();
}

// Puts a queued retry back on offer for the same failed turn, so the user can ask again, and shows
// the caller's message as the notice.
void AppState::markCodexRetryUnavailable(const std::string& sessionID, const std::string& message) {
  const auto it = codexRetryRecords_->find(sessionID);
  if (it == codexRetryRecords_->end() || it->second.state != CodexRetryQueueState::Queued) return;
  codexRetryRecords_.mutate([&](auto& records) {
    auto& record = records[sessionID];
    record.state = CodexRetryQueueState::Available;
    record.updatedAt = now();
  });
  retryQueueChanged();
  notice_.set(message);
}

// The card is rebuilt on each change, even with no ledger to save to. Each change also cancels the
// pending write and schedules another, so a burst of changes ends in one write of the last state.
// An emptied queue is written too, which clears the stored entries.
void AppState::retryQueueChanged() {
  rebuildSelectedCard();
  if (!persistenceStore_.get()) return;
  cancelTask(codexRetryWriteTask_);
  // Copied now and handed to the task, which therefore writes the queue as it stood at this
  // change.
  std::vector<CodexRetryRecord> records;
  for (const auto& [sessionID, record] : codexRetryRecords_.get()) records.push_back(record);
  codexRetryWriteTask_ = scheduler_.schedule(
      kRetryQueueSaveDelaySeconds, guarded([this, records = std::move(records)] {
        // This task has begun, so its handle is dropped before a later change could try to cancel
        // it.
        codexRetryWriteTask_.reset();
        // The ledger attached now: a re-attach meanwhile gets the queue.
        StateLedger* ledger = persistenceStore_.get();
        if (!ledger) return;
        const auto bytes = CodexRetryQueueCodec::encode(records);
        if (!bytes) return;  // an identifier that is not UTF-8 cannot be stored; the next change retries
        ledger->setSettingData(*bytes, std::string(CodexRetryQueueCodec::kSettingsKey),
                               guarded([this](Result<void, ledger::StoreError> result) {
                                 if (!result) setBackendNotice("无法保存 Codex 重试队列：" + result.error().description());
                               }));
      }));
}

// The answer arrives in a callback and replaces the whole queue in memory; a missing or unreadable
// value leaves the queue as it is. Only a failed read raises a notice.
void AppState::restoreCodexRetryQueue(StateLedger& ledger) {
  ledger.settingData(std::string(CodexRetryQueueCodec::kSettingsKey),
                     guarded([this](Result<std::optional<std::string>, ledger::StoreError> result) {
                       if (!result) {
                         setBackendNotice("读取 Codex 重试队列失败：" + result.error().description());
                         return;
                       }
                       if (!result.value()) return;
                       const auto records = CodexRetryQueueCodec::decode(*result.value());
                       if (!records) return;  // unreadable: the next save replaces it
                       SessionKeyMap<CodexRetryRecord> queue;
                       for (const auto& record : *records) {
                         const auto it = queue.find(record.sessionID);
                         // The later change wins; on a tie, the later entry.
                         if (it == queue.end() || record.updatedAt >= it->second.updatedAt) {
                           queue[record.sessionID] = record;
                         }
                       }
                       codexRetryRecords_.set(std::move(queue));
                       rebuildSelectedCard();
                       // Asked again only for Queued records, and only after the map is set,
                       // because the list is read from it. The list is a separate copy, so a host
                       // call that changes the queue does not disturb the loop.
                       for (const auto& sessionID : queuedCodexRetrySessionIDs()) {
                         host_->requestCodexRetry(sessionID);
                       }
                     }));
}

}  // namespace velmoran::state
