#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/connector_actions.h"
#include "backend/ledger_host.h"
#include "catalogs/catalog_loop_host.h"
#include "intake/codex_approval_broker.h"
#include "intake/event_message_handler.h"
#include "ledger/agent_session.h"
#include "ledger/ledger_records.h"
#include "ledger/normalized_event.h"
#include "ledger/session_maintenance.h"
#include "platform/app_paths.h"
#include "platform/instant.h"
#include "platform/login_item.h"
#include "platform/notification_center.h"
#include "platform/serial_executor.h"
#include "platform/worker_pool.h"
#include "platform/scheduler.h"
#include "state/state_host.h"
#include "state/store_records.h"

namespace velmoran::intake {
class EventReceiverSupervisor;
class UnixSocketServer;
}  // namespace velmoran::intake

namespace velmoran::state {
class AppState;
}
namespace velmoran::desktop_bridge {
class CodexDesktopBridge;
}
namespace velmoran::catalogs {
class CodexMonitor;
class CodexRetryMonitor;
class LocalCatalogMonitor;
}  // namespace velmoran::catalogs

namespace velmoran::backend {

struct LocalBackendOptions {
  // The ledger, its snapshot and the event socket live under this home.
  AppPaths paths = AppPaths::current();
  double snapshotDelaySeconds = 5.0;
  // Events held while the ledger cannot take them: about 10 MB at the
  // largest event the validator passes. Beyond it the oldest are dropped,
  // and counted in the status.
  std::size_t maxHeldEvents = 10000;
  intake::ApprovalExchangeLimits approvalLimits;
  // The system log; by default SystemLog. Gets whole lines.
  std::function<void(const std::string& line)> systemLog;
  // A session is new or changed its state, and is not ignored: the island
  // reminder, the sound and the system notification. Main thread.
  std::function<void(const ledger::AgentSession& session, const ledger::NormalizedEvent& event)> announceStateChange;
  // Brings the agent of a session forward (its window or thread).
  std::function<void(const ledger::AgentSession& session)> openLiveSession;
  // Re-plans the quota reminders (with the low-quota check or without); the
  // state object asks for it, and the start does once at its end.
  std::function<void(bool checkLowQuota)> syncQuotaReminders;
  // Registers the application to start at login; none leaves the setting
  // without effect. Borrowed for the backend's life; used off the main thread.
  LoginItem* loginItem = nullptr;
  // The desktop's notification service: its authorization status is shown
  // from the start, and the settings ask it for permission. Borrowed for the
  // backend's life; none shows no status and asks nothing.
  NotificationCenter* notificationCenter = nullptr;
  // Registers (true) or drops (false) the global approval shortcuts; called
  // once at the start with the current setting and on every change.
  std::function<void(bool enabled)> setGlobalApprovalShortcuts;
  // Reads the latest Codex reply of a session aloud, and stops reading.
  std::function<void(const ledger::AgentSession& session)> readLatestCodexReply;
  std::function<void()> stopReadAloud;
  // What the connect actions need of the application: the executable the
  // hooks run (this program's when not set) and the catalog reads after a
  // connect.
  ConnectorActions::Hooks connectorHooks;
  // The Codex monitoring and the catalog monitors start with the other
  // backends; tests of the receiver alone leave them out.
  bool catalogLoops = true;
  // The ledger is open and attached to the state object; it lives as long as
  // the backend. Main thread.
  std::function<void(LedgerHost& ledger)> ledgerOpened;
};

// The application's backend: opens the ledger, runs the start-up
// maintenance, loads the sessions into the state object, installs the
// state object's host, keeps the event socket
// listening under its supervisor, turns every received event into state
// and answers held Codex permission requests with the user's decision.
//
// Main thread (the Scheduler's) for every call; socket workers reach it only
// through the message handler, the ledger only through its executor. Owns
// the ledger, the socket server, the supervisor and the approval broker;
// borrows the scheduler and the state object, which outlive it. Callbacks it
// hands out do nothing once it is gone, and it takes itself off the state as
// it dies.
//
// As the state's host it answers from the ledger's opening on: the Codex
// Desktop answers and switch go to the bridge at once, the tool connections
// to the connector actions once their probe is in, and everything else once
// the first load is through (before that, as without a host).
class LocalBackend final : public state::StateHost {
 public:
  LocalBackend(Scheduler& mainThread, state::AppState& store, LocalBackendOptions options = {});
  ~LocalBackend() override;
  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;

  // Queues the backend start on the main thread; returns at once.
  void start();
  // Stops the receiver (removing the socket file), ends held approval
  // exchanges without a reply and writes a pending session snapshot,
  // blocking at most one second for it. Once; later calls do nothing.
  void shutdown();

  // Whether the start got as far as the receiver (tests, diagnostics).
  bool isRunning() const { return running_; }
  intake::CodexApprovalBroker& approvalBroker() { return broker_; }
  // The opened ledger; none before the start opened it or after a failure.
  LedgerHost* ledger() { return ledger_.get(); }
  // The connect actions; none before the first load.
  ConnectorActions* connectorActions() { return connectorActions_.get(); }

  // Claims a notification key in the ledger once, ever; answers on the main
  // thread (StoreError::readOnly() before the ledger is open).
  void claimNotification(std::string key, std::string kind,
                         std::function<void(Result<bool, ledger::StoreError>)> done);

  // ---- state::StateHost ----
  void sessionHiddenChanged(const ledger::AgentSession& session, bool hidden) override;
  void sessionPinnedChanged(const ledger::AgentSession& session, bool pinned) override;
  void sessionIgnoredChanged(const ledger::AgentSession& session, bool ignored) override;
  void jumpToSession(const ledger::AgentSession& session) override;
  void readLatestCodexReply(const ledger::AgentSession& session) override;
  void stopReadAloud() override;
  void requestCodexRetry(const std::string& codexSessionID) override;
  void cancelCodexRetry(const std::string& codexSessionID) override;
  void replanQuotaReminders(bool checkLowQuota) override;
  bool resolveLiveApproval(const ledger::AgentSession& session, const std::string& requestID, bool allowOnce,
                           Reply reply) override;
  bool resolveCodexDesktopQuestion(const ledger::AgentSession& session,
                                   const state::CodexDesktopQuestionRequest& request,
                                   const CodexAnswers& answers, Reply reply) override;
  void connectTool(std::string_view provider) override;
  void disconnectTool(std::string_view provider) override;
  void codexDesktopIPCEnabledChanged(bool enabled) override;
  void requestNotificationPermission() override;
  void launchAtLoginChanged(bool enabled) override;
  void globalApprovalShortcutsChanged(bool enabled) override;

 private:
  struct AppliedEvent {
    ledger::NormalizedEvent event;
    ledger::EventApplyResult result;
    std::function<void(bool)> done;
  };

  // Start, in its order.
  void openLedger();
  void startFailed(const std::string& description);
  void afterMaintenance(const ledger::MaintenanceReport& report, Instant startTime);
  void afterFirstLoad(Result<std::vector<ledger::AgentSession>, ledger::StoreError> sessions,
                      const ledger::MaintenanceReport& report);
  void startHosting();
  void showNotificationStatus();
  void startReceiver();
  void scheduleSupervisorCheck();
  // Once the receiver listens: the Codex monitoring, the retry heartbeat and
  // the WorkBuddy and Antigravity catalog monitors.
  void startCatalogLoops();
  // Asks the Codex monitoring for a pass, with the local files checked first
  // when `afterRestart` (the socket may have missed events).
  void refreshCodex(bool afterRestart);

  // Event processing: received events wait in the inbox; the ledger
  // executor applies what has gathered in one transaction, lists the
  // sessions once, and the main thread announces the outcome. While the
  // ledger cannot take them for a passing cause (a lock, a full disk, a
  // read-only file or folder) the events stay in the inbox, in order, shown
  // from memory, and are tried again after a growing pause.
  void processEvent(ledger::NormalizedEvent event, std::function<void(bool)> done);
  void drainOnLedger();
  struct ReceivedEvent;
  struct DrainReport;
  // Ledger executor: writes the front of `queue` in one transaction, after
  // making a read-only ledger writable or replacing a damaged one; true
  // when written (those events leave the queue).
  bool storeFrontOnLedger(std::deque<ReceivedEvent>& queue, DrainReport& report);
  // Ledger executor: the events not yet shown go to memory.
  void showInMemoryOnLedger(std::deque<ReceivedEvent>& queue, DrainReport& report);
  // The next try after a failed one, the pause doubling up to its limit.
  void holdOnLedger(std::optional<ledger::StoreError> cause);
  // Any thread: queues one drain unless one is queued.
  void queueDrain();
  void finishProcessing(std::vector<AppliedEvent> batch,
                        Result<std::vector<ledger::AgentSession>, ledger::StoreError> sessions);
  void announceStateChange(const AppliedEvent& applied);
  // The island reminder, sound and notification of a changed session, from
  // a hook event or a catalog merge.
  void announce(const ledger::AgentSession& session, const ledger::NormalizedEvent& event);
  void rejectEvent(const std::string& provider, const std::string& description);
  void expireApproval(const std::string& sessionKey, const std::string& requestID);

  // Host work.
  void submitApproval(const ledger::AgentSession& session, const std::string& requestID, bool allowOnce, Reply reply);
  void persistSessionFlag(const ledger::AgentSession& session, bool value, int which);
  void setLaunchAtLogin(bool wanted);

  Instant now() const;
  // Runs `body` only while the backend is alive.
  template <typename F>
  auto guarded(F body) {
    return [alive = std::weak_ptr<int>(alive_), body = std::move(body)](auto&&... args) mutable {
      if (alive.expired()) return;
      body(std::forward<decltype(args)>(args)...);
    };
  }

  Scheduler& main_;
  state::AppState& store_;
  LocalBackendOptions options_;
  intake::CodexApprovalBroker broker_;
  std::unique_ptr<LedgerHost> ledger_;
  std::optional<Instant> lastNonCodexStaleMaintenanceAt_;
  std::unique_ptr<intake::EventMessageHandler> handler_;
  std::unique_ptr<intake::UnixSocketServer> server_;
  std::unique_ptr<intake::EventReceiverSupervisor> supervisor_;
  std::optional<Scheduler::TaskId> supervisorTask_;
  bool running_ = false;
  bool shutDown_ = false;
  bool hosting_ = false;  // the first load is through: every host call acts

  struct ReceivedEvent {
    ledger::NormalizedEvent event;
    std::function<void(bool)> done;  // emptied once called
    bool shown = false;              // applied in memory while the ledger could not take it
  };
  // At most this many events share a transaction, bounding how long one
  // burst holds the ledger.
  static constexpr std::size_t kMaxEventsPerTransaction = 256;
  // The pause before the next try: 1 s, doubling to 30 s. A lock past the
  // busy timeout holds the executor 2 s a try, so the tries stay sparse.
  static constexpr double kFirstRetryPause = 1.0;
  static constexpr double kMaxRetryPause = 30.0;
  std::mutex inboxMu_;  // guards inbox_, droppedEvents_, drainQueued_ and retryArmed_
  std::deque<ReceivedEvent> inbox_;
  std::uint64_t droppedEvents_ = 0;
  bool drainQueued_ = false;
  bool retryArmed_ = false;
  // Ledger executor only: when the next try is due, the pause after it, and
  // the passing failure that holds the events.
  std::optional<Instant> retryAt_;
  double retryPause_ = kFirstRetryPause;
  std::optional<ledger::StoreError> holdCause_;
  bool triedReplacing_ = false;  // this damage was met before: its file stays

  // Blocking file work of the callbacks (the login item), off the main thread.
  WorkerPool blockingIO_{"blocking-io", 1};
  // The Codex Desktop bridge's submits block for up to about 10 s each.
  WorkerPool bridgeWorkers_{"codex-desktop", 2};
  // Declared after the pools and the ledger it borrows, so it goes first.
  std::unique_ptr<desktop_bridge::CodexDesktopBridge> bridge_;
  // The catalog loops: file, database and process work on one pool; each
  // empty-input retry holds a thread of its own for up to two hours.
  WorkerPool catalogWorkers_{"catalogs", 2};
  WorkerPool retryWorkers_{"codex-retries", 4};
  std::unique_ptr<catalogs::CatalogLoopHost> catalogHost_;
  std::unique_ptr<catalogs::CodexMonitor> codexMonitor_;
  std::unique_ptr<catalogs::CodexRetryMonitor> retryMonitor_;
  std::unique_ptr<catalogs::LocalCatalogMonitor> workBuddyMonitor_;
  std::unique_ptr<catalogs::LocalCatalogMonitor> antigravityMonitor_;
  // The connect actions' file and tool work: a slow package install of one
  // tool leaves the login item and the other tools free.
  WorkerPool connectorIO_{"connectors", 2};
  std::unique_ptr<ConnectorActions> connectorActions_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velmoran::backend
