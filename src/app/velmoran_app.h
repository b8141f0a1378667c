#pragma once

#include <memory>

#include "app/local_notifications.h"
#include "app/live_session_opener.h"
#include "app/quota_reminders.h"
#include "backend/local_backend.h"
#include "platform/app_paths.h"
#include "platform/gui/canberra_sound_player.h"
#include "platform/gui/dbus_notification_center.h"
#include "platform/gui/process_desktop_launcher.h"
#include "platform/gui/qt_scheduler.h"
#include "platform/gui/settings_user_defaults.h"
#include "platform/login_item.h"
#include "state/prototype_store.h"

namespace velmoran::intake {
class UnixSocketServer;
}

namespace velmoran::app {

// The application delegate: owns the state object, the backend and the
// activation socket for the life of the process, runs the launch sequence
// and the orderly shutdown. Created once by the application entry, on the
// main thread, after the Qt application object; every call is on the main
// thread.
class VelmoranApp {
 public:
  explicit VelmoranApp(AppPaths paths);
  ~VelmoranApp();
  VelmoranApp(const VelmoranApp&) = delete;
  VelmoranApp& operator=(const VelmoranApp&) = delete;

  // The launch sequence: live mode, the backend start queued, the channel
  // through which later starts ask this one to come forward.
  void launch();
  // Runs once, from the event loop (quit, or a termination signal).
  void shutdown();
  // A later start asked this instance to come forward.
  void activate();
  // A session is new or changed its state and is not ignored.
  void announceStateChange(const ledger::AgentSession& session, const ledger::NormalizedEvent& event);

  // From a later start: asks the running instance to come forward; false
  // when it could not be reached.
  static bool askRunningInstanceToActivate(const AppPaths& paths);

 private:
  // Notification receipts claimed in the ledger, once per key.
  ClaimNotification ledgerClaim();

  AppPaths paths_;
  QtScheduler scheduler_;
  SettingsUserDefaults userDefaults_;
  XdgAutostartLoginItem loginItem_;
  state::PrototypeStore store_;
  CanberraSoundPlayer soundPlayer_;
  std::unique_ptr<DBusNotificationCenter> notificationCenter_;
  std::unique_ptr<LocalNotifications> notifications_;
  std::unique_ptr<QuotaReminders> quotaReminders_;
  std::unique_ptr<ProcessDesktopLauncher> desktopLauncher_;
  std::unique_ptr<LiveSessionOpener> sessionOpener_;
  std::unique_ptr<backend::LocalBackend> backend_;
  std::unique_ptr<intake::UnixSocketServer> activationServer_;
  bool shutDown_ = false;
};

}  // namespace velmoran::app
