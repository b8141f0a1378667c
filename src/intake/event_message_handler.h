#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "intake/approval_timing.h"
#include "intake/codex_approval_broker.h"
#include "ledger/normalized_event.h"

namespace velmoran::intake {

// How long a held Codex permission request may take: the application's
// budget from the line's arrival, and the part of it for processing the event.
struct ApprovalExchangeLimits {
  double serverBudget = ApprovalTiming::serverBudget;
  double eventProcessingLimit = ApprovalTiming::eventProcessingLimit;
};

// The application's side of the event socket: every received line passes
// through handle(), on the socket server's connection worker. It decodes the
// line once, drops what the application does not serve (undecodable lines,
// unsupported providers, DeepSeek Harness events not from its hook bridge),
// and hands the event to the application's processing. A Codex permission
// request carrying a "request_id" is held: the worker waits for the event to
// be processed (at most eventProcessingLimit), then for the user's decision
// through the broker, within serverBudget of the line's arrival, and returns
// the permission response as the reply.
//
// Thread-safe: handle() runs on many workers at once; close() on any thread.
// Borrows the broker for its life. Budgets run on the steady clock, since the
// worker blocks on them for real.
class EventMessageHandler {
 public:
  using Limits = ApprovalExchangeLimits;
  // Hands the event to the application (never blocks the worker). `done` may
  // be called once, from any thread, with true when the event was applied
  // and the sessions reloaded; an event nobody waits for gets a no-op.
  using ProcessEvent = std::function<void(ledger::NormalizedEvent event, std::function<void(bool applied)> done)>;
  // A held request ran out of time undecided; `sessionKey` is
  // "provider:sessionID". Called on the worker; must not block.
  using ApprovalExpired = std::function<void(const std::string& sessionKey, const std::string& requestID)>;

  EventMessageHandler(CodexApprovalBroker& broker, ProcessEvent process, ApprovalExpired expired,
                      Limits limits = {});
  ~EventMessageHandler();
  EventMessageHandler(const EventMessageHandler&) = delete;
  EventMessageHandler& operator=(const EventMessageHandler&) = delete;

  // The reply line for the connection, if any.
  std::optional<std::string> handle(std::string_view line);

  // Whether `line` may be a Codex permission request, whose exchange holds
  // its thread until the user decides: the server gives such lines a worker
  // of their own. A line that decodes to one holds the type's name or a
  // \u escape, so none is missed; a false alarm only costs a worker.
  static bool mayBlock(std::string_view line);

  // The application is going: later lines are dropped and a worker waiting
  // for processing returns at once without a reply. The broker's own waits
  // are ended by CodexApprovalBroker::closeAll().
  void close();

 private:
  struct Shared;  // lives as long as the last processing callback
  std::optional<std::string> exchangeApproval(ledger::NormalizedEvent event, const std::string& requestID,
                                              std::chrono::steady_clock::time_point start);

  CodexApprovalBroker& broker_;
  ProcessEvent process_;
  ApprovalExpired expired_;
  Limits limits_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmoran::intake
