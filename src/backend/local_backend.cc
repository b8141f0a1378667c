#include "backend/local_backend.h"

#include <algorithm>
#include <chrono>
#include <deque>

#include "connectors/connector_files.h"
#include "backend/store_catalog_host.h"
#include "catalogs/codex_monitor.h"
#include "catalogs/codex_retry_monitor.h"
#include "catalogs/local_catalog_monitor.h"
#include "desktop_bridge/codex_desktop_bridge.h"
#include "intake/event_receiver_supervisor.h"
#include "intake/unix_socket_server.h"
#include "ledger/session_maintenance.h"
#include "ledger/sqlite_store.h"
#include "platform/clock.h"
#include "platform/system_log.h"
#include "state/app_state.h"
#include "state/live_sessions.h"

namespace velmoran::backend {

namespace {

using ledger::AgentSessionState;
using ledger::EventApplyResult;

constexpr std::chrono::milliseconds kShutdownFlushLimit{1000};

// The state keeps the newest kMaxSessions sessions; one more tells it the
// list was cut (it then says so). The rest stays in the ledger unread, so an
// event burst costs the same however long the history.
constexpr std::size_t kListedSessions = state::LiveSessions::kMaxSessions + 1;

enum SessionFlag { kHiddenFlag, kPinnedFlag, kIgnoredFlag };

}  // namespace

LocalBackend::LocalBackend(Scheduler& mainThread, state::AppState& store, LocalBackendOptions options)
    : main_(mainThread), store_(store), options_(std::move(options)) {
  if (!options_.systemLog) options_.systemLog = [](const std::string& line) { SystemLog::error(line); };
  if (!options_.connectorHooks.executablePath) {
    options_.connectorHooks.executablePath = [] { return connectors::ConnectorFiles::applicationExecutablePath(); };
  }
}

LocalBackend::~LocalBackend() {
  store_.clearHost(*this);
  shutdown();
  alive_.reset();
  // The loops and the bridge borrow the ledger and feed the event processing.
  antigravityMonitor_.reset();
  workBuddyMonitor_.reset();
  retryMonitor_.reset();
  codexMonitor_.reset();
  bridge_.reset();
  // The supervisor borrows the server and the server's workers call the
  // handler: end them in that order, before the ledger they feed.
  supervisor_.reset();
  server_.reset();
  handler_.reset();
  if (ledger_) {
    // No event arrives any more; let the drains of what did arrive finish
    // while the ledger is whole.
    while (true) {
      ledger_->executor().submit([] {}).wait();
      const std::lock_guard lock(inboxMu_);
      if (!drainQueued_) break;
    }
  }
  ledger_.reset();
}

void LocalBackend::claimNotification(std::string key, std::string kind,
                                     std::function<void(Result<bool, ledger::StoreError>)> done) {
  if (!ledger_) {
    main_.post([done = std::move(done)] { done(Err(ledger::StoreError::readOnly())); });
    return;
  }
  ledger_->run([key = std::move(key), kind = std::move(kind)](
                   ledger::SQLiteStore& store) { return store.claimNotification(key, kind); },
               std::move(done));
}

Instant LocalBackend::now() const { return main_.clock().now(); }

// ---- Start ------------------------------------------------------------

void LocalBackend::start() {
  // The status is read first and shown whenever the service answers.
  main_.post(guarded([this] { showNotificationStatus(); }));
  main_.post(guarded([this] { openLedger(); }));
}

void LocalBackend::showNotificationStatus() {
  if (!options_.notificationCenter) return;
  options_.notificationCenter->authorizationStatus(guarded([this](NotificationAuthorization status) {
    switch (status) {
      case NotificationAuthorization::Authorized:
      case NotificationAuthorization::Provisional: store_.reminders().setSystemNotificationStatus("已允许"); return;
      case NotificationAuthorization::NotDetermined: store_.reminders().setSystemNotificationStatus("未请求"); return;
      case NotificationAuthorization::Denied: store_.reminders().setSystemNotificationStatus("系统设置中已关闭"); return;
    }
    store_.reminders().setSystemNotificationStatus("未知状态");
  }));
}

void LocalBackend::openLedger() {
  ledger::SQLiteStoreOptions options;
  options.databasePath = options_.paths.ledgerPath();
  options.snapshotDelaySeconds = options_.snapshotDelaySeconds;
  options.clock = &main_.clock();
  LedgerHost::openAsync(std::move(options), main_,
                        guarded([this](Result<std::unique_ptr<LedgerHost>, ledger::StoreError> opened) {
                          if (!opened.ok()) {
                            startFailed(opened.error().description());
                            return;
                          }
                          ledger_ = std::move(opened).value();
                          const Instant startTime = now();
                          ledger_->run(
                              [startTime](ledger::SQLiteStore& store) {
                                return ledger::SessionMaintenance::runStartup(store, startTime);
                              },
                              guarded([this, startTime](ledger::MaintenanceReport report) {
                                afterMaintenance(report, startTime);
                              }));
                        }));
}

void LocalBackend::startFailed(const std::string& description) {
  const std::string text = "本地状态服务启动失败：" + description;
  store_.setPersistenceStatus(text);
  store_.setBackendNotice(text);
  options_.systemLog("Velmoran backend startup failed: " + text);
}

void LocalBackend::afterMaintenance(const ledger::MaintenanceReport& report, Instant startTime) {
  // The periodic stale check of the other providers counts from here.
  lastNonCodexStaleMaintenanceAt_ = startTime;
  store_.attachPersistence(ledger_->stateLedger());
  bridge_ = std::make_unique<desktop_bridge::CodexDesktopBridge>(store_, main_, bridgeWorkers_, options_.paths.home);
  bridge_->attachBackend(ledger_->store(), ledger_->executor(),
                         [this](ledger::NormalizedEvent event, std::function<void(bool)> done) {
                           processEvent(std::move(event), std::move(done));
                         });
  store_.setHost(*this);
  if (options_.ledgerOpened) options_.ledgerOpened(*ledger_);
  ledger::EventCoordinator& coordinator = ledger_->coordinator();
  ledger_->run([&coordinator](ledger::SQLiteStore&) { return coordinator.sessionsOnLedger(kListedSessions); },
               guarded([this, report](Result<std::vector<ledger::AgentSession>, ledger::StoreError> sessions) {
                 afterFirstLoad(std::move(sessions), report);
               }));
}

void LocalBackend::afterFirstLoad(Result<std::vector<ledger::AgentSession>, ledger::StoreError> sessions,
                                  const ledger::MaintenanceReport& report) {
  if (!sessions.ok()) {
    // The ledger stays attached; nothing that would feed it is started.
    startFailed(sessions.error().description());
    return;
  }
  store_.live().restore(std::move(sessions).value());
  // The desktop bridge's follow targets join here with the bridge. The
  // connector probe (which tools carry our hooks) reports in the background;
  // the connect buttons work once the flags show what is on disk.
  // A connect that succeeded reads the tool's own catalog at once.
  ConnectorActions::Hooks hooks = options_.connectorHooks;
  hooks.syncCatalog = guarded([this](std::string_view provider) {
    for (auto* monitor : {workBuddyMonitor_.get(), antigravityMonitor_.get()}) {
      if (monitor != nullptr && monitor->provider() == provider) monitor->sync(true);
    }
  });
  connectorActions_ = std::make_unique<ConnectorActions>(store_, main_, connectorIO_, std::move(hooks));
  connectorActions_->start();
  startHosting();
  startReceiver();
  running_ = true;
  // A ledger opened read-only or damaged starts trying to take writes.
  queueDrain();
  store_.refreshPersistenceStatus(ledger_->stateLedger(), guarded([this, report] {
    // The maintenance notice is the start's last word.
    if (auto notice = report.backendNotice()) store_.setBackendNotice(*notice);
    // Once the ledger can claim receipts, so a restart keeps its reset
    // reminders and low-quota receipts.
    if (options_.syncQuotaReminders) options_.syncQuotaReminders(false);
  }));
}

void LocalBackend::startHosting() {
  hosting_ = true;
  // From here the shortcuts follow the setting, starting with the current one.
  globalApprovalShortcutsChanged(store_.preferences().settings().globalApprovalShortcuts.get());
}

// ---- Host -------------------------------------------------------------

void LocalBackend::sessionHiddenChanged(const ledger::AgentSession& session, bool hidden) {
  if (hosting_) persistSessionFlag(session, hidden, kHiddenFlag);
}

void LocalBackend::sessionPinnedChanged(const ledger::AgentSession& session, bool pinned) {
  if (hosting_) persistSessionFlag(session, pinned, kPinnedFlag);
}

void LocalBackend::sessionIgnoredChanged(const ledger::AgentSession& session, bool ignored) {
  if (hosting_) persistSessionFlag(session, ignored, kIgnoredFlag);
}

void LocalBackend::jumpToSession(const ledger::AgentSession& session) {
  if (hosting_ && options_.openLiveSession) options_.openLiveSession(session);
}

void LocalBackend::readLatestCodexReply(const ledger::AgentSession& session) {
  if (hosting_ && options_.readLatestCodexReply) options_.readLatestCodexReply(session);
}

void LocalBackend::stopReadAloud() {
  if (hosting_ && options_.stopReadAloud) options_.stopReadAloud();
}

void LocalBackend::requestCodexRetry(const std::string& codexSessionID) {
  if (hosting_ && retryMonitor_) retryMonitor_->ensureWorker(codexSessionID);
}

void LocalBackend::cancelCodexRetry(const std::string& codexSessionID) {
  if (hosting_ && retryMonitor_) retryMonitor_->cancelWorker(codexSessionID);
}

void LocalBackend::replanQuotaReminders(bool checkLowQuota) {
  if (hosting_ && options_.syncQuotaReminders) options_.syncQuotaReminders(checkLowQuota);
}

bool LocalBackend::resolveLiveApproval(const ledger::AgentSession& session, const std::string& requestID,
                                       bool allowOnce, Reply reply) {
  if (!hosting_) return false;
  submitApproval(session, requestID, allowOnce, std::move(reply));
  return true;
}

bool LocalBackend::resolveCodexDesktopQuestion(const ledger::AgentSession& session,
                                               const state::CodexDesktopQuestionRequest& request,
                                               const CodexAnswers& answers, Reply reply) {
  if (!bridge_) return false;
  bridge_->resolveQuestion(session, request, answers, std::move(reply));
  return true;
}

void LocalBackend::connectTool(std::string_view provider) {
  if (connectorActions_) connectorActions_->connect(provider);
}

void LocalBackend::disconnectTool(std::string_view provider) {
  if (connectorActions_) connectorActions_->disconnect(provider);
}

void LocalBackend::codexDesktopIPCEnabledChanged(bool enabled) {
  if (bridge_) bridge_->sync(enabled);
}

void LocalBackend::launchAtLoginChanged(bool enabled) {
  if (hosting_ && options_.loginItem) setLaunchAtLogin(enabled);
}

void LocalBackend::globalApprovalShortcutsChanged(bool enabled) {
  if (hosting_ && options_.setGlobalApprovalShortcuts) options_.setGlobalApprovalShortcuts(enabled);
}

void LocalBackend::requestNotificationPermission() {
  if (!hosting_ || !options_.notificationCenter) return;
  options_.notificationCenter->requestAuthorization(guarded([this](Result<bool, NotificationError> granted) {
    if (!granted.ok()) {
      store_.reminders().setSystemNotificationStatus(
          granted.error().code == NotificationError::Code::NoService ? "未检测到通知服务" : "授权请求失败");
      store_.setBackendNotice("系统通知授权失败：" + granted.error().description());
      return;
    }
    store_.reminders().setSystemNotificationStatus(*granted ? "已允许" : "系统设置中已关闭");
    if (options_.syncQuotaReminders) options_.syncQuotaReminders(false);
    if (!*granted) store_.setBackendNotice("系统通知未获授权；Velmoran仍会显示应用内提醒。");
  }));
}

void LocalBackend::startReceiver() {
  handler_ = std::make_unique<intake::EventMessageHandler>(
      broker_,
      // Socket workers: both hand their work on and return.
      [this](ledger::NormalizedEvent event, std::function<void(bool)> done) {
        processEvent(std::move(event), std::move(done));
      },
      [this](const std::string& sessionKey, const std::string& requestID) {
        main_.post(guarded([this, sessionKey, requestID] { expireApproval(sessionKey, requestID); }));
      },
      options_.approvalLimits);
  // Held approval exchanges run on workers of their own, so every other
  // event keeps arriving while the user decides.
  server_ = std::make_unique<intake::UnixSocketServer>(options_.paths.socketPath(), intake::UnixSocketServer::Limits{},
                                                       &intake::EventMessageHandler::mayBlock);
  supervisor_ = std::make_unique<intake::EventReceiverSupervisor>(*server_);
  auto firstStart = std::make_shared<bool>(true);
  supervisor_->start(
      now(), [handler = handler_.get()](std::string_view line) { return handler->handle(line); },
      guarded([this, firstStart] {
        // The first start is followed by the other backends' start, which
        // does the same work. A restart asks the Codex monitoring to pick up
        // what the socket missed.
        if (*firstStart) return;
        refreshCodex(/*afterRestart=*/true);
      }),
      guarded([this] {
        if (bridge_) bridge_->startIfEnabled();
        startCatalogLoops();
      }));
  *firstStart = false;
  store_.setEventReceiverStatus(supervisor_->status());
  scheduleSupervisorCheck();
}

void LocalBackend::startCatalogLoops() {
  if (catalogHost_ || !options_.catalogLoops) return;
  StoreCatalogHost::Links links;
  links.ledger = [this]() -> ledger::SQLiteStore* { return ledger_ ? &ledger_->store() : nullptr; };
  links.updateDesktopFollowTargets = [this] {
    if (bridge_) bridge_->refreshFollowTargets();
  };
  links.announceStateChange = [this](const ledger::AgentSession& session, const ledger::NormalizedEvent& event) {
    announce(session, event);
  };
  catalogHost_ = std::make_unique<StoreCatalogHost>(store_, std::move(links));
  TaskQueue& ledgerQueue = ledger_ ? ledger_->executor() : static_cast<TaskQueue&>(catalogWorkers_);
  const catalogs::CatalogLoopContext context{main_, catalogWorkers_, ledgerQueue, *catalogHost_, options_.paths.home};
  codexMonitor_ = std::make_unique<catalogs::CodexMonitor>(context);
  retryMonitor_ = std::make_unique<catalogs::CodexRetryMonitor>(context, *codexMonitor_, retryWorkers_,
                                                                options_.paths.helperFailureLogPath());
  if (lastNonCodexStaleMaintenanceAt_) retryMonitor_->noteNonCodexStaleMaintenance(*lastNonCodexStaleMaintenanceAt_);
  retryMonitor_->start();
  workBuddyMonitor_ =
      std::make_unique<catalogs::LocalCatalogMonitor>(catalogs::LocalCatalogMonitor::Tool::WorkBuddy, context);
  workBuddyMonitor_->start();
  antigravityMonitor_ =
      std::make_unique<catalogs::LocalCatalogMonitor>(catalogs::LocalCatalogMonitor::Tool::Antigravity, context);
  antigravityMonitor_->start();
  refreshCodex(/*afterRestart=*/true);
}

void LocalBackend::refreshCodex(bool afterRestart) {
  if (!codexMonitor_) return;
  if (afterRestart) {
    codexMonitor_->requestDirectoryRefresh(true);
    codexMonitor_->checkLocalFiles(catalogs::CodexMonitor::activeSessionIDs(store_.live().sessions().get()), now());
  } else {
    codexMonitor_->requestDirectoryRefresh(false);
  }
  codexMonitor_->runCycle();
}

void LocalBackend::scheduleSupervisorCheck() {
  supervisorTask_.reset();
  if (!supervisor_) return;
  const auto next = supervisor_->nextCheckAt();
  if (!next) return;
  const double delay = std::max(next->secondsSince(now()), 0.0);
  supervisorTask_ = main_.schedule(delay, guarded([this] {
    supervisorTask_.reset();
    supervisor_->check(now());
    store_.setEventReceiverStatus(supervisor_->status());
    scheduleSupervisorCheck();
  }));
}

// ---- Events -------------------------------------------------------------

void LocalBackend::processEvent(ledger::NormalizedEvent event, std::function<void(bool)> done) {
  // Socket worker. The server's workers end before the ledger goes
  // (destructor order), so the ledger is there.
  std::function<void(bool)> dropped;
  {
    const std::lock_guard lock(inboxMu_);
    if (!inbox_.empty() && inbox_.size() >= options_.maxHeldEvents) {
      dropped = std::move(inbox_.front().done);
      inbox_.pop_front();
      ++droppedEvents_;
    }
    inbox_.push_back(ReceivedEvent{std::move(event), std::move(done)});
  }
  if (dropped) dropped(false);
  queueDrain();
}

void LocalBackend::queueDrain() {
  {
    const std::lock_guard lock(inboxMu_);
    if (drainQueued_) return;
    drainQueued_ = true;
  }
  ledger_->executor().post([this] { drainOnLedger(); });
}

struct LocalBackend::DrainReport {
  std::vector<std::pair<std::string, std::string>> rejected;  // provider, description
  std::vector<AppliedEvent> applied;
  // Events written, held or shown, or the ledger changed its state: the
  // session list and the status are read again.
  bool changed = false;
};

void LocalBackend::drainOnLedger() {
  std::deque<ReceivedEvent> queue;
  {
    const std::lock_guard lock(inboxMu_);
    queue.swap(inbox_);
    drainQueued_ = false;
  }
  ledger::SQLiteStore& store = ledger_->store();
  ledger::EventCoordinator& coordinator = ledger_->coordinator();
  DrainReport report;
  const bool due = !retryAt_ || now() >= *retryAt_;
  bool written = false;
  if (due && (!queue.empty() || store.mayBecomeWritable() || store.isDamaged())) {
    written = storeFrontOnLedger(queue, report);
  }
  // Held: the island follows the events from memory meanwhile. Written:
  // what lies beyond this transaction goes to the ledger next.
  if (!written) showInMemoryOnLedger(queue, report);
  if (store.isReadOnly() && !store.mayBecomeWritable()) {
    // Nothing will make this ledger take them (a newer schema, a damaged
    // file that cannot be set aside): memory alone keeps them.
    queue.clear();
  }
  // Memory holds nothing the ledger lacks once every held event is written.
  const bool held = std::any_of(queue.begin(), queue.end(), [](const ReceivedEvent& item) { return item.shown; });
  if (!held && !store.isReadOnly() && coordinator.holdsMemory()) {
    coordinator.forgetMemory();
    report.changed = true;
  }

  std::vector<std::function<void(bool)>> dropped;
  ledger::SQLiteStore::WriteBacklog backlog;
  bool next = false;
  std::optional<double> retryIn;
  {
    const std::lock_guard lock(inboxMu_);
    // What arrived meanwhile came after the queue.
    for (auto it = queue.rbegin(); it != queue.rend(); ++it) inbox_.push_front(std::move(*it));
    while (inbox_.size() > options_.maxHeldEvents) {
      if (inbox_.front().done) dropped.push_back(std::move(inbox_.front().done));
      inbox_.pop_front();
      ++droppedEvents_;
      report.changed = true;
    }
    backlog.waiting = inbox_.size();
    backlog.dropped = droppedEvents_;
    if (written && !inbox_.empty()) {
      // What lies beyond this transaction gets the next one.
      next = !drainQueued_;
      drainQueued_ = true;
    } else if (retryAt_ && !retryArmed_ && !drainQueued_ &&
               (!inbox_.empty() || store.mayBecomeWritable() || store.isDamaged())) {
      retryArmed_ = true;
      retryIn = std::max(retryAt_->secondsSince(now()), 0.0);
    }
  }
  for (auto& done : dropped) done(false);
  if (next) ledger_->executor().post([this] { drainOnLedger(); });
  if (retryIn) {
    // Scheduled from here, like the store's snapshot timer; the drain runs
    // on this executor again.
    main_.schedule(*retryIn, guarded([this] {
      {
        const std::lock_guard lock(inboxMu_);
        retryArmed_ = false;
      }
      queueDrain();
    }));
  }
  backlog.cause = holdCause_;
  store.setWriteBacklog(std::move(backlog));

  if (!report.rejected.empty()) {
    main_.post(guarded([this, rejected = std::move(report.rejected)] {
      for (const auto& [provider, description] : rejected) rejectEvent(provider, description);
    }));
  }
  if (report.applied.empty() && !report.changed) return;
  auto batch = std::make_shared<std::vector<AppliedEvent>>(std::move(report.applied));
  auto sessions = std::make_shared<Result<std::vector<ledger::AgentSession>, ledger::StoreError>>(
      coordinator.sessionsOnLedger(kListedSessions));
  main_.post(guarded([this, batch, sessions] { finishProcessing(std::move(*batch), std::move(*sessions)); }));
}

bool LocalBackend::storeFrontOnLedger(std::deque<ReceivedEvent>& queue, DrainReport& report) {
  ledger::SQLiteStore& store = ledger_->store();
  ledger::EventCoordinator& coordinator = ledger_->coordinator();
  // A damaged file is kept aside once, as it is; a fresh ledger takes its place.
  const auto replaceDamaged = [&] {
    if (!store.isDamaged() || triedReplacing_) return;
    triedReplacing_ = true;
    report.changed = true;
    if (auto replaced = store.replaceDamagedFile(); replaced.ok()) {
      triedReplacing_ = false;
      main_.post(guarded([this] { ledger_->ledgerFileReplaced(); }));
    } else {
      main_.post(guarded([this, description = replaced.error().description()] {
        options_.systemLog("Velmoran ledger: the damaged file could not be set aside: " + description);
      }));
    }
  };
  replaceDamaged();
  if (store.isReadOnly()) {
    if (auto reopened = store.reopenForWriting(); !reopened.ok()) {
      replaceDamaged();
      if (store.isReadOnly()) {
        holdOnLedger(reopened.error());
        return false;
      }
    }
    report.changed = true;
  }
  if (queue.empty()) {
    retryAt_.reset();
    retryPause_ = kFirstRetryPause;
    holdCause_.reset();
    return false;
  }

  const std::size_t count = std::min(queue.size(), kMaxEventsPerTransaction);
  std::vector<std::optional<EventApplyResult>> results;
  std::vector<std::string> refused;  // why the ledger refused an event; empty when it took it
  // Events that arrive together are committed together: one sync to disk
  // per burst instead of one per event. A passing failure or a damaged
  // file undoes the whole burst, which stays queued.
  const auto write = [&] {
    results.assign(count, std::nullopt);
    refused.assign(count, std::string());
    return store.inOneTransaction([&]() -> Result<void, ledger::StoreError> {
      for (std::size_t i = 0; i < count; ++i) {
        auto result = coordinator.receiveOnLedger(queue[i].event);
        if (result.ok()) {
          results[i] = std::move(result).value();
          continue;
        }
        const auto& error = result.error();
        if (error.code == ledger::EventCoordinatorError::Code::Store &&
            (error.store.isPassing() || error.store.isCorruption())) {
          return Err(error.store);
        }
        refused[i] = error.description();
      }
      return {};
    });
  };
  auto committed = write();
  if (!committed.ok() && store.isDamaged()) {
    replaceDamaged();
    if (!store.isReadOnly()) committed = write();
  }
  if (!committed.ok()) {
    if (committed.error().isPassing() || store.isDamaged() || store.isReadOnly()) {
      holdOnLedger(committed.error());
      return false;
    }
    // Any other failure of the transaction undid the burst for good.
    for (std::size_t i = 0; i < count; ++i) {
      results[i].reset();
      refused[i] = committed.error().description();
    }
  }
  // Ending a hold changes the status; writing an event shown from memory
  // changes nothing the state has not seen but the list it comes from.
  // A burst of stale or duplicate events alone changes neither.
  if (retryAt_ || holdCause_) report.changed = true;
  retryAt_.reset();
  retryPause_ = kFirstRetryPause;
  holdCause_.reset();
  for (std::size_t i = 0; i < count; ++i) {
    ReceivedEvent& item = queue[i];
    if (item.shown) report.changed = true;
    if (!refused[i].empty()) {
      report.rejected.emplace_back(item.event.provider, refused[i]);
      if (item.done) item.done(false);
    } else if (!item.shown && results[i]->kind == EventApplyResult::Kind::Applied) {
      report.applied.push_back(AppliedEvent{std::move(item.event), std::move(*results[i]), std::move(item.done)});
    } else if (item.done) {
      // Stale or duplicate: nothing further changes. An event shown from
      // memory was told then.
      item.done(false);
    }
  }
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
  return true;
}

void LocalBackend::showInMemoryOnLedger(std::deque<ReceivedEvent>& queue, DrainReport& report) {
  ledger::EventCoordinator& coordinator = ledger_->coordinator();
  for (auto it = queue.begin(); it != queue.end();) {
    ReceivedEvent& item = *it;
    if (item.shown) {
      ++it;
      continue;
    }
    item.shown = true;
    report.changed = true;
    auto result = coordinator.keepInMemory(item.event);
    if (!result.ok() && result.error().code != ledger::EventCoordinatorError::Code::Store) {
      // Refused for what it is: it is not held either.
      report.rejected.emplace_back(item.event.provider, result.error().description());
      if (item.done) item.done(false);
      it = queue.erase(it);
      continue;
    }
    if (result.ok() && result->kind == EventApplyResult::Kind::Applied) {
      // The event stays held for the ledger; the island follows it now.
      report.applied.push_back(AppliedEvent{item.event, std::move(result).value(), std::move(item.done)});
      item.done = nullptr;
    } else if (item.done) {
      item.done(false);
      item.done = nullptr;
    }
    ++it;
  }
}

void LocalBackend::holdOnLedger(std::optional<ledger::StoreError> cause) {
  // Only a passing cause is told as the reason to wait.
  if (cause && !cause->isPassing()) cause.reset();
  holdCause_ = std::move(cause);
  retryAt_ = now().plusSeconds(retryPause_);
  retryPause_ = std::min(retryPause_ * 2, kMaxRetryPause);
}

void LocalBackend::finishProcessing(std::vector<AppliedEvent> batch,
                                    Result<std::vector<ledger::AgentSession>, ledger::StoreError> sessions) {
  if (!sessions.ok()) {
    for (AppliedEvent& applied : batch) {
      rejectEvent(applied.event.provider, sessions.error().description());
      applied.done(false);
    }
    return;
  }
  if (ledger_) store_.refreshPersistenceStatus(ledger_->stateLedger());
  for (const AppliedEvent& applied : batch) {
    store_.connections().setProviderHealth(applied.event.provider, "事件接收正常");
  }
  store_.live().restore(std::move(sessions).value());
  bool codexTurnBegan = false;
  for (AppliedEvent& applied : batch) {
    // The card's running tool, approval and question follow the event
    // before anything is announced, so a held approval is on the card
    // when the socket worker starts waiting for the user.
    store_.live().observeEvent(applied.event);
    announceStateChange(applied);
    codexTurnBegan = codexTurnBegan || (applied.event.provider == "codex" &&
                                        (applied.event.type == ledger::AgentEventType::SessionStarted ||
                                         applied.event.type == ledger::AgentEventType::UserPrompt));
    applied.done(true);
  }
  // A new Codex turn may carry a new thread: the catalog looks for it.
  if (codexTurnBegan) refreshCodex(/*afterRestart=*/false);
}

void LocalBackend::announceStateChange(const AppliedEvent& applied) {
  const auto& session = applied.result.session;
  if (!session) return;
  const auto& previous = applied.result.previous;
  if (previous && previous->state == session->state) return;
  announce(*session, applied.event);
}

void LocalBackend::announce(const ledger::AgentSession& session, const ledger::NormalizedEvent& event) {
  // A hidden session still announces itself; an ignored one never does,
  // although its state was recorded.
  if (session.isIgnored) return;
  store_.reminders().presentLive(session);
  if (options_.announceStateChange) options_.announceStateChange(session, event);
}

void LocalBackend::rejectEvent(const std::string& provider, const std::string& description) {
  store_.connections().setProviderHealth(provider, "事件错误：" + description);
  store_.setBackendNotice("已拒收异常 " + ledger::ProviderDisplayName::name(provider) + " 事件：" + description);
}

void LocalBackend::expireApproval(const std::string& sessionKey, const std::string& requestID) {
  // The card's approval expires (never answered) or becomes unconfirmed
  // (answered too late), and the state object records it in the ledger.
  store_.live().markApprovalUnconfirmed(sessionKey, requestID);
}


void LocalBackend::submitApproval(const ledger::AgentSession& session, const std::string& requestID, bool allowOnce,
                                  Reply reply) {
  using state::LiveApprovalResolution;
  if (!ledger_) {
    reply(LiveApprovalResolution::failure("本地审批账本未就绪；本次没有向原工具发送决定"));
    return;
  }
  // The attempt is on record before the decision can reach the tool; a
  // decision that cannot be recorded is never sent.
  ledger_->run(
      [&broker = broker_, provider = session.provider, sessionID = session.sessionID, requestID,
       allowOnce](ledger::SQLiteStore& store) {
        auto recorded = store.recordApprovalAttempt(provider, sessionID, requestID, allowOnce);
        if (!recorded.ok()) return LiveApprovalResolution::failure("无法保存本机审批记录；本次没有向原工具发送决定");
        if (!*recorded) return LiveApprovalResolution::unconfirmed("审批请求已失效或已处理；请回原工具查看");
        const auto decision = allowOnce ? intake::CodexApprovalDecision::Allow : intake::CodexApprovalDecision::Deny;
        if (broker.resolve(requestID, decision)) {
          return LiveApprovalResolution::success(std::string("已提交") + (allowOnce ? "一次性允许" : "一次性拒绝") +
                                                 "；等待原工具事件确认");
        }
        // Nobody holds the request any more: the exchange gave up or the
        // request never came through a held connection.
        if (!store.markInteractionUnconfirmed(requestID, "approval_transport_unavailable").ok()) {
          return LiveApprovalResolution::unconfirmed("审批回传已超时；无法确认状态，请回原工具查看");
        }
        return LiveApprovalResolution::unconfirmed("审批回传已超时或连接已断开；请回原工具查看");
      },
      guarded([reply = std::move(reply)](LiveApprovalResolution resolution) { reply(std::move(resolution)); }));
}

void LocalBackend::persistSessionFlag(const ledger::AgentSession& session, bool value, int which) {
  // Without a ledger the change lives in the state object until the next
  // reload. The Codex Desktop bridge's follow targets are refreshed here for
  // visibility and ignore changes once the bridge exists.
  if (!ledger_) return;
  ledger_->run(
      [value, which, provider = session.provider, sessionID = session.sessionID](ledger::SQLiteStore& store) {
        switch (which) {
          case kHiddenFlag: return store.setHidden(value, provider, sessionID);
          case kPinnedFlag: return store.setPinned(value, provider, sessionID);
          default: return store.setIgnored(value, provider, sessionID);
        }
      },
      guarded([this, which](Result<void, ledger::StoreError> written) {
        if (written.ok()) return;
        const char* prefix = which == kHiddenFlag   ? "无法保存任务显示状态："
                             : which == kPinnedFlag ? "无法保存固定状态："
                                                    : "无法保存忽略状态：";
        store_.setBackendNotice(prefix + written.error().description());
      }));
}

void LocalBackend::setLaunchAtLogin(bool wanted) {
  LoginItem& item = *options_.loginItem;
  auto done = guarded([this](bool want, bool isOn, std::optional<std::string> failure) {
    // The switch shows the real state, also after a failure.
    store_.preferences().settings().launchAtLogin.set(failure ? isOn : want);
    if (failure) store_.setBackendNotice("更改登录时启动设置失败：" + *failure);
  });
  blockingIO_.post([this, &item, wanted, done]() mutable {
    auto changed = item.setEnabled(wanted);
    const bool now = item.isEnabled();
    std::optional<std::string> error;
    if (!changed.ok()) error = changed.error().description();
    main_.post([done, wanted, now, error]() mutable { done(wanted, now, error); });
  });
}

// ---- Shutdown ------------------------------------------------------------

void LocalBackend::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (supervisorTask_) main_.cancel(*supervisorTask_);
  supervisorTask_.reset();
  // Held approval exchanges end without a reply (the helper reports that no
  // answer came) instead of holding the server's workers for their budget.
  if (handler_) handler_->close();
  broker_.closeAll();
  // Removes the socket file while it is still ours.
  if (supervisor_) supervisor_->stop();
  if (retryMonitor_) retryMonitor_->stop();
  if (workBuddyMonitor_) workBuddyMonitor_->stop();
  if (antigravityMonitor_) antigravityMonitor_->stop();
  if (bridge_) bridge_->shutdown();
  // Held events get one last try, whatever the pause: the executor runs it
  // before the ledger closes.
  bool held = false;
  {
    const std::lock_guard lock(inboxMu_);
    held = !inbox_.empty();
  }
  if (ledger_ && held) {
    ledger_->executor().post([this] {
      retryAt_.reset();
      drainOnLedger();
    });
  }
  // Queued before the snapshot's flush, which the executor runs after it.
  store_.preferences().flush();
  if (ledger_) ledger_->flushSnapshot(kShutdownFlushLimit);
}

}  // namespace velmoran::backend
