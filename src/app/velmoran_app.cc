/*
 * Ties the application's parts together and owns the order in which they start and stop. The
 * constructor builds the desktop services, the diagnostics exporter and the backend, and joins
 * them by callbacks; launch then makes the island, the windows and the tray item and starts the
 * backend. Callbacks made before launch look up the island or windows when they run, and do
 * without while there is none. Helper log reads and activation requests arrive on other threads
 * and come back through the scheduler. Shutdown ends the activation server, quota reads, desktop
 * services and backend, in that order.
 */
#include "app/velmoran_app.h"

#include <QtDBus/QDBusConnection>

#include <QtCore/QDateTime>
#include <QtCore/QLocale>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QWidget>

#include "connectors/connector_files.h"
#include "intake/helper_failure_log.h"
#include "intake/unix_socket_client.h"
#include "intake/unix_socket_server.h"
#include "island/reduce_motion.h"
#include "ledger/sqlite_store.h"
#include "platform/clock.h"
#include "platform/gui/x11_window_hints.h"

namespace velmoran::app {

namespace {

// Both ends of the activation socket use this text: a later start sends it and the running
// instance compares whole lines with it, so a change must reach both.
constexpr std::string_view kActivateLine = "activate";

}  // namespace

// The order of the body matters: desktop_ takes references to the notification centre, key
// grabber, launcher and speech made before it, and the backend's options in turn capture desktop_.
VelmoranApp::VelmoranApp(AppPaths paths)
    : paths_(std::move(paths)),
      userDefaults_(paths_.userDefaultsPath()),
      loginItem_(paths_.home, connectors::ConnectorFiles::applicationExecutablePath().value_or("")),
      store_(scheduler_, userDefaults_) {
  store_.quota().setReader(&quotaReader_);
  store_.quota().setShortDateTimeFormatter([](Instant at) {
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(at.millis);
    return QLocale::system().toString(local, QLocale::ShortFormat).toStdString();
  });
  notificationCenter_ = std::make_unique<DBusNotificationCenter>(QDBusConnection::sessionBus(),
                                                                 SystemClock::shared(), nullptr);
  // The keys are grabbed where the island shows: its display, its screen.
  keyGrabber_ = std::make_unique<XcbGlobalKeyGrabber>(
      store_.clock(),
      XcbGlobalKeyGrabber::Place{X11WindowHints::displayName(),
                                 [this]() -> std::optional<std::uint32_t> {
                                   // Looked up whenever the grabber asks, since island_ is null
                                   // until launch.
                                   const QWidget* pill = island_ ? island_->compactPanel() : nullptr;
                                   // internalWinId only reports: it is 0 while the pill has no
                                   // native window, where winId would create one.
                                   if (pill == nullptr || pill->internalWinId() == 0) return std::nullopt;
                                   return static_cast<std::uint32_t>(pill->internalWinId());
                                 }},
      nullptr);
  desktopLauncher_ = std::make_unique<ProcessDesktopLauncher>(nullptr);
  speech_ = std::make_unique<QtSpeechSynthesizer>(nullptr);
  desktop_ = std::make_unique<DesktopServices>(
      store_, DesktopServices::Services{
                  *notificationCenter_, soundPlayer_, *keyGrabber_, *desktopLauncher_, *speech_,
                  SystemClock::shared(), ReadAloudController::codexReader(readers_, scheduler_),
                  [this] { showExpandedIsland(); },
                  [this] { return island_ ? island_->islandView() : state::IslandView{}; },
                  [this](std::function<void()> then) {
                    if (island_) {
                      island_->afterChanges(std::move(then));
                    } else {
                      // Without an island there are no changes to wait for, so the continuation
                      // runs at once instead of being lost.
                      then();
                    }
                  },
              });
  diagnostics_ = std::make_unique<DiagnosticExporter>(
      store_, saveLocationChooser_, SystemClock::shared(),
      [this](std::function<void(intake::HelperFailureSummary)> done) {
        // The log is read on readers_ to keep file access off the scheduler, and the summary is
        // posted back so that done runs there. Both lambdas are mutable because done is moved on
        // through each.
        readers_.post([this, done = std::move(done)]() mutable {
          auto summary = intake::HelperFailureLog::readSummary(paths_.helperFailureLogPath(), SystemClock::shared().now());
          scheduler_.post([done = std::move(done), summary = std::move(summary)]() mutable { done(std::move(summary)); });
        });
      });

  backend::LocalBackendOptions options;
  options.paths = paths_;
  options.loginItem = &loginItem_;
  options.notificationCenter = notificationCenter_.get();
  // The callbacks below capture the service itself, not this object, so desktop_ must keep the
  // same object for as long as the backend may call them.
  DesktopServices& desktop = *desktop_;
  options.announceStateChange = [&desktop](const ledger::AgentSession& session, const ledger::NormalizedEvent& event) {
    desktop.announceStateChange(session, event);
  };
  options.openLiveSession = [&desktop](const ledger::AgentSession& session) { desktop.openLiveSession(session); };
  options.syncQuotaReminders = [&desktop](bool checkLowQuota) { desktop.syncQuotaReminders(checkLowQuota); };
  options.setGlobalApprovalShortcuts = [&desktop](bool enabled) { desktop.setGlobalApprovalShortcuts(enabled); };
  options.readLatestCodexReply = [&desktop](const ledger::AgentSession& session) {
    desktop.readLatestCodexReply(session);
  };
  options.stopReadAloud = [&desktop] { desktop.stopReadAloud(); };
  options.ledgerOpened = [this](backend::LedgerHost& ledger) { ledgerOpened(ledger); };
  // Comes after desktop_, which its options refer to, and before setClaim, which captures the
  // backend's plain pointer.
  backend_ = std::make_unique<backend::LocalBackend>(scheduler_, store_, std::move(options));
  // Notification receipts are claimed in the ledger, once per key.
  desktop_->setClaim([backend = backend_.get()](std::string key, std::string kind,
                                                std::function<void(Result<bool, ledger::StoreError>)> done) {
    backend->claimNotification(std::move(key), std::move(kind), std::move(done));
  });
}

// Runs when the backend reports its ledger open; only then can the exporter query it. Both queries
// go through the host's run, which supplies the store, and they hold the host by reference.
void VelmoranApp::ledgerOpened(backend::LedgerHost& ledger) {
  diagnostics_->setLedger(DiagnosticLedger{
      [&ledger](std::function<void(Result<std::vector<ledger::AgentSession>, ledger::StoreError>)> done) {
        ledger.run([](ledger::SQLiteStore& store) { return store.sessions(); }, std::move(done));
      },
      [&ledger](std::function<void(Result<std::string, ledger::StoreError>)> done) {
        ledger.run([](ledger::SQLiteStore& store) { return store.integrityCheck(); }, std::move(done));
      },
  });
}

VelmoranApp::~VelmoranApp() {
  shutdown();
  // The activation server's workers post to the scheduler: end them first.
  activationServer_.reset();
  // Reset here in the body, while the login item and notification centre its options point to
  // still exist.
  backend_.reset();
}

// The island comes first, because the windows' area callback and watchScreens use it untested; the
// windows come before the tray item, whose timeline entry does the same.
void VelmoranApp::launch() {
  // The application starts with the live sessions, never the demo.
  store_.setDemoMode(false);
  // What the login item reports at this start replaces the value the setting held.
  store_.preferences().settings().launchAtLogin.set(loginItem_.isEnabled());
  // Identifiers nothing schedules any more; an old install may have left them.
  notificationCenter_->cancelPending({"quota-reset:claude:primary", "quota-reset:claude:secondary"});
  island::ReduceMotion::followDesktop();
  island_ = std::make_unique<IslandPanels>(
      store_, scheduler_,
      IslandPanels::Options{[this] { showSettingsWindow(); }, {}, {}, {}, [this] { showWelcomePanel(); },
                            [this](const QRect& area) { return windows_ && windows_->windowsIn(area); }});
  windows_ = std::make_unique<ShellWindows>(
      store_, userDefaults_,
      ShellWindows::IslandActions{[this] { showExpandedIsland(); }, [this] { showCompactIsland(); },
                                  [this](const QRect& frame) {
                                    if (island_) island_->keepOff(frame);
                                  }});
  windows_->setIslandArea([this] { return island_->reservedArea(); });
  windows_->setExportDiagnostics([this] { diagnostics_->exportDiagnostics(); });
  windows_->setPlayCompletionSound([this] { desktop_->playCompletionSound(); });
  island_->install();
  watchScreens();
  installStatusItem();
  // The guide returns at each start until one of its buttons or its closing sets the completed
  // flag.
  if (!windows_->welcomeCompleted()) scheduler_.post([this] { showWelcomePanel(); });
  backend_->start();

  activationServer_ = std::make_unique<intake::UnixSocketServer>(paths_.activationSocketPath());
  // A failure leaves later starts unable to bring this one forward; they
  // still exit, since the instance lock says who runs.
  (void)activationServer_->start([this](std::string_view line) -> std::optional<std::string> {
    // The handler runs on a server worker, so it touches no window itself and only posts. Other
    // lines are ignored.
    if (line == kActivateLine) scheduler_.post([this] { activate(); });
    return std::nullopt;
  });
}

void VelmoranApp::activate() {
  if (island_) island_->raise();
}

void VelmoranApp::showExpandedIsland() {
  if (island_) island_->showExpanded();
}

void VelmoranApp::showCompactIsland() {
  if (island_) island_->showCompact();
}

void VelmoranApp::showSettingsWindow() {
  if (windows_) windows_->showSettings();
}

void VelmoranApp::showWelcomePanel() {
  if (windows_) windows_->showWelcome();
}

void VelmoranApp::installStatusItem() {
  statusItem_ = std::make_unique<StatusItem>(store_, StatusItem::Actions{
      [this] { showWelcomePanel(); },
      [this] { showSettingsWindow(); },
      [this] {
        showExpandedIsland();
        store_.setDemoControlsPresented(true);
      },
      [this] { showExpandedIsland(); },
      [this] {
        // The island expands first: showing the timeline then collapses it again where it would
        // cover that window. The other way round it could end up on top.
        showExpandedIsland();
        windows_->showTimeline();
      },
      [] { QCoreApplication::quit(); },
  });
  statusItem_->setIslandArea([this] { return island_ ? island_->reservedArea() : std::nullopt; });
  // The result is dropped because the application runs on without a tray.
  statusItem_->install();
}

void VelmoranApp::watchScreens() {
  if (qGuiApp == nullptr) return;
  // The panels' lifetime bounds the connections.
  QObject* context = island_->compactPanel();
  const auto reposition = [this] {
    if (island_) island_->repositionVisible();
  };
  // Captures by value, since the screenAdded connection keeps a copy after this function has
  // returned.
  const auto follow = [context, reposition](QScreen* screen) {
    QObject::connect(screen, &QScreen::geometryChanged, context, reposition);
    // A panel or dock that comes or goes changes the room the island has.
    QObject::connect(screen, &QScreen::availableGeometryChanged, context, reposition);
  };
  for (QScreen* screen : QGuiApplication::screens()) follow(screen);
  // Screens plugged in later need their own connections; those of a removed screen end with it.
  QObject::connect(qGuiApp, &QGuiApplication::screenAdded, context, [follow, reposition](QScreen* screen) {
    follow(screen);
    reposition();
  });
  QObject::connect(qGuiApp, &QGuiApplication::screenRemoved, context, reposition);
  QObject::connect(qGuiApp, &QGuiApplication::primaryScreenChanged, context, reposition);
}

void VelmoranApp::shutdown() {
  if (shutDown_) return;
  // Set before the work, so the destructor's call after an earlier shutdown does nothing more.
  shutDown_ = true;
  if (activationServer_) activationServer_->stop();
  // A quota read in flight would hold the quit for its whole time limit.
  quotaReader_.stop();
  // Ends before the backend, through which it claims its notifications.
  desktop_->shutdown();
  backend_->shutdown();
}

bool VelmoranApp::askRunningInstanceToActivate(const AppPaths& paths) {
  // True means the line was sent, not that the island has come forward.
  return intake::UnixSocketClient::send(kActivateLine, paths.activationSocketPath()).ok();
}

}  // namespace velmoran::app
