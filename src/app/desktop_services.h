#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/global_approval_hot_keys.h"
#include "app/live_session_opener.h"
#include "app/local_notifications.h"
#include "app/quota_reminders.h"
#include "app/read_aloud_controller.h"
#include "ledger/agent_session.h"
#include "ledger/normalized_event.h"
#include "state/island_view.h"

namespace velmoran {
class Clock;
class DesktopLauncher;
class GlobalKeyGrabber;
class NotificationCenter;
class SoundPlayer;
class SpeechSynthesizer;
}  // namespace velmoran

namespace velmoran::state {
class AppState;
}

namespace velmoran::app {

// What the running application does on the desktop for its backend: the
// sound and the system notification of an announced state change, the
// quota reminders, the global approval shortcuts, opening a session's tool
// and reading the latest Codex reply aloud. Each reports to the user
// through the store.
// Main thread. Borrows the store and every service, which outlive it.
class DesktopServices {
 public:
  struct Services {
    NotificationCenter& notificationCenter;
    SoundPlayer& sounds;
    GlobalKeyGrabber& keys;
    DesktopLauncher& launcher;
    SpeechSynthesizer& speech;
    const Clock& clock;
    LatestReplyReader latestReply;
    // A click on a notification shows the expanded island.
    std::function<void()> showExpandedIsland;
    // What the island shows, read at each approval shortcut; the pill
    // when empty.
    std::function<state::IslandView()> islandView = {};
    // Runs its argument once the island has taken in every change of the
    // screen the display server made before the call; a press is judged
    // then. At once when empty.
    std::function<void(std::function<void()>)> afterScreenChanges = {};
  };

  DesktopServices(state::AppState& store, Services services);
  ~DesktopServices();
  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;

  // Where notification receipts are claimed once, ever (the ledger); set
  // before the first announcement or reminder.
  void setClaim(ClaimNotification claim);

  // A session is new or changed its state and is not ignored.
  void announceStateChange(const ledger::AgentSession& session, const ledger::NormalizedEvent& event);
  void syncQuotaReminders(bool checkLowQuota);
  // The sound of a completed turn, once, whatever the sound switch says:
  // the user asked to hear it.
  void playCompletionSound();
  // Registers (true) or drops (false) Ctrl+Alt+Y and Ctrl+Alt+N; the setting
  // always shows whether they are registered.
  void setGlobalApprovalShortcuts(bool enabled);
  void openLiveSession(const ledger::AgentSession& session);
  void readLatestCodexReply(const ledger::AgentSession& session);
  void stopReadAloud();
  // Drops the shortcuts and silences the voice at once; for the shutdown.
  void shutdown();

  LocalNotifications& notifications() { return notifications_; }
  const ReadAloudController& readAloud() const { return readAloud_; }

 private:
  state::AppState& store_;
  SoundPlayer& sounds_;
  SpeechSynthesizer& speech_;
  ClaimNotification claim_;
  LocalNotifications notifications_;
  QuotaReminders quotaReminders_;
  GlobalApprovalHotKeys hotKeys_;
  LiveSessionOpener sessionOpener_;
  ReadAloudController readAloud_;
  std::function<state::IslandView()> islandView_;
  std::function<void(std::function<void()>)> afterScreenChanges_;
  std::function<void()> showExpandedIsland_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmoran::app
