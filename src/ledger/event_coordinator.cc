#include "ledger/event_coordinator.h"

#include <algorithm>

#include "ledger/session_reducer.h"
#include "ledger/sqlite_store.h"
#include "platform/task_queue.h"

namespace velmoran::ledger {

namespace {

EventCoordinatorError storeFailure(StoreError error) {
  EventCoordinatorError e;
  e.code = EventCoordinatorError::Code::Store;
  e.store = std::move(error);
  return e;
}

// The same identity as the ledger's duplicate test.
std::string eventKey(const NormalizedEvent& event) {
  return event.provider + ":" + event.eventID + ":" + event.payloadDigest;
}

}  // namespace

std::string EventCoordinatorError::description() const {
  switch (code) {
    case Code::Decode: return decode.description();
    case Code::Invalid: return std::string(caseName(validation));
    case Code::Store: return store.description();
  }
  return store.description();
}

// Once the ledger executor has stopped, calls are answered at once: the
// ledger is closing.
std::future<Result<EventApplyResult, EventCoordinatorError>> EventCoordinator::receive(std::string message) {
  EventCoordinatorError closed;
  closed.store = StoreError::query(StoreError::kDatabaseClosed);
  return ledger_.submit([this, message = std::move(message)] { return receiveOnLedger(message); },
                        Err(std::move(closed)));
}

std::future<Result<EventApplyResult, EventCoordinatorError>> EventCoordinator::receive(NormalizedEvent event) {
  return ledger_.submit([this, event = std::move(event)] { return receiveOnLedger(event); });
}

std::future<Result<std::vector<AgentSession>, StoreError>> EventCoordinator::sessions() {
  return ledger_.submit([this] { return sessionsOnLedger(); }, Err(StoreError::query(StoreError::kDatabaseClosed)));
}

Result<EventApplyResult, EventCoordinatorError> EventCoordinator::receiveOnLedger(std::string_view message) {
  auto decoded = NormalizedEvent::decode(message);
  if (!decoded.ok()) {
    EventCoordinatorError e;
    e.code = EventCoordinatorError::Code::Decode;
    e.decode = decoded.error();
    return Err(e);
  }
  return receiveOnLedger(*decoded);
}

Result<EventApplyResult, EventCoordinatorError> EventCoordinator::receiveOnLedger(const NormalizedEvent& event) {
  // The store validates before anything else, a read-only ledger included,
  // so an event reaching applyVolatile has passed validation too.
  auto applied = store_.apply(event);
  // A session in memory stays shown over its stored copy until forgetMemory:
  // it carries the held events not yet written, which the caller writes in
  // their order before anything newer.
  if (applied.ok()) return std::move(applied).value();
  if (applied.error().code == StoreError::Code::InvalidEvent) {
    EventCoordinatorError e;
    e.code = EventCoordinatorError::Code::Invalid;
    e.validation = applied.error().validation;
    return Err(e);
  }
  if (applied.error().code != StoreError::Code::ReadOnly) return Err(storeFailure(applied.error()));
  auto kept = applyVolatile(event);
  if (!kept.ok()) return Err(storeFailure(kept.error()));
  return std::move(kept).value();
}

Result<EventApplyResult, EventCoordinatorError> EventCoordinator::keepInMemory(const NormalizedEvent& event) {
  if (auto valid = AgentEventValidator::validate(event); !valid.ok()) {
    EventCoordinatorError e;
    e.code = EventCoordinatorError::Code::Invalid;
    e.validation = valid.error();
    return Err(e);
  }
  auto kept = applyVolatile(event);
  if (!kept.ok()) return Err(storeFailure(kept.error()));
  return std::move(kept).value();
}

void EventCoordinator::forgetMemory() {
  volatileSessions_.clear();
  volatileEventKeys_.clear();
  didLoadVolatileBase_ = false;
}

Result<EventApplyResult, StoreError> EventCoordinator::applyVolatile(const NormalizedEvent& event) {
  if (!didLoadVolatileBase_) {
    auto stored = store_.sessions();
    if (!stored.ok()) return Err(stored.error());
    for (AgentSession& session : *stored) {
      std::string id = session.id();
      volatileSessions_.insert_or_assign(std::move(id), std::move(session));
    }
    didLoadVolatileBase_ = true;
  }
  std::string key = eventKey(event);
  if (volatileEventKeys_.count(key) != 0) return EventApplyResult::duplicate();
  auto stored = store_.containsEvent(event);
  if (!stored.ok()) return Err(stored.error());
  if (*stored) return EventApplyResult::duplicate();
  // Kept for a stale event too, so its replay is a duplicate.
  volatileEventKeys_.insert(std::move(key));

  std::optional<AgentSession> previous;
  if (auto found = volatileSessions_.find(event.provider + ":" + event.sessionID); found != volatileSessions_.end()) {
    previous = found->second;
  }
  if (previous && SessionReducer::shouldIgnore(event, *previous)) return EventApplyResult::stale(*previous);
  AgentSession updated = SessionReducer::reduce(event, previous);
  volatileSessions_.insert_or_assign(updated.id(), updated);
  return EventApplyResult::applied(std::move(updated), std::move(previous));
}

Result<std::vector<AgentSession>, StoreError> EventCoordinator::sessionsOnLedger(std::optional<std::size_t> limit) {
  // A session in memory may replace a stored one and sort below it: every
  // stored session that can still make the cut is read when the read reaches
  // as many rows beyond the limit as memory holds.
  auto stored = limit ? store_.recentSessions(*limit + volatileSessions_.size()) : store_.sessions();
  if (!stored.ok() || volatileSessions_.empty()) return stored;
  std::unordered_map<std::string, AgentSession> merged;
  for (AgentSession& session : *stored) {
    std::string id = session.id();
    merged.insert_or_assign(std::move(id), std::move(session));
  }
  for (const auto& [id, session] : volatileSessions_) merged.insert_or_assign(id, session);
  std::vector<AgentSession> list;
  list.reserve(merged.size());
  for (auto& [id, session] : merged) list.push_back(std::move(session));
  std::stable_sort(list.begin(), list.end(), [](const AgentSession& a, const AgentSession& b) {
    if (a.isPinned != b.isPinned) return a.isPinned;
    return a.lastActivityAt > b.lastActivityAt;
  });
  if (limit && list.size() > *limit) list.resize(*limit);
  return list;
}

}  // namespace velmoran::ledger
