#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ledger/agent_session.h"
#include "ledger/ledger_records.h"
#include "ledger/store_error.h"
#include "platform/instant.h"
#include "platform/result.h"

namespace velmoran::state {

// The ledger operations the state object needs, named after SQLiteStore's.
// The ledger runs on its own serial executor while the store lives on the
// main thread, so every call is asynchronous: it returns at once and calls
// `done` exactly once, later, on the main thread (never from inside the call),
// save for a timeline read that a later one superseded.
// Implementations: the adapter over SQLiteStore, and fakes in tests.
class StateLedger {
 public:
  template <typename T>
  using Done = std::function<void(Result<T, ledger::StoreError>)>;

  virtual ~StateLedger() = default;

  // The persistence status line; none when the ledger is healthy.
  virtual void statusNotice(std::function<void(std::optional<std::string>)> done) = 0;
  // The bytes stored under a settings key; none when the key has no value.
  virtual void settingData(std::string key, Done<std::optional<std::string>> done) = 0;
  virtual void setSettingData(std::string data, std::string key, Done<void> done) = 0;
  // Replaces the stored reading of one quota window (status "available").
  virtual void saveUsageSnapshot(std::string provider, std::string source, std::string windowName,
                                 double remainingValue, std::optional<Instant> resetAt, Instant observedAt,
                                 Done<void> done) = 0;
  // The newest stored window rows of a provider, ordered by window name.
  virtual void latestUsageSnapshots(std::string provider, Done<std::vector<ledger::UsageSnapshotRecord>> done) = 0;
  virtual void latestWorkInterval(ledger::AgentSession session, Done<std::optional<ledger::WorkIntervalTiming>> done) = 0;
  // The work timeline's read of a period. A later call supersedes one still
  // running: that one stops and its `done` is never called (the timeline
  // has moved on). An implementation that cannot stop a read lets it finish
  // and drops its answer all the same.
  virtual void workIntervals(Instant from, Instant to, Done<std::vector<ledger::WorkIntervalRecord>> done) = 0;
  // Stops the timeline's read still running, its answer dropped (the window
  // closed).
  virtual void cancelWorkIntervals() {}
  // Ends an interaction request the agent's side did not take in time: a
  // submitted attempt becomes unconfirmed with `errorCode`.
  virtual void markInteractionUnconfirmed(std::string requestID, std::string errorCode, Done<void> done) = 0;
};

}  // namespace velmoran::state
