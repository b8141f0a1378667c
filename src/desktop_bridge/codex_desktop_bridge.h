#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_bridge/codex_desktop_ipc_connector.h"
#include "ledger/agent_session.h"
#include "ledger/normalized_event.h"
#include "platform/scheduler.h"
#include "platform/serial_executor.h"
#include "state/codex_desktop_question.h"
#include "state/store_records.h"

namespace velmoran::ledger {
class SQLiteStore;
}
namespace velmoran::state {
class AppState;
}

namespace velmoran::desktop_bridge {

// The application's side of the Codex Desktop bridge: switches the connector
// on and off with the user's setting, tells it which Codex conversations to
// follow, turns every delivered question into a ledger event and a question
// card, sends the user's answer and records it, records how each
// question closed, and hands the connector's status and the frames it
// refused to the store (for the settings and the diagnostics).
//
// Main thread only (the Scheduler's thread). It never waits there: the
// connector's start and stop run in order on the bridge's own control queue,
// a submit on the worker queue, ledger calls on the ledger executor, and
// every answer comes back as a main-thread task. Borrows the store, the
// scheduler and the worker queue for its whole life, and the ledger and its
// executor from attachBackend on; tasks still in flight when it is gone do
// nothing. Destroying it stops the connector and waits for that (at most
// about a second), so it belongs in the shutdown path.
class CodexDesktopBridge {
 public:
  // The application's event processing: applies the event through the
  // event coordinator, hands the refreshed sessions and the event to the
  // store, and calls `done` with whether the event was applied (from any
  // thread; the bridge moves it to the main thread).
  using ProcessEvent = std::function<void(ledger::NormalizedEvent event, std::function<void(bool applied)> done)>;

  CodexDesktopBridge(state::AppState& store, Scheduler& mainThread, TaskQueue& workers,
                     std::string home);
  ~CodexDesktopBridge();
  CodexDesktopBridge(const CodexDesktopBridge&) = delete;
  CodexDesktopBridge& operator=(const CodexDesktopBridge&) = delete;

  // Once the ledger is open: keeps the ledger, its executor and the event
  // processing, and refreshes the follow targets whenever the store's live
  // sessions change. The state's host forwards the setting (sync) and the
  // user's answers (resolveQuestion) here.
  void attachBackend(ledger::SQLiteStore& ledger, TaskQueue& ledgerExecutor, ProcessEvent processEvent);
  // Switches the bridge on or off. On before attachBackend only shows
  // "等待本地服务启动".
  void sync(bool enabled);
  // Once the event receiver listens: switches on when the setting is on.
  void startIfEnabled();
  // Passes the current follow targets to the connector. Live-session changes
  // do this by themselves; the periodic Codex passes call it so that owners
  // that refused are asked again.
  void refreshFollowTargets();
  // Stops the connector without waiting; the destructor waits for it.
  void shutdown();
  // Hands the user's answer to an open question on to Codex Desktop;
  // `reply` is called once, on the main thread, unless the bridge dies first.
  void resolveQuestion(const ledger::AgentSession& session, const state::CodexDesktopQuestionRequest& request,
                       const state::CodexDesktopAnswers& answers,
                       std::function<void(state::LiveApprovalResolution)> reply);

  // "codex:" + byte length of the session identifier + ":" + session + ":" +
  // request: distinct pairs give distinct keys even when they contain ":".
  // The ledger keeps the question under the same key.
  static std::string brokerKey(const std::string& sessionID, const std::string& requestID);

  // For tests and the log.
  std::size_t pendingQuestionCount() const { return pending_.size(); }
  bool isRunning() const { return running_; }
  // The connector, owned by the bridge for its whole life.
  CodexDesktopIPCConnector& connector() { return *connector_; }

 private:
  CodexDesktopIPCConnector::Callbacks connectorCallbacks();
  void receiveQuestion(const state::CodexDesktopQuestionRequest& request);
  void submit(const std::string& key, const state::CodexDesktopQuestionRequest& request, const state::CodexDesktopAnswers& answers,
              std::function<void(state::LiveApprovalResolution)> reply);
  void confirmQuestion(const std::string& conversationID, const state::CodexDesktopQuestionRequest& request);
  void expireQuestion(const std::string& conversationID, const state::CodexDesktopQuestionRequest& request);
  // Ends the request in the ledger; `done` gets the error text or none.
  void markUnconfirmed(const state::CodexDesktopQuestionRequest& request, const std::string& errorCode,
                       std::function<void(std::optional<std::string> error)> done);
  std::vector<std::string> followTargets() const;

  // Runs `body` on the main thread while the bridge is alive.
  template <typename F>
  auto guarded(F body) {
    return [alive = std::weak_ptr<int>(alive_), body = std::move(body)](auto&&... args) mutable {
      if (alive.expired()) return;
      body(std::forward<decltype(args)>(args)...);
    };
  }
  // The same, posted to the main thread from any thread, and dropped when
  // the bridge was switched off or on again meanwhile.
  template <typename F>
  auto onMainThreadForRun(F body);

  state::AppState& store_;
  Scheduler& main_;
  TaskQueue& workers_;
  const std::string home_;
  ledger::SQLiteStore* ledger_ = nullptr;
  TaskQueue* ledgerExecutor_ = nullptr;
  ProcessEvent processEvent_;
  std::optional<std::uint64_t> liveSessionsObserver_;
  bool running_ = false;
  std::uint64_t run_ = 0;  // one per switching on; callbacks of older runs are dropped
  std::map<std::string, state::CodexDesktopQuestionRequest> pending_;  // by broker key: shown, not closed

  // Shared with submit tasks on the worker queue, which may outlive the bridge.
  std::shared_ptr<CodexDesktopIPCConnector> connector_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // Last: destroyed first, after it has run the queued start and stop calls.
  SerialExecutor control_{"velmoran.codex-desktop-ipc.control"};
};

}  // namespace velmoran::desktop_bridge
