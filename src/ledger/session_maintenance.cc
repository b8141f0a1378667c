/*
 * Repairs leftover session state through the store and condenses the outcome into one text.
 * Start-up runs three store steps in a fixed order and files each as completed or failed, so one
 * failure does not stop the next. A periodic caller keeps its own last-run time, asks whether the
 * check is due, then runs the same stale check that start-up ends with.
 */
#include "ledger/session_maintenance.h"

#include "ledger/sqlite_store.h"

namespace velmoran::ledger {

namespace {

template <typename T>
void record(MaintenanceReport& report, const char* step, const Result<T, StoreError>& outcome) {
  if (outcome.ok()) {
    report.completedSteps.emplace_back(step);
  } else {
    report.failures.push_back(std::string(step) + "失败：" + outcome.error().description());
  }
}

}  // namespace

std::optional<std::string> MaintenanceReport::backendNotice() const {
  // A skip outranks failures; runStartup fills skippedSteps only when it returns before running a
  // step.
  if (!skippedSteps.empty()) return std::string("启动维护已跳过：本地数据库只读");
  if (failures.empty()) return std::nullopt;
  std::string notice = "启动维护部分失败：";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) notice += "；";
    notice += failures[i];
  }
  return notice;
}

const std::set<std::string>& SessionMaintenance::nonCodexProviders() {
  // Ids as in kProviderProfiles, without codex; a provider missing here gets no stale check from
  // this class.
  static const std::set<std::string> providers = {"workbuddy", "antigravity", "deepseek"};
  return providers;
}

MaintenanceReport SessionMaintenance::runStartup(SQLiteStore& store, Instant now) {
  MaintenanceReport report;
  if (store.isReadOnly()) {
    report.skippedSteps = {kReconcileStep, kCodexHistoryStep, kNonCodexStaleStep};
    return report;
  }
  // The results (changed sessions, number hidden) are for the periodic
  // callers; start-up only reports whether each step ran.
  record(report, kReconcileStep, store.reconcilePersistedSessionStates());
  record(report, kCodexHistoryStep, store.hideHistoricalCodexSessionsIfNeeded());
  record(report, kNonCodexStaleStep, runPeriodicNonCodexCheck(store, now));
  return report;
}

bool SessionMaintenance::shouldRunPeriodicCheck(std::optional<Instant> lastRun, Instant now) {
  if (!lastRun) return true;
  // Inclusive: after a run at 1000 s the next is due from 1300 s on.
  return now >= lastRun->plusSeconds(kPeriodicIntervalSeconds);
}

Result<std::vector<AgentSession>, StoreError> SessionMaintenance::runPeriodicNonCodexCheck(SQLiteStore& store,
                                                                                          Instant now) {
  return store.inferStaleNoActivitySessions(now, SQLiteStore::kStaleNoActivityThresholdSeconds, nonCodexProviders());
}

}  // namespace velmoran::ledger
