#pragma once

#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ledger/agent_event_validator.h"
#include "ledger/agent_session.h"
#include "ledger/ledger_records.h"
#include "ledger/normalized_event.h"
#include "ledger/store_error.h"
#include "platform/result.h"

namespace velmoran {
class TaskQueue;
}

namespace velmoran::ledger {

class SQLiteStore;

// Why a received event line was not taken. Nothing is stored for it and the
// coordinator's memory is unchanged.
struct EventCoordinatorError {
  enum class Code {
    Decode,   // not an event line; `decode`
    Invalid,  // the event failed validation; `validation`
    Store,    // the ledger failed (other than being read-only); `store`
  };
  Code code = Code::Store;
  EventDecodeError decode;
  AgentEventValidationError validation = AgentEventValidationError::InvalidIdentity;
  StoreError store;

  std::string description() const;
};

// The one door through which received events enter the ledger. While the
// ledger is read-only, or its caller holds events back for a passing cause,
// it keeps the sessions in memory instead (never written anywhere) so the
// island still follows the agents; the caller writes the held events once
// the ledger takes them, and then has the memory forgotten.
//
// Every operation runs on the ledger executor, the same serial executor that
// owns the store, so a receive is never interleaved with another receive or
// with any other use of the store. `store` and `ledger` are borrowed for the
// coordinator's life; the coordinator is destroyed on the ledger executor
// or after it has stopped.
class EventCoordinator {
 public:
  EventCoordinator(SQLiteStore& store, TaskQueue& ledger) : store_(store), ledger_(ledger) {}

  // Any thread but the ledger executor's: posts the work there. After the
  // executor has stopped the future holds the "database is closed" error.
  std::future<Result<EventApplyResult, EventCoordinatorError>> receive(std::string message);
  // An event the caller has decoded already (the socket handler decodes each
  // line once to filter it).
  std::future<Result<EventApplyResult, EventCoordinatorError>> receive(NormalizedEvent event);
  std::future<Result<std::vector<AgentSession>, StoreError>> sessions();

  // On the ledger executor. Decodes, validates and applies one event line;
  // on a read-only ledger applies it to the sessions in memory.
  [[nodiscard]] Result<EventApplyResult, EventCoordinatorError> receiveOnLedger(std::string_view message);
  [[nodiscard]] Result<EventApplyResult, EventCoordinatorError> receiveOnLedger(const NormalizedEvent& event);
  // Validates one event and applies it to the sessions in memory only, as a
  // read-only ledger's events are, with the same duplicate and stale rules.
  [[nodiscard]] Result<EventApplyResult, EventCoordinatorError> keepInMemory(const NormalizedEvent& event);
  // The ledger has every event memory holds: its sessions are the ones to
  // show again, and memory starts empty.
  void forgetMemory();
  bool holdsMemory() const { return didLoadVolatileBase_; }
  // The ledger's sessions with those in memory merged in (memory wins),
  // pinned first, then the latest activity first. With a limit, the first
  // `limit` of that list, the ledger read cut in SQL.
  [[nodiscard]] Result<std::vector<AgentSession>, StoreError> sessionsOnLedger(
      std::optional<std::size_t> limit = std::nullopt);

 private:
  [[nodiscard]] Result<EventApplyResult, StoreError> applyVolatile(const NormalizedEvent& event);

  SQLiteStore& store_;
  TaskQueue& ledger_;
  std::unordered_map<std::string, AgentSession> volatileSessions_;  // by AgentSession::id()
  std::unordered_set<std::string> volatileEventKeys_;  // provider:eventID:payloadDigest
  bool didLoadVolatileBase_ = false;
};

}  // namespace velmoran::ledger
