/*
 * Picks the due jobs by comparing stored instants with the caller's now. takeDue stamps the job
 * instants as it hands jobs out and uses up a refresh request, while recordDirectorySync moves the
 * sync instants afterwards. Between calls, a pending request lives only in the two request flags.
 */
#include "catalogs/codex_monitoring_schedule.h"

namespace velmoran::catalogs {
namespace {

// Absent counts as passed; a negative difference (the clock went back) does not.
bool hasPassed(const std::optional<Instant>& since, Instant now, double seconds) {
  if (!since) return true;
  const double elapsed = now.secondsSince(*since);
  return elapsed >= 0 && elapsed >= seconds;
}

}  // namespace

CodexMonitoringCycleDue CodexMonitoringSchedule::takeDue(Instant now, bool hasRetryCandidates) {
  CodexMonitoringCycleDue due;
  due.checkLocalFiles = hasPassed(lastLocalFileCheckAt, now, kLocalFileCheckSeconds);
  if (due.checkLocalFiles) lastLocalFileCheckAt = now;
  due.inspectRetries = hasRetryCandidates && hasPassed(lastRetryInspectionAt, now, kRetryInspectionSeconds);
  if (due.inspectRetries) lastRetryInspectionAt = now;
  // A plain request made 10 s after the last refresh stays pending and is granted from 30 s on; an
  // immediate one skips that wait.
  const bool requestReady =
      refreshRequested &&
      (immediateDirectoryRefreshRequested || hasPassed(lastDirectoryRefreshAt, now, kRequestedRefreshSpacingSeconds));
  due.refreshDirectory = hasPassed(lastDirectoryRefreshAt, now, kPeriodicRefreshSeconds) || requestReady;
  // Not stamped here: once due, a full sync is asked for with each refresh until
  // recordDirectorySync reports one.
  due.fullDirectorySync = due.refreshDirectory && hasPassed(lastFullDirectorySyncAt, now, kFullSyncSeconds);
  if (due.refreshDirectory) {
    lastDirectoryRefreshAt = now;
    refreshRequested = false;
    immediateDirectoryRefreshRequested = false;
  }
  return due;
}

void CodexMonitoringSchedule::recordDirectorySync(Instant at, bool full) {
  lastSuccessfulDirectorySyncAt = at;
  if (full) lastFullDirectorySyncAt = at;
}

void CodexMonitoringSchedule::requestDirectoryRefresh(bool immediate) {
  refreshRequested = true;
  if (immediate) immediateDirectoryRefreshRequested = true;
}

}  // namespace velmoran::catalogs
