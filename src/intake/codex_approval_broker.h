#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran::intake {

// The user's answer to one Codex permission request.
enum class CodexApprovalDecision { Allow, Deny };

// "allow" or "deny".
std::string_view rawValue(CodexApprovalDecision decision);
// None for any text other than "allow" and "deny".
std::optional<CodexApprovalDecision> codexApprovalDecisionFromRaw(std::string_view raw);

// One socket worker's hold on a pending Codex permission request. Every
// worker registered under the same request identifier shares the request's
// decision; each has its own waiter so that one worker giving up does not
// take the decision away from another still waiting.
// Created by CodexApprovalBroker::registerRequest; wait() is called by the
// worker that registered it, resolve() from any thread.
class CodexApprovalWaiter {
 public:
  struct Pending;  // the decision shared by every waiter of one request

  explicit CodexApprovalWaiter(std::shared_ptr<Pending> pending);
  CodexApprovalWaiter(const CodexApprovalWaiter&) = delete;
  CodexApprovalWaiter& operator=(const CodexApprovalWaiter&) = delete;
  ~CodexApprovalWaiter();

  // Stores the decision and wakes every waiting worker. False, changing
  // nothing, when a decision is already stored or when every worker has
  // given up on the request (nobody would send the decision on).
  bool resolve(CodexApprovalDecision decision);

  // The stored decision at once, or the one stored within `timeout`
  // (including one stored just as it runs out). On time-out this worker gives
  // up, atomically with the check: when it was the last one holding the
  // request, later decisions are refused. Blocks only the calling thread.
  std::optional<CodexApprovalDecision> wait(std::chrono::duration<double> timeout);

 private:
  friend class CodexApprovalBroker;
  // This worker no longer reads a decision; closes the request when it was
  // the last. Caller holds pending_->mu.
  void giveUpLocked();

  std::shared_ptr<Pending> pending_;
  bool gaveUp_ = false;   // guarded by pending_->mu
  bool removed_ = false;  // guarded by the broker's mu_
};

// The table of pending Codex permission requests by request identifier,
// shared by the socket workers (register, wait, remove) and the main thread
// (resolve). Owned by the application for the life of the process. Its lock
// is held only for table look-ups and changes, never while waiting.
class CodexApprovalBroker {
 public:
  CodexApprovalBroker() = default;
  CodexApprovalBroker(const CodexApprovalBroker&) = delete;
  CodexApprovalBroker& operator=(const CodexApprovalBroker&) = delete;

  // A waiter for the request. Registrations of the same identifier share its
  // decision, unless every earlier one has already given up: then the
  // request starts afresh. Each registration is ended by remove().
  std::shared_ptr<CodexApprovalWaiter> registerRequest(const std::string& requestID);

  // Hands the user's decision to the workers waiting for the request. True
  // only when a worker will receive it; false when the identifier is unknown,
  // already decided, or every worker has given up.
  bool resolve(const std::string& requestID, CodexApprovalDecision decision);

  // Ends the registration of `waiter`, whatever happened to it. The entry goes
  // when its last registration ends; a waiter of an older, replaced request
  // changes nothing, so it cannot remove a newer one.
  void remove(const std::string& requestID, const std::shared_ptr<CodexApprovalWaiter>& waiter);

  // Shutdown: every pending request gives up as if its time had run out.
  // Blocked workers return at once without a decision and later decisions
  // are refused, so no worker holds a connection open past the application.
  void closeAll();

  // Request identifiers in the table, and the workers blocked in wait() on
  // one of them (for tests and diagnostics).
  std::size_t pendingCount() const;
  std::size_t waitingCount(const std::string& requestID) const;

 private:
  struct Entry {
    std::shared_ptr<CodexApprovalWaiter::Pending> pending;
    std::size_t registrations = 0;
  };
  mutable std::mutex mu_;  // guards entries_
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace velmoran::intake
