/*
 * Takes a received line through the closed check, the decoder and the provider filter, then hands
 * the event to process_. An event that needs no answer goes with a no-op callback. A Codex
 * approval goes through exchangeApproval(), which waits first for the processing outcome, then for
 * the broker's decision. Workers, close() and processing callbacks meet in Shared, under its one
 * mutex.
 */
#include "intake/event_message_handler.h"

#include <algorithm>
#include <chrono>

#include "intake/codex_permission_response.h"
#include "intake/deepseek_hook_projector.h"
#include "ledger/agent_event_validator.h"

namespace velmoran::intake {

struct EventMessageHandler::Shared {
  std::mutex mu;  // guards closed and every exchange's outcome
  std::condition_variable changed;
  bool closed = false;
};

namespace {

bool isServedProvider(std::string_view provider) {
  const auto& providers = ledger::AgentEventValidator::kSupportedProviders;
  return std::find(providers.begin(), providers.end(), provider) != providers.end();
}

// A negative value counts as 0, so a wait on an overspent budget tests its condition and returns:
// -1.5 becomes 0 s.
std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(value, 0.0)));
}

}  // namespace

EventMessageHandler::EventMessageHandler(CodexApprovalBroker& broker, ProcessEvent process, ApprovalExpired expired,
                                         Limits limits)
    : broker_(broker),
      process_(std::move(process)),
      expired_(std::move(expired)),
      limits_(limits),
      shared_(std::make_shared<Shared>()) {}

EventMessageHandler::~EventMessageHandler() { close(); }

void EventMessageHandler::close() {
  const std::lock_guard lock(shared_->mu);
  shared_->closed = true;
  shared_->changed.notify_all();
}

bool EventMessageHandler::mayBlock(std::string_view line) {
  return line.find("approval_requested") != std::string_view::npos || line.find("\\u") != std::string_view::npos;
}

std::optional<std::string> EventMessageHandler::handle(std::string_view line) {
  // Taken before decoding, so that the time spent there also counts against the budget.
  const auto start = std::chrono::steady_clock::now();
  {
    const std::lock_guard lock(shared_->mu);
    if (shared_->closed) return std::nullopt;
  }
  auto decoded = ledger::NormalizedEvent::decode(line);
  if (!decoded.ok()) return std::nullopt;
  ledger::NormalizedEvent event = std::move(decoded).value();
  if (!isServedProvider(event.provider)) return std::nullopt;
  if (event.provider == "deepseek" && event.source != DeepSeekHookProjector::kSource) return std::nullopt;

  if (event.provider == "codex" && event.type == ledger::AgentEventType::ApprovalRequested) {
    // Without a request_id there is nothing to register a waiter under; the event falls through
    // and is processed without a reply.
    if (auto requestID = event.payloadValue("request_id")) {
      return exchangeApproval(std::move(event), *requestID, start);
    }
  }
  process_(std::move(event), [](bool) {});
  return std::nullopt;
}

std::optional<std::string> EventMessageHandler::exchangeApproval(ledger::NormalizedEvent event,
                                                                 const std::string& requestID,
                                                                 std::chrono::steady_clock::time_point start) {
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Built now because event is moved into process_ below, and the key is still needed if the
  // request expires.
  const std::string sessionKey = event.provider + ":" + event.sessionID;
  // Registered before the event is handed over, so that a decision made as soon as the request
  // shows finds its waiter.
  auto waiter = broker_.registerRequest(requestID);

  // The processing outcome crosses from the main thread under the shared
  // lock; the callback keeps the lock's owner alive if it runs late.
  auto outcome = std::make_shared<std::optional<bool>>();
  // Called without the lock held: a callback run right inside process_ locks the same mutex.
  process_(std::move(event), [shared = shared_, outcome](bool applied) {
    const std::lock_guard lock(shared->mu);
    *outcome = applied;
    shared->changed.notify_all();
  });
  bool applied = false;
  {
    std::unique_lock lock(shared_->mu);
    const auto deadline = std::chrono::steady_clock::now() +
                          seconds(ApprovalTiming::eventProcessingTimeout(elapsed(), limits_.serverBudget,
                                                                         limits_.eventProcessingLimit));
    // The condition is tested before sleeping too, so an outcome set before this point is not
    // lost. Closing wins over an outcome of true.
    shared_->changed.wait_until(lock, deadline, [&] { return outcome->has_value() || shared_->closed; });
    applied = !shared_->closed && outcome->value_or(false);
  }
  if (!applied) {
    // Not shown to the user through this connection: the helper prints
    // nothing and logs that no answer came.
    broker_.remove(requestID, waiter);
    return std::nullopt;
  }

  const auto decision = waiter->wait(
      std::chrono::duration<double>(ApprovalTiming::userDecisionTimeout(elapsed(), limits_.serverBudget)));
  broker_.remove(requestID, waiter);
  // A decision is returned even if close() ran meanwhile. The flag matters for an undecided wait,
  // which is not reported as expired once the handler is closed.
  if (decision) return CodexPermissionResponse::encoded(*decision);
  {
    const std::lock_guard lock(shared_->mu);
    if (shared_->closed) return std::nullopt;
  }
  expired_(sessionKey, requestID);
  return std::nullopt;
}

}  // namespace velmoran::intake
