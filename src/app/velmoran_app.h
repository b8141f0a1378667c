#pragma once

#include <memory>

#include "app/desktop_services.h"
#include "app/diagnostic_exporter.h"
#include "app/island_panels.h"
#include "app/shell_windows.h"
#include "app/status_item.h"
#include "backend/local_backend.h"
#include "catalogs/background_codex_quota_reader.h"
#include "platform/app_paths.h"
#include "platform/gui/canberra_sound_player.h"
#include "platform/gui/dbus_notification_center.h"
#include "platform/gui/file_dialog_save_location_chooser.h"
#include "platform/gui/process_desktop_launcher.h"
#include "platform/gui/qt_scheduler.h"
#include "platform/gui/qt_speech_synthesizer.h"
#include "platform/gui/settings_user_defaults.h"
#include "platform/gui/xcb_global_key_grabber.h"
#include "platform/login_item.h"
#include "platform/serial_executor.h"
#include "platform/worker_pool.h"
#include "state/app_state.h"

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
  // The island's two forms, the settings window and the first-run guide.
  void showExpandedIsland();
  void showCompactIsland();
  void showSettingsWindow();
  void showWelcomePanel();
  // The diagnostics report, saved where the user chooses.
  void exportDiagnostics() { diagnostics_->exportDiagnostics(); }

  // From a later start: asks the running instance to come forward; false
  // when it could not be reached.
  static bool askRunningInstanceToActivate(const AppPaths& paths);

 private:
  void ledgerOpened(backend::LedgerHost& ledger);
  void installStatusItem();
  void watchScreens();

  AppPaths paths_;
  QtScheduler scheduler_;
  SettingsUserDefaults userDefaults_;
  XdgAutostartLoginItem loginItem_;
  state::AppState store_;
  // Reads that start a child or read a log (the Codex quota, the latest
  // reply, the helper failures), off the main thread.
  WorkerPool readers_{"desktop-reads", 2};
  catalogs::BackgroundCodexQuotaReader quotaReader_{readers_, scheduler_};
  CanberraSoundPlayer soundPlayer_;
  std::unique_ptr<DBusNotificationCenter> notificationCenter_;
  std::unique_ptr<XcbGlobalKeyGrabber> keyGrabber_;
  std::unique_ptr<ProcessDesktopLauncher> desktopLauncher_;
  std::unique_ptr<QtSpeechSynthesizer> speech_;
  FileDialogSaveLocationChooser saveLocationChooser_{nullptr};
  std::unique_ptr<DesktopServices> desktop_;
  std::unique_ptr<DiagnosticExporter> diagnostics_;
  std::unique_ptr<backend::LocalBackend> backend_;
  std::unique_ptr<intake::UnixSocketServer> activationServer_;
  std::unique_ptr<IslandPanels> island_;
  std::unique_ptr<StatusItem> statusItem_;
  std::unique_ptr<ShellWindows> windows_;
  bool shutDown_ = false;
};

}  // namespace velmoran::app
