#pragma once

#include <memory>
#include <mutex>
#include <set>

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
// goes). stop() may come from any thread.
class BackgroundCodexQuotaReader final : public CodexQuotaReader {
 public:
  // `connection` names the codex to start; the time limit of each read
  // replaces its own. By default the user's codex found on the PATH.
  BackgroundCodexQuotaReader(TaskQueue& pool, Scheduler& mainThread,
                             CodexAppServerConnection::Options connection =
                                 CodexAppServerConnection::Options::forUser(std::nullopt, std::nullopt, std::nullopt, 15))
      : pool_(pool), main_(mainThread), connection_(std::move(connection)) {}

  void read(double timeoutSeconds, Done done) override;

  // Ends the reads in flight now, with their children, and every later read
  // as soon as its child runs; those reads answer with their failure. The
  // application calls it as it quits, so that waiting for the pool does not
  // wait for a read's whole time limit.
  void stop();

 private:
  // The connections of the reads in flight, shared with the pool's jobs.
  struct InFlight {
    std::mutex mutex;
    bool stopped = false;
    std::set<CodexAppServerConnection*> connections;
  };

  TaskQueue& pool_;
  Scheduler& main_;
  CodexAppServerConnection::Options connection_;
  std::shared_ptr<InFlight> inFlight_ = std::make_shared<InFlight>();
};

}  // namespace velmoran::catalogs
