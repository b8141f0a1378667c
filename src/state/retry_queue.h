#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalogs/codex_turn_snapshot.h"
#include "ledger/agent_session.h"
#include "platform/scheduler.h"
#include "state/codex_retry_record.h"
#include "state/lifetime.h"
#include "state/observable.h"

namespace velmoran::state {

class StateHost;
class StateLedger;

// The Codex empty-input retry offers, keyed by Codex session identifier
// (without provider): which failed turn may be retried, queued, handed to
// Codex or ignored, and the debounced save of the whole queue under
// "codex_retry_queue_v1".
//
// Main thread. Tells the host to start or stop a session's retry worker,
// shows its outcome in the state's notice, and tells its owner after every
// change (the selected card shows the offer). Borrows the scheduler, the
// state's host and ledger slots (read at each use, so a later attach counts)
// and the notice; all outlive it.
class RetryQueue {
 public:
  struct Links {
    StateHost* const& host;
    const Observable<StateLedger*>& ledger;
    Observable<std::optional<std::string>>& notice;
    // A ledger read or write failed: the problem line.
    std::function<void(std::string)> reportProblem;
    // After every change of the records.
    std::function<void()> changed;
  };

  RetryQueue(Scheduler& scheduler, Links links);
  ~RetryQueue();
  RetryQueue(const RetryQueue&) = delete;
  RetryQueue& operator=(const RetryQueue&) = delete;

  static constexpr double kSaveDelaySeconds = 0.15;

  const Observable<std::map<std::string, CodexRetryRecord>>& records() const { return records_; }
  // The offer a session's card shows; none for another provider or an ignored offer.
  std::optional<CodexRetryRecord> record(const ledger::AgentSession& session) const;
  std::vector<std::string> queuedSessionIDs() const;

  // The Codex monitor's view of the latest turns: a capacity failure makes
  // an offer, a newer turn withdraws it, a completed retry ends it.
  void observeTurnSnapshots(const std::vector<catalogs::CodexTurnSnapshot>& snapshots);
  // The user's choices on a card.
  void request(const ledger::AgentSession& session);
  void ignore(const ledger::AgentSession& session);
  // The retry worker's reports.
  void markSubmitted(const std::string& sessionID, const std::string& turnID);
  void finish(const std::string& sessionID, const catalogs::CodexEmptyRetryResult& result);
  void markUnavailable(const std::string& sessionID, const std::string& message);
  // Reads the stored queue and restarts the workers of the queued sessions.
  void restore(StateLedger& ledger);

 private:
  // Tells the owner and saves the queue once the changes settle.
  void afterChange();
  Instant now() const;

  Scheduler& scheduler_;
  Links links_;
  Observable<std::map<std::string, CodexRetryRecord>> records_;
  std::optional<Scheduler::TaskId> writeTask_;
  Lifetime lifetime_;
};

}  // namespace velmoran::state
