#include "intake/codex_approval_broker.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>

namespace velmoran::intake {

struct CodexApprovalWaiter::Pending {
  std::mutex mu;  // guards everything below
  std::condition_variable decided;
  std::optional<CodexApprovalDecision> response;
  // Waiters that may still read a decision: not timed out, not removed.
  std::size_t readers = 0;
  // Threads blocked in wait() right now.
  std::size_t waiting = 0;
  // Set when the last reader gave up undecided; no decision is taken after.
  bool closed = false;
};

namespace {

// The one place a decision is taken: first one wins, none after all gave up.
bool offer(CodexApprovalWaiter::Pending& pending, CodexApprovalDecision decision) {
  const std::lock_guard lock(pending.mu);
  if (pending.response || pending.closed) return false;
  pending.response = decision;
  // Every worker registered under the identifier waits on this one decision.
  pending.decided.notify_all();
  return true;
}

}  // namespace

std::string_view rawValue(CodexApprovalDecision decision) {
  switch (decision) {
    case CodexApprovalDecision::Allow: return "allow";
    case CodexApprovalDecision::Deny: return "deny";
  }
  return "deny";
}

std::optional<CodexApprovalDecision> codexApprovalDecisionFromRaw(std::string_view raw) {
  if (raw == "allow") return CodexApprovalDecision::Allow;
  if (raw == "deny") return CodexApprovalDecision::Deny;
  return std::nullopt;
}

CodexApprovalWaiter::CodexApprovalWaiter(std::shared_ptr<Pending> pending) : pending_(std::move(pending)) {
  const std::lock_guard lock(pending_->mu);
  ++pending_->readers;
}

CodexApprovalWaiter::~CodexApprovalWaiter() {
  // A waiter dropped without remove() must not keep its request open.
  const std::lock_guard lock(pending_->mu);
  giveUpLocked();
}

void CodexApprovalWaiter::giveUpLocked() {
  if (gaveUp_) return;
  gaveUp_ = true;
  if (--pending_->readers == 0 && !pending_->response) pending_->closed = true;
}

bool CodexApprovalWaiter::resolve(CodexApprovalDecision decision) { return offer(*pending_, decision); }

std::optional<CodexApprovalDecision> CodexApprovalWaiter::wait(std::chrono::duration<double> timeout) {
  // A week bounds the conversion below; callers pass at most the 100 s budget.
  const double seconds = std::isnan(timeout.count()) ? 0.0 : std::clamp(timeout.count(), 0.0, 7.0 * 24 * 3600);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  std::unique_lock lock(pending_->mu);
  if (!gaveUp_) {
    // The predicate is checked once more at the deadline, so a decision
    // stored as the time runs out is still returned.
    ++pending_->waiting;
    pending_->decided.wait_until(lock, deadline,
                                 [this] { return pending_->response.has_value() || pending_->closed; });
    --pending_->waiting;
  }
  if (!pending_->response) giveUpLocked();
  return pending_->response;
}

std::shared_ptr<CodexApprovalWaiter> CodexApprovalBroker::registerRequest(const std::string& requestID) {
  const std::lock_guard lock(mu_);
  Entry& entry = entries_[requestID];
  if (entry.pending) {
    // Taking the request's lock under the table's is safe: a waiter never
    // takes the table's lock.
    std::unique_lock pendingLock(entry.pending->mu);
    if (entry.pending->closed) {
      // Every earlier worker gave up; their remove() will not match the new
      // request, so the fresh one keeps its entry.
      pendingLock.unlock();
      entry = Entry{};
    }
  }
  if (!entry.pending) entry.pending = std::make_shared<CodexApprovalWaiter::Pending>();
  ++entry.registrations;
  return std::make_shared<CodexApprovalWaiter>(entry.pending);
}

bool CodexApprovalBroker::resolve(const std::string& requestID, CodexApprovalDecision decision) {
  std::shared_ptr<CodexApprovalWaiter::Pending> pending;
  {
    const std::lock_guard lock(mu_);
    const auto it = entries_.find(requestID);
    if (it == entries_.end()) return false;
    pending = it->second.pending;
  }
  return offer(*pending, decision);
}

void CodexApprovalBroker::remove(const std::string& requestID, const std::shared_ptr<CodexApprovalWaiter>& waiter) {
  if (!waiter) return;
  const std::lock_guard lock(mu_);
  const auto it = entries_.find(requestID);
  if (it == entries_.end() || it->second.pending != waiter->pending_ || waiter->removed_) return;
  waiter->removed_ = true;
  {
    const std::lock_guard pendingLock(waiter->pending_->mu);
    waiter->giveUpLocked();
  }
  if (--it->second.registrations == 0) entries_.erase(it);
}

void CodexApprovalBroker::closeAll() {
  const std::lock_guard lock(mu_);
  for (auto& [id, entry] : entries_) {
    const std::lock_guard pendingLock(entry.pending->mu);
    if (entry.pending->response) continue;
    entry.pending->closed = true;
    entry.pending->decided.notify_all();
  }
}

std::size_t CodexApprovalBroker::pendingCount() const {
  const std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t CodexApprovalBroker::waitingCount(const std::string& requestID) const {
  std::shared_ptr<CodexApprovalWaiter::Pending> pending;
  {
    const std::lock_guard lock(mu_);
    const auto it = entries_.find(requestID);
    if (it == entries_.end()) return 0;
    pending = it->second.pending;
  }
  const std::lock_guard lock(pending->mu);
  return pending->waiting;
}

}  // namespace velmoran::intake
