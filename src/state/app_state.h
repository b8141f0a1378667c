#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalogs/codex_turn_snapshot.h"
#include "state/codex_desktop_question.h"
#include "intake/helper_failure_summary.h"
#include "ledger/agent_session.h"
#include "ledger/normalized_event.h"
#include "platform/continuous_timer.h"
#include "platform/instant.h"
#include "platform/scheduler.h"
#include "platform/user_defaults.h"
#include "state/codex_retry_record.h"
#include "state/companion_preferences.h"
#include "state/demo_playback.h"
#include "state/interactions.h"
#include "state/island_reminders.h"
#include "state/island_view.h"
#include "state/live_sessions.h"
#include "state/observable.h"
#include "state/preferences.h"
#include "state/quota_state.h"
#include "state/task_card.h"
#include "state/retry_queue.h"
#include "state/tool_connections.h"
#include "state/simulator_adapter.h"
#include "state/state_host.h"
#include "state/state_ledger.h"
#include "state/store_records.h"
#include "state/uuid.h"

namespace velmoran::state {

// Declares a property the views read and observe; only the store writes it.
// The initial value follows the macro: VELMORAN_STORE_PROPERTY(bool, isLiveMode){false};
#define VELMORAN_STORE_PROPERTY(Type, name)            \
 public:                                               \
  const Observable<Type>& name() const { return name##_; } \
                                                       \
 private:                                              \
  Observable<Type> name##_

// The one observable state object behind every view: the demo card or the
// selected live session's card, the live sessions and their per-session maps,
// interactions, quota, preferences, statuses and notices. It asks the
// application to act through its StateHost.
//
// Lives on the main thread (the Scheduler's thread); every member is called
// there. Waiting work (timers, ledger calls) runs as Scheduler tasks that
// check a lifetime token, so a task that outlives the store does nothing.
// The store borrows the scheduler, the user defaults and the attached ledger;
// all must outlive it.
class AppState {
  // Restoring preferences writes them as the settings controls do, side
  // effects included, without widening the store's public setters.
  friend struct CompanionPreferences;

 public:
  using SessionKeySet = std::set<std::string>;
  template <typename V>
  using SessionKeyMap = std::map<std::string, V>;
  using TaskHandle = std::optional<Scheduler::TaskId>;

  AppState(Scheduler& scheduler, UserDefaults& userDefaults, SimulatorAdapter adapter = SimulatorAdapter());
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The time on the scheduler's clock: what views show as "now", so a test's
  // clock reaches their texts.
  Instant now() const;
  // The scheduler's clock, for the views that stamp when they drew what.
  const Clock& clock() const { return scheduler_.clock(); }

  // ---- The application (StateHost::none() until set) ----
  // Borrows `host` until clearHost or the state's end. Attaching it tells it
  // the current shortcut setting at once, so the application registers or
  // drops the global shortcuts right away.
  void setHost(StateHost& host);
  // Forgets `host` if it is the one attached; a host calls it as it dies.
  void clearHost(const StateHost& host);
  StateHost& host() const { return *host_; }
  bool hasHost() const { return host_ != &StateHost::none(); }

  // ---- Card and demo ----
  VELMORAN_STORE_PROPERTY(TaskCard, task){TaskCard{}, NotifyPolicy::Always};

  // ---- Demo catalog and settings page ----
  VELMORAN_STORE_PROPERTY(std::set<std::string>, connectedTools){std::set<std::string>{"Codex", "Gemini"}};
 public:
  // ---- Demo control and presentation ----
  VELMORAN_STORE_PROPERTY(bool, isPanelExpanded){true};
  VELMORAN_STORE_PROPERTY(bool, isTaskVisible){true};
  VELMORAN_STORE_PROPERTY(bool, isTaskIgnored){false};
  VELMORAN_STORE_PROPERTY(bool, isSettingsPresented){false};
  VELMORAN_STORE_PROPERTY(bool, isMoreMenuPresented){false};
  VELMORAN_STORE_PROPERTY(bool, isFlexibleColumnsMenuPresented){false};
  VELMORAN_STORE_PROPERTY(bool, isDemoControlsPresented){false};
  VELMORAN_STORE_PROPERTY(bool, isTimelinePresented){false};
  VELMORAN_STORE_PROPERTY(std::optional<std::string>, notice);
  // The notice the last press of a shortcut that answered nothing set.
  // While it is the notice, the island shows it over a reminder and over a
  // card's outcome: the user just asked for it.
  VELMORAN_STORE_PROPERTY(std::optional<std::string>, shortcutNotice);
  // The notice the last jump to a live session's tool set: that it opens,
  // or why it did not. While it is the notice, the island shows it over a
  // reminder and over a card's outcome: the user clicked for it, and a
  // failed jump has no other word.
  VELMORAN_STORE_PROPERTY(std::optional<std::string>, jumpNotice);

  // ---- Read-aloud ----
  VELMORAN_STORE_PROPERTY(bool, isLoadingReadAloud){false};
  VELMORAN_STORE_PROPERTY(bool, isSpeakingReadAloud){false};

  // ---- Demo or live ----
  VELMORAN_STORE_PROPERTY(bool, isDemoMode){true};

  // ---- Ledger (borrowed; announced on every attach) ----
  VELMORAN_STORE_PROPERTY(StateLedger*, persistenceStore){nullptr, NotifyPolicy::Always};

  // ---- Statuses and notices ----
  VELMORAN_STORE_PROPERTY(intake::HelperFailureSummary, helperFailureSummary);
  VELMORAN_STORE_PROPERTY(std::optional<std::string>, backendNotice);
  VELMORAN_STORE_PROPERTY(std::string, persistenceStatus){"本地状态服务未连接"};
  VELMORAN_STORE_PROPERTY(std::string, eventReceiverStatus){"事件接收器未启动"};

 public:
  // ---- Written by the application delegate and the views ----
  void setSettingsPresented(bool presented) { isSettingsPresented_.set(presented); }
  void setMoreMenuPresented(bool presented) { isMoreMenuPresented_.set(presented); }
  void setFlexibleColumnsMenuPresented(bool presented) { isFlexibleColumnsMenuPresented_.set(presented); }
  void setDemoControlsPresented(bool presented) { isDemoControlsPresented_.set(presented); }
  void setTimelinePresented(bool presented) { isTimelinePresented_.set(presented); }
  void setPersistenceStatus(std::string text) { persistenceStatus_.set(std::move(text)); }
  void setEventReceiverStatus(std::string text) { eventReceiverStatus_.set(std::move(text)); }
  void setHelperFailureSummary(intake::HelperFailureSummary summary) { helperFailureSummary_.set(std::move(summary)); }

  // Sets or clears the backend problem line; a text is also shown as the
  // notice, while clearing leaves the notice alone.
  void setBackendNotice(std::optional<std::string> text);
  // The outcome of a jump to a live session's tool, as a backend notice
  // that shows as the jump's notice.
  void setJumpNotice(std::string text);
  // The island's notice timer ran out.
  void clearNotice() { notice_.set(std::nullopt); }
  // The island may collapse when the pointer leaves it: only while no menu or
  // window of its own is open.
  bool canCollapseIslandOnPointerExit() const;

  // Demo mode can be switched on only while no live session is shown.
  void setDemoMode(bool on);

  // ---- Components ----
  RetryQueue& retryQueue() { return retryQueue_; }
  const RetryQueue& retryQueue() const { return retryQueue_; }
  Preferences& preferences() { return preferences_; }
  const Preferences& preferences() const { return preferences_; }
  QuotaState& quota() { return *quota_; }
  const QuotaState& quota() const { return *quota_; }
  DemoPlayback& demo() { return *demo_; }
  const DemoPlayback& demo() const { return *demo_; }
  LiveSessions& live() { return *live_; }
  const LiveSessions& live() const { return *live_; }
  Interactions& interactions() { return *interactions_; }
  const Interactions& interactions() const { return *interactions_; }
  IslandReminders& reminders() { return *reminders_; }
  const IslandReminders& reminders() const { return *reminders_; }

  // ---- Ledger attachment ----
  // Returns at once; status, preferences, retry queue and quota cache are
  // restored by tasks that complete on the main thread.
  void attachPersistence(StateLedger& ledger);
  void refreshPersistenceStatus(StateLedger& ledger, std::function<void()> done = {});
  void restorePreferences(StateLedger& ledger);

  // ---- Connectors, health, shortcuts and jumps ----
  // The tools' connectors and health lines; the same object for the
  // store's whole life.
  ToolConnections& connections() { return *connections_; }
  const ToolConnections& connections() const { return *connections_; }
  void requestLaunchAtLogin(bool enabled);
  void setGlobalApprovalShortcuts(bool enabled);
  // A global approval shortcut pressed at `pressedAt` (when the key went
  // down, on the state's clock's continuous time, however late the press
  // is handled): answers, with Interactions::kAllowOnceOption or
  // kDenyOnceOption, one waiting approval the user has seen in `view`:
  // drawn whole, with the request it still holds, for at least
  // kApprovalSeenBeforeShortcut before the press. The request drawn is the
  // one answered, never one that replaced it. The card the user clicked in
  // binds the press while the request it waited on at the click still waits
  // (clicked with none, while it has none); otherwise the only one seen, or
  // among several the one the pill would
  // name. A request shown too briefly, in part or under another window
  // answers nothing, nor does anything else on screen meanwhile; one the
  // view has not seen (no `since`) has shown too briefly. A press that
  // answers nothing says why in a
  // notice that shows over a reminder (shortcutNotice). Whether it answered.
  bool handleApprovalShortcut(bool allow, const IslandView& view, std::chrono::milliseconds pressedAt);
  static constexpr std::chrono::milliseconds kApprovalSeenBeforeShortcut{500};
  // Whether the notice shows a shortcut press's answer; the island stays
  // open for it.
  bool isShortcutNoticeShown() const { return notice_.get() && notice_.get() == shortcutNotice_.get(); }
  // The island collapsed, or a reminder came: a shortcut's notice about
  // what showed before goes.
  void dismissShortcutNotice();
  // Whether the latest Codex reply is being fetched or spoken; the
  // application's read-aloud controller owns both.
  void setReadAloudFlags(bool loading, bool speaking) {
    isLoadingReadAloud_.set(loading);
    isSpeakingReadAloud_.set(speaking);
  }

  // A card's jump button: opens the given session's tool, else the selected
  // live session's; in demo mode only a notice.
  void requestJump(const std::optional<ledger::AgentSession>& session = std::nullopt);
  // The settings page's offline tool list: marks demo catalog tools as
  // connected. Labels only; nothing is scanned or installed.
  void connectAllToolsForDemo();
  void connectCommonToolsForDemo();
  void setDemoToolConnected(std::string_view name, bool connected);

 private:
  // Starts the preferences' save, with this store's values of the record.
  void observePreferences(StateLedger& ledger);
  // A problem that is over: the problem line and the notice go while they
  // still show it, and stay when something else was shown since.
  void clearBackendNotice(const std::string& text);


  void replanQuotaReminders(bool checkLowQuota) { quota_->replanReminders(checkLowQuota); }

  // Runs `body` only while the store is alive.
  template <typename F>
  auto guarded(F body) {
    return [alive = std::weak_ptr<int>(alive_), body = std::move(body)](auto&&... args) mutable {
      if (alive.expired()) return;
      body(std::forward<decltype(args)>(args)...);
    };
  }

  Scheduler& scheduler_;
  Preferences preferences_{scheduler_,
                           {[this] { return CompanionPreferences::capture(*this).encode(); },
                            [this](std::string problem) { setBackendNotice(std::move(problem)); },
                            [this](const std::string& problem) { clearBackendNotice(problem); }}};
  StateHost* host_ = &StateHost::none();
  // The components, built in this order, each with references to what it
  // reads: the reminders read the quota; the interactions read the
  // reminders, and the live sessions through the slot live_, filled right
  // after (they use it only once built); the live sessions read the
  // reminders and the interactions; the connections borrow the live
  // sessions' list; the demo reads the live mode, the reminders and the
  // interactions.
  std::unique_ptr<QuotaState> quota_;
  std::unique_ptr<IslandReminders> reminders_;
  std::unique_ptr<Interactions> interactions_;
  std::unique_ptr<LiveSessions> live_;
  std::unique_ptr<ToolConnections> connections_;
  std::unique_ptr<DemoPlayback> demo_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // Last: built once every property it borrows is.
  RetryQueue retryQueue_{scheduler_,
                         {host_, persistenceStore_, notice_,
                          [this](std::string problem) { setBackendNotice(std::move(problem)); },
                          [this] { live_->rebuildSelectedCard(); }}};
};

#undef VELMORAN_STORE_PROPERTY

}  // namespace velmoran::state
