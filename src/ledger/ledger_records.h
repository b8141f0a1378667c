#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ledger/agent_session.h"
#include "ledger/normalized_event.h"
#include "platform/instant.h"

namespace velmoran::ledger {

// What applying one event did. Built by SQLiteStore::apply; a plain value.
struct EventApplyResult {
  enum class Kind {
    Applied,    // the event changed the ledger
    Stale,      // recorded, but its session stayed as it was
    Duplicate,  // recorded before; nothing changed
  };

  Kind kind = Kind::Duplicate;
  // Applied: the session after the event. Stale: the stored session.
  std::optional<AgentSession> session;
  // Applied only: the stored session before the event; none when the event
  // created the session.
  std::optional<AgentSession> previous;

  static EventApplyResult applied(AgentSession after, std::optional<AgentSession> before) {
    return {Kind::Applied, std::move(after), std::move(before)};
  }
  static EventApplyResult stale(AgentSession stored) { return {Kind::Stale, std::move(stored), std::nullopt}; }
  static EventApplyResult duplicate() { return {}; }

  friend bool operator==(const EventApplyResult&, const EventApplyResult&) = default;
};

// One work interval as the work timeline shows it, queried for a period.
struct WorkIntervalRecord {
  std::int64_t id = 0;  // row number in work_intervals
  std::string sessionID;
  std::string provider;
  std::string title;  // the session's current title
  AgentSessionState state = AgentSessionState::Detected;  // the session's current state
  Instant startAt;
  std::optional<Instant> endAt;  // none while open
  Instant periodEnd;             // end of the period the interval was queried for

  // Whole seconds from startAt to the end (or `now` while open), cut at
  // periodEnd; never negative.
  std::int64_t durationSeconds(Instant now) const;
};

// The latest work interval of a session: the card's elapsed time.
struct WorkIntervalTiming {
  Instant start;
  std::optional<Instant> end;  // none while open

  // "MM:SS" from start to the end (or `at` while open), minutes uncapped
  // ("120:05"); "00:00" when the end is not after the start.
  std::string elapsed(Instant at) const;

  friend bool operator==(const WorkIntervalTiming&, const WorkIntervalTiming&) = default;
};

// One stored quota window reading.
struct UsageSnapshotRecord {
  std::string provider;
  std::string source;
  std::string windowName;
  double remainingValue = 0;
  double usedValue = 0;
  std::optional<Instant> resetAt;
  Instant observedAt;
  std::string status;

  friend bool operator==(const UsageSnapshotRecord&, const UsageSnapshotRecord&) = default;
};

// The audit view of one interaction request and its attempt.
struct InteractionAuditRecord {
  std::string requestID;
  std::string requestState;
  std::optional<std::string> attemptStatus;  // none without an attempt
  std::optional<std::string> providerConfirmation;
  std::optional<std::string> errorCode;

  friend bool operator==(const InteractionAuditRecord&, const InteractionAuditRecord&) = default;
};

}  // namespace velmoran::ledger
