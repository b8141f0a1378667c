#include "app/velmoran_app.h"

#include <unistd.h>

#include <QtDBus/QDBusConnection>

#include "app/quota_reminder_planner.h"
#include "app/session_notification_presenter.h"
#include "intake/unix_socket_server.h"
#include "platform/clock.h"

namespace velmoran::app {

namespace {

constexpr std::string_view kActivateLine = "activate";

}  // namespace

namespace {

std::string executablePath() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

VelmoranApp::VelmoranApp(AppPaths paths)
    : paths_(std::move(paths)),
      userDefaults_(paths_.userDefaultsPath()),
      loginItem_(paths_.home, executablePath()),
      store_(scheduler_, userDefaults_) {
  notificationCenter_ = std::make_unique<DBusNotificationCenter>(QDBusConnection::sessionBus(),
                                                                      SystemClock::shared(), nullptr);
  // The expanded island a notification click shows arrives with the island.
  notifications_ = std::make_unique<LocalNotifications>(*notificationCenter_, store_, [] {});
  quotaReminders_ = std::make_unique<QuotaReminders>(
      *notifications_, SystemClock::shared(), [this] { return QuotaReminderPlanner::inputsFrom(store_); },
      [this] { return QuotaReminderPlanner::settingsFrom(store_); },
      [this](std::string notice) { store_.setBackendNotice(std::move(notice)); });
  desktopLauncher_ = std::make_unique<ProcessDesktopLauncher>(nullptr);
  sessionOpener_ = std::make_unique<LiveSessionOpener>(*desktopLauncher_, store_);
  backend::LocalBackendOptions options;
  options.paths = paths_;
  options.openLiveSession = [this](const ledger::AgentSession& session) { sessionOpener_->openLiveSession(session); };
  options.syncQuotaReminders = [this](bool checkLowQuota) { quotaReminders_->sync(checkLowQuota); };
  options.loginItem = &loginItem_;
  options.announceStateChange = [this](const ledger::AgentSession& session, const ledger::NormalizedEvent& event) {
    announceStateChange(session, event);
  };
  backend_ = std::make_unique<backend::LocalBackend>(scheduler_, store_, std::move(options));
  quotaReminders_->setClaim(ledgerClaim());
}

VelmoranApp::~VelmoranApp() {
  shutdown();
  // The activation server's workers post to the scheduler: end them first.
  activationServer_.reset();
  backend_.reset();
}

void VelmoranApp::launch() {
  // The application starts with the live sessions, never the demo.
  store_.setDemoMode(false);
  store_.settingsDemo().launchAtLogin.set(loginItem_.isEnabled());
  // Identifiers nothing schedules any more; an old install may have left them.
  notificationCenter_->cancelPending({"quota-reset:claude:primary", "quota-reset:claude:secondary"});
  // Login-item status, notification centre and authorization status, the
  // island panels, the status item and the first-run guide join the launch
  // here with the features that provide them; until then the application
  // runs headless with its backend.
  backend_->start();

  activationServer_ = std::make_unique<intake::UnixSocketServer>(paths_.activationSocketPath());
  // A failure leaves later starts unable to bring this one forward; they
  // still exit, since the instance lock says who runs.
  (void)activationServer_->start([this](std::string_view line) -> std::optional<std::string> {
    if (line == kActivateLine) scheduler_.post([this] { activate(); });
    return std::nullopt;
  });
}

void VelmoranApp::announceStateChange(const ledger::AgentSession& session, const ledger::NormalizedEvent& event) {
  // The island reminder (the state object's presentLiveReminder) joins here
  // with the reminders.
  if (store_.isSoundEnabled().get()) {
    if (auto sound = SessionNotificationPresenter::stateSound(session.state)) {
      // A sound that does not play is no reason to tell the user.
      (void)soundPlayer_.play(*sound);
    }
  }
  notifications_->postSystemNotification(session, event, ledgerClaim());
}

ClaimNotification VelmoranApp::ledgerClaim() {
  return [this](std::string key, std::string kind, std::function<void(Result<bool, ledger::StoreError>)> done) {
    backend_->claimNotification(std::move(key), std::move(kind), std::move(done));
  };
}

void VelmoranApp::activate() {
  // Brings the island forward once the island exists.
}

void VelmoranApp::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (activationServer_) activationServer_->stop();
  backend_->shutdown();
}

bool VelmoranApp::askRunningInstanceToActivate(const AppPaths& paths) {
  return intake::UnixSocketServer::send(kActivateLine, paths.activationSocketPath()).ok();
}

}  // namespace velmoran::app
