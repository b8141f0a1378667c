#pragma once

#include "catalogs/codex_app_server_connection.h"
#include "catalogs/codex_quota_reader.h"

namespace velmoran {
class Scheduler;
class TaskQueue;
}  // namespace velmoran

namespace velmoran::catalogs {

// The application state's quota reader: each read runs CodexUsageReader on
// the worker pool, so the main thread never waits for the child, and the
// answer is posted back to the main thread.
//
// Borrows the pool and the main-thread scheduler; both must outlive every
// read in flight (the application drains the pool before the scheduler
// goes).
class BackgroundCodexQuotaReader final : public CodexQuotaReader {
 public:
  // `connection` names the codex to start; the time limit of each read
  // replaces its own. By default the user's codex found on the PATH.
  BackgroundCodexQuotaReader(TaskQueue& pool, Scheduler& mainThread,
                             CodexAppServerConnection::Options connection =
                                 CodexAppServerConnection::Options::forUser(std::nullopt, std::nullopt, std::nullopt, 15))
      : pool_(pool), main_(mainThread), connection_(std::move(connection)) {}

  void read(double timeoutSeconds, Done done) override;

 private:
  TaskQueue& pool_;
  Scheduler& main_;
  CodexAppServerConnection::Options connection_;
};

}  // namespace velmoran::catalogs
