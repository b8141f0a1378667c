#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ledger/agent_session.h"
#include "ledger/store_error.h"
#include "platform/instant.h"
#include "platform/result.h"

namespace velmoran::ledger {

class SQLiteStore;

// What the start-up maintenance did, step by step.
struct MaintenanceReport {
  std::vector<std::string> completedSteps;  // step names, in running order
  std::vector<std::string> skippedSteps;    // all three when the ledger is read-only
  std::vector<std::string> failures;        // "<step>失败：<description>", in running order

  // The backend notice to show: the read-only skip, or the failures joined
  // by "；"; none when every step succeeded.
  std::optional<std::string> backendNotice() const;

  friend bool operator==(const MaintenanceReport&, const MaintenanceReport&) = default;
};

// Repairs what a previous run, or a period without events, left behind in
// the ledger: once at start-up (before the event coordinator exists) and,
// for the providers other than Codex, every periodicInterval. Stateless; runs
// on the ledger executor like every use of the store, which it borrows for
// the call. Time comes in as `now`.
struct SessionMaintenance {
  static constexpr double kPeriodicIntervalSeconds = 300;
  static const std::set<std::string>& nonCodexProviders();

  static constexpr const char* kReconcileStep = "会话状态对账";
  static constexpr const char* kCodexHistoryStep = "Codex 历史隐藏";
  static constexpr const char* kNonCodexStaleStep = "非 Codex 陈旧会话检查";

  // Reconciliation, Codex history hiding and the non-Codex stale check, each
  // run whatever happened to the one before. Never fails: errors become
  // failure texts. A read-only ledger is skipped and left untouched.
  static MaintenanceReport runStartup(SQLiteStore& store, Instant now);
  // Due with no last run, or at least 300 s after it (a last run in the
  // future is not due).
  static bool shouldRunPeriodicCheck(std::optional<Instant> lastRun, Instant now);
  // The stale check of start-up alone; the sessions it closed.
  [[nodiscard]] static Result<std::vector<AgentSession>, StoreError> runPeriodicNonCodexCheck(SQLiteStore& store,
                                                                                              Instant now);
};

}  // namespace velmoran::ledger
