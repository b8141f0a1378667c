#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmoran {
class Scheduler;
class TaskQueue;
namespace state {
class AppState;
}
}  // namespace velmoran

namespace velmoran::backend {

// The eight connect and disconnect actions behind the state host's
// connectTool and disconnectTool. Each runs its tool's connector service on the background queue
// and then reports the outcome through the store's setters: the installed
// and connecting flags, the tool's health line and a notice. One request
// per tool at a time (a press while one runs is ignored).
//
// Main thread only. Outcomes that arrive after this object is gone change
// nothing. The store, the scheduler and the queue must outlive it.
class ConnectorActions {
 public:
  struct Hooks {
    // The executable the helper scripts run; none fails the connect.
    std::function<std::optional<std::string>()> executablePath;
    // Reads a tool's own session catalog at once, after a connect succeeded.
    std::function<void()> syncWorkBuddyCatalog;
    std::function<void()> syncAntigravityCatalog;
  };

  ConnectorActions(state::AppState& store, Scheduler& mainThread, TaskQueue& background, Hooks hooks);
  ~ConnectorActions();
  ConnectorActions(const ConnectorActions&) = delete;
  ConnectorActions& operator=(const ConnectorActions&) = delete;

  // Probes the four tools in the background, stores what is on disk, and
  // only then lets connectTool and disconnectTool act.
  void start();
  bool isReady() const { return ready_; }
  // The action of a provider id ("codex", "workbuddy", "antigravity",
  // "deepseek"); nothing before the probe is in or for another id.
  void connectTool(std::string_view provider) { runToolAction(provider, true); }
  void disconnectTool(std::string_view provider) { runToolAction(provider, false); }

  void installCodexHooks();
  void removeCodexHooks();
  void installWorkBuddyHooks();
  void removeWorkBuddyHooks();
  void installAntigravityHooks();
  void removeAntigravityHooks();
  void installDeepSeekHooks();
  void removeDeepSeekHooks();

 private:
  void runToolAction(std::string_view provider, bool connect);
  template <typename Work, typename Apply>
  void runInBackground(Work work, Apply apply);

  state::AppState& store_;
  Scheduler& mainThread_;
  TaskQueue& background_;
  Hooks hooks_;
  bool ready_ = false;
  // Outcomes hold it weakly: once it is gone they do nothing.
  std::shared_ptr<ConnectorActions*> self_;
};

}  // namespace velmoran::backend
