#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoran {
class Scheduler;
class TaskQueue;
namespace state {
class AppState;
}
}  // namespace velmoran

namespace velmoran::backend {

// The connect and disconnect actions behind the state's tool connections,
// one path over the rows of ledger::kProviderProfiles. Each runs its tool's
// connector service on the background queue and then reports the outcome
// through ToolConnections: the installed and connecting flags, the tool's
// health line and a notice. One request per tool at a time (a press while
// one runs is ignored).
//
// Main thread only. Outcomes that arrive after this object is gone change
// nothing. The store, the scheduler and the queue must outlive it.
class ConnectorActions {
 public:
  struct Hooks {
    // The executable the helper scripts run; none fails the connect.
    std::function<std::optional<std::string>()> executablePath;
    // Reads a tool's own session catalog at once, after a connect of that
    // tool succeeded; a tool without a catalog reader ignores it.
    std::function<void(std::string_view provider)> syncCatalog;
  };

  ConnectorActions(state::AppState& store, Scheduler& mainThread, TaskQueue& background, Hooks hooks);
  ~ConnectorActions();
  ConnectorActions(const ConnectorActions&) = delete;
  ConnectorActions& operator=(const ConnectorActions&) = delete;

  // Probes every tool in the background, stores what is on disk, and only
  // then reports ready. A press meanwhile waits for the probe and then runs
  // against what it found: the flags show what is on disk first, and the
  // press is not lost (the first-run guide shows its buttons at once).
  void start();
  bool isReady() const { return ready_; }
  // A provider outside the table is ignored.
  void connect(std::string_view provider);
  void disconnect(std::string_view provider);

 private:
  void request(std::string_view provider, bool connect);
  template <typename Work, typename Apply>
  void runInBackground(Work work, Apply apply);

  state::AppState& store_;
  Scheduler& mainThread_;
  TaskQueue& background_;
  Hooks hooks_;
  bool probing_ = false;
  bool ready_ = false;
  // The last press of each tool while the probe runs, in the order made;
  // at most one per tool.
  std::vector<std::pair<std::string, bool>> waiting_;
  // Outcomes hold it weakly: once it is gone they do nothing.
  std::shared_ptr<ConnectorActions*> self_;
};

}  // namespace velmoran::backend
