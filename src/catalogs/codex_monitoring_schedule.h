#pragma once

#include <optional>

#include "platform/instant.h"

namespace velmoran::catalogs {

// The jobs one Codex monitoring cycle runs. fullDirectorySync only with
// refreshDirectory.
struct CodexMonitoringCycleDue {
  bool checkLocalFiles = false;
  bool refreshDirectory = false;
  bool fullDirectorySync = false;
  bool inspectRetries = false;

  friend bool operator==(const CodexMonitoringCycleDue&, const CodexMonitoringCycleDue&) = default;
};

// Decides, each time the Codex monitoring cycle runs, which of its jobs are
// due, from the instants at which it last handed each one out: the local
// file check and the retry inspection every 30 s, a directory refresh every
// 300 s or on request, and a full catalog sync when none succeeded for
// 1800 s. It owns no timer. A job is stamped when handed out, so a failing
// one waits its spacing too; the sync instants move only when a catalog
// sync is recorded as successful. A clock set back makes nothing due until
// the interval has passed from the stamped instant.
//
// A plain value owned by the Codex monitor; main thread only. Never stored:
// after a restart every job, and a full sync, is due at once.
struct CodexMonitoringSchedule {
  static constexpr double kLocalFileCheckSeconds = 30;
  static constexpr double kRetryInspectionSeconds = 30;
  static constexpr double kRequestedRefreshSpacingSeconds = 30;
  static constexpr double kPeriodicRefreshSeconds = 300;
  static constexpr double kFullSyncSeconds = 1800;

  std::optional<Instant> lastLocalFileCheckAt;
  std::optional<Instant> lastDirectoryRefreshAt;
  std::optional<Instant> lastRetryInspectionAt;
  std::optional<Instant> lastFullDirectorySyncAt;
  std::optional<Instant> lastSuccessfulDirectorySyncAt;
  bool refreshRequested = false;
  bool immediateDirectoryRefreshRequested = false;

  // The due jobs at `now`, stamping those handed out. A refresh handed out
  // for any reason clears the pending request.
  CodexMonitoringCycleDue takeDue(Instant now, bool hasRetryCandidates);
  // A catalog sync that was merged without error.
  void recordDirectorySync(Instant at, bool full);
  // A later non-immediate request never clears an earlier immediate one.
  void requestDirectoryRefresh(bool immediate);
};

}  // namespace velmoran::catalogs
