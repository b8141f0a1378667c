#pragma once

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
#include "state/observable.h"
#include "state/preferences.h"
#include "state/interactions.h"
#include "state/island_reminders.h"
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

  // ---- Auto-hide bookkeeping ----
  VELMORAN_STORE_PROPERTY(SessionKeySet, liveAutoHiddenSessionIDs);
  VELMORAN_STORE_PROPERTY(SessionKeySet, liveAutoHideDismissedSessionIDs);
  VELMORAN_STORE_PROPERTY(SessionKeySet, liveExplicitlyRestoredSessionIDs);
  VELMORAN_STORE_PROPERTY(SessionKeyMap<Instant>, liveTerminalDates);

  // ---- Demo catalog and settings page ----
  VELMORAN_STORE_PROPERTY(std::set<std::string>, connectedTools){std::set<std::string>{"Codex", "Gemini"}};
 public:
  // ---- Demo control and presentation ----
  VELMORAN_STORE_PROPERTY(SimulationScenario, selectedScenario){SimulationScenario::Normal};
  VELMORAN_STORE_PROPERTY(bool, isPanelExpanded){true};
  VELMORAN_STORE_PROPERTY(bool, isTaskVisible){true};
  VELMORAN_STORE_PROPERTY(bool, isTaskIgnored){false};
  VELMORAN_STORE_PROPERTY(bool, isSettingsPresented){false};
  VELMORAN_STORE_PROPERTY(bool, isMoreMenuPresented){false};
  VELMORAN_STORE_PROPERTY(bool, isFlexibleColumnsMenuPresented){false};
  VELMORAN_STORE_PROPERTY(bool, isDemoControlsPresented){false};
  VELMORAN_STORE_PROPERTY(bool, isTimelinePresented){false};
  VELMORAN_STORE_PROPERTY(std::optional<std::string>, notice);

  // ---- Demo playback and read-aloud ----
  VELMORAN_STORE_PROPERTY(bool, isAutoPlaying){false};
  VELMORAN_STORE_PROPERTY(bool, isLoadingReadAloud){false};
  VELMORAN_STORE_PROPERTY(bool, isSpeakingReadAloud){false};

  // ---- Live sessions ----
  VELMORAN_STORE_PROPERTY(std::vector<ledger::AgentSession>, liveSessions);
  VELMORAN_STORE_PROPERTY(SessionKeyMap<std::string>, liveRecentChatPreviews);
  VELMORAN_STORE_PROPERTY(bool, isLiveMode){false};
  VELMORAN_STORE_PROPERTY(bool, isDemoMode){true};
  VELMORAN_STORE_PROPERTY(std::optional<std::string>, selectedLiveSessionID);
  VELMORAN_STORE_PROPERTY(SessionKeyMap<bool>, liveIgnoreOverrides);
  VELMORAN_STORE_PROPERTY(SessionKeyMap<std::string>, activeToolNames);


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
  // The island's notice timer ran out.
  void clearNotice() { notice_.set(std::nullopt); }
  // The island may collapse when the pointer leaves it: only while no menu or
  // window of its own is open.
  bool canCollapseIslandOnPointerExit() const;

  // Demo mode can be switched on only while no live session is shown.
  void setDemoMode(bool on);
  // Demo playback: a fresh demo card in the selected scenario (refused in
  // live mode), and one step of a working demo card. Both report in `notice`.
  void setSelectedScenario(SimulationScenario scenario) { selectedScenario_.set(scenario); }
  void startScenario();
  void advanceSimulation();
  // Retention settings: store the clamped value and re-arm the retention timer.
  void setAutoHideCompleted(bool on);
  void setCompletedRetentionMinutes(double minutes);  // 1 to 1440; not finite gives 60
  void setHideIslandWhenIdle(bool on);
  void setIdleRetentionMinutes(double minutes);  // 1 to 120; not finite gives 15

  // ---- Live session model ----
  // Roots in list order: every session without a parent.
  std::vector<ledger::AgentSession> allLiveRootSessions() const;
  // The roots shown as cards.
  std::vector<ledger::AgentSession> liveRootSessions() const;
  std::vector<ledger::AgentSession> ignoredLiveRootSessions() const;
  // Hidden but not ignored roots: active before detected, pinned first, newest first.
  std::vector<ledger::AgentSession> hiddenLiveRootSessions() const;
  // Codex session identifiers (without provider) the retry monitor inspects.
  std::vector<std::string> codexRetryInspectionSessionIDs() const;
  std::optional<ledger::AgentSession> selectedLiveSession() const;
  std::optional<std::string> selectedLiveRecentChatPreview() const;
  std::optional<std::string> recentChatPreview(const ledger::AgentSession& session) const;
  void setLiveRecentChatPreviews(SessionKeyMap<std::string> previews);
  // The card of any session.
  TaskCard task(const ledger::AgentSession& session) const { return makeTask(session); }
  // A deterministic identifier for a text, so card rows keep their identity
  // across rebuilds.
  static Uuid stableUUID(std::string_view text);

  // The single entry through which the store learns the current sessions:
  // the complete list, in the ledger's order, after every change. Only the
  // sessions that differ from the previous list are looked at again; past
  // kMaxLiveSessions the rest of the list is left to the ledger, with a notice.
  void restoreLiveSessions(std::vector<ledger::AgentSession> sessions);
  // The sessions held in memory. The ledger lists pinned and recently active
  // sessions first, so the ones cut are those idle the longest. A real day
  // has tens of sessions and a heavy one a few hundred; ten thousand only
  // come from a peer that makes up conversations. That many cost the state
  // about 6 MiB, and every refresh walks them all.
  static constexpr std::size_t kMaxLiveSessions = 10000;

  // ---- Session actions ----
  void selectLiveSession(const std::string& id);
  void openLiveSession(const std::string& id);
  void setLiveSessionHidden(const std::string& id, bool hidden);
  void restoreIgnoredLiveSession(const std::string& id);
  void togglePinnedState();

  // ---- Components ----
  RetryQueue& retryQueue() { return retryQueue_; }
  const RetryQueue& retryQueue() const { return retryQueue_; }
  Preferences& preferences() { return preferences_; }
  const Preferences& preferences() const { return preferences_; }
  QuotaState& quota() { return *quota_; }
  const QuotaState& quota() const { return *quota_; }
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
  void workIntervals(Instant from, Instant to, StateLedger::Done<std::vector<ledger::WorkIntervalRecord>> done);
  // None without a ledger, for an unknown session and on a ledger error.
  void latestWorkInterval(const ledger::AgentSession& session,
                          std::function<void(std::optional<ledger::WorkIntervalTiming>)> done);

  // ---- Following live events, answering, demo outcomes, ignoring and hiding ----
  // Follows an agent event the ledger has applied: the session's running
  // tool, the tool a pending one-time approval is about, and its question or
  // approval with the delivery of the user's answer. Live mode only.
  void observeLiveEvent(const ledger::NormalizedEvent& event);
  // The application stopped waiting for a decision on `requestID` of the
  // session `sessionID` ("provider:sessionID"): an unanswered approval
  // expires, a handed-on one becomes unconfirmed; the ledger records it.
  void markLiveApprovalUnconfirmed(const std::string& sessionID, const std::string& requestID);

  // The demo provider's side of a submitted demo answer.
  void confirmInteraction();
  void markUnconfirmed();
  void expireInteraction();
  void rejectInteraction();

  // Hiding collapses the selected (or demo) card; ignoring takes the
  // session off the island and moves on to the next card.
  void ignoreTask();
  void toggleVisibility();

 private:
  void clearLiveInteraction(const std::string& key);
  void confirmApprovalIfItsTool(const std::string& key, const ledger::NormalizedEvent& event);
  void failDemoInteraction(DeliveryState delivery, const char* reason, const char* notice);

 public:
  // ---- Connectors, health, shortcuts and jumps ----
  // The tools' connectors and health lines; the same object for the
  // store's whole life.
  ToolConnections& connections() { return *connections_; }
  const ToolConnections& connections() const { return *connections_; }
  void requestLaunchAtLogin(bool enabled);
  void setGlobalApprovalShortcuts(bool enabled);
  // A global approval shortcut: answers the shown card's one-time approval
  // with kAllowOnceOption or kDenyOnceOption when it can be answered from
  // the island and offers that option; otherwise only a notice.
  void handleApprovalShortcut(bool allow);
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
  // ---- Live model helpers ----
  // What restoreLiveSessions derives from the list once, so the many walks of
  // a refresh allocate nothing: every session's id, lookups by id, the direct
  // children under each "provider:parentSessionID" key (the children map), and
  // each session's retention start. Indices point into liveSessions, whose
  // order and ids only a refresh changes.
  struct LiveIndex {
    std::vector<std::string> ids;
    std::unordered_map<std::string_view, std::size_t> firstByID;
    std::unordered_map<std::string, std::size_t> childListByKey;
    std::vector<std::vector<std::size_t>> childLists;
    std::vector<std::ptrdiff_t> childListOfSession;  // -1: no children
    std::vector<Instant> retentionStart;             // terminal date, else last activity
    bool repeatedIDs = false;                        // some id occurs twice
  };
  void rebuildLiveIndex(const std::vector<ledger::AgentSession>& sessions);
  void refreshRetentionStarts();
  std::optional<std::size_t> indexOf(std::string_view id) const;
  const ledger::AgentSession* findLiveSession(std::string_view id) const;
  // Calls visit(index) for every session below the given child list, children
  // before grandchildren of a branch; a cycle is expanded once.
  template <typename F>
  void forEachDescendant(std::ptrdiff_t childList, F&& visit) const;
  std::ptrdiff_t childListOf(const std::string& id) const;
  TaskCard makeTask(const ledger::AgentSession& session) const;
  std::optional<CardInteraction> liveInteraction(const ledger::AgentSession& session) const;
  bool isShownRootAt(std::size_t index) const;
  std::vector<std::size_t> shownRootIndices() const;
  std::optional<std::string> firstShownRootID() const;
  bool isShownRootID(const std::string& id) const;
  // The root above a session (itself when it is one); none for a session not
  // held or below a missing parent.
  std::optional<std::size_t> rootIndexOf(std::string_view id) const;
  bool hasPendingInteraction(const std::string& id) const;
  struct PreviousRecord {
    ledger::AgentSessionState state;
    std::int64_t revision;
  };
  struct RetentionBook {
    SessionKeySet& autoHidden;
    SessionKeySet& dismissed;
    SessionKeyMap<Instant>& terminalDates;
    bool autoHiddenChanged = false;
    bool dismissedChanged = false;
    bool terminalDatesChanged = false;
  };
  void updateTerminalDate(const ledger::AgentSession& session, const std::string& id, const PreviousRecord* previous,
                          RetentionBook& book) const;
  // Selects the first shown root unless the current selection is one, then
  // shows that card; `alwaysRebuildCard` false keeps an unchanged selection's card.
  void showSelectedOrFirstRoot(bool alwaysRebuildCard);
  void rebuildSelectedCard();
  void replaceSelectedCardInteraction(const std::string& key);
  void mutateLiveSession(std::size_t index, const std::function<void(ledger::AgentSession&)>& change);

  // ---- Auto-hide and retention ----
  // A finished, unpinned session with no answer awaiting confirmation and no
  // sub-agent still at work.
  bool canAutoHideAt(std::size_t index) const;
  Instant retentionStartDateAt(std::size_t index) const;
  double retentionDelaySeconds() const;
  // What a pass decides for one root, from the hidden and dismissed marks as
  // they are; it also moves the root's entry in the plan.
  struct RootRetention {
    bool hide = false;
    bool unhide = false;
    bool undismiss = false;
  };
  RootRetention settleRoot(std::size_t index, Instant at, double delay, const SessionKeySet& hidden,
                           const SessionKeySet& dismissed);
  // Files a root under its due time in the plan, or takes it out (none).
  void planRetention(const std::string& id, std::optional<Instant> due);
  // The whole pass: every root settled, the plan rebuilt. For changed
  // settings, a change of mode and the user's actions.
  void evaluateAutoHide(Instant now);
  // The pass of an event: only the roots above the sessions marked in
  // retentionDirty_ and the roots the plan says are due.
  void evaluateAutoHideChanges(Instant now);
  // A session whose auto-hide inputs changed (its record, its interaction,
  // its marks): the next pass settles the root above it.
  void markRetentionDirty(std::string id) { retentionDirty_.push_back(std::move(id)); }
  // The whole pass, then the timer armed for the first due root.
  void scheduleRetentionTimerIfNeeded();
  // As scheduleRetentionTimerIfNeeded, with the pass of an event in live mode.
  void replanRetention();
  void armRetentionTimer(Instant now);
  void cancelTask(TaskHandle& handle);

  // Starts the preferences' save, with this store's values of the record.
  void observePreferences(StateLedger& ledger);


  void replanQuotaReminders(bool checkLowQuota) { quota_->replanReminders(checkLowQuota); }

  void tickRuntimeTimer();

  // ---- Demo controls (app_state_demo.cc) ----
 public:
  // A fresh demo card in the normal scenario, with auto-play off, the
  // reminder and the typed answer cleared and the island expanded. Ignored
  // while live sessions are shown.
  void reset();
  // Starts or stops stepping a working demo card every
  // kAutoPlaybackStepSeconds; the step that finishes the card stops it.
  void toggleAutoPlayback();
  static constexpr double kAutoPlaybackStepSeconds = 3.0;

 private:
  void stopAutoPlayback();
  void scheduleAutoPlaybackStep();
  // The reminder banner for the demo card's state, or none.
  void presentReminderForCurrentTask();

  // Runs `body` only while the store is alive.
  template <typename F>
  auto guarded(F body) {
    return [alive = std::weak_ptr<int>(alive_), body = std::move(body)](auto&&... args) mutable {
      if (alive.expired()) return;
      body(std::forward<decltype(args)>(args)...);
    };
  }

  Scheduler& scheduler_;
  SimulatorAdapter adapter_;
  Preferences preferences_{scheduler_,
                           {[this] { return CompanionPreferences::capture(*this).encode(); },
                            [this](std::string problem) { setBackendNotice(std::move(problem)); }}};
  StateHost* host_ = &StateHost::none();
  std::unique_ptr<ToolConnections> connections_;
  std::unique_ptr<QuotaState> quota_;
  std::unique_ptr<IslandReminders> reminders_;
  std::unique_ptr<Interactions> interactions_;
  LiveIndex index_;
  // Scratch of the descendant walks, kept to avoid allocating per walk.
  mutable std::vector<std::ptrdiff_t> walkStack_;
  mutable std::vector<std::uint32_t> walkSeen_;
  mutable std::uint32_t walkStamp_ = 0;
  mutable std::vector<ledger::AgentSessionState> walkStates_;

  // An ignored root the user opened (from a notification, say): the retention
  // pass keeps it selected and shown until the next refresh or selection.
  std::optional<std::string> openedIgnoredSessionID_;

  // Sleeps on the continuous clock, so a card due while the laptop slept
  // goes soon after it wakes.
  ContinuousTimer retentionTimer_{scheduler_};
  // The due time the timer is armed for, so an unchanged head is not re-armed.
  std::optional<Instant> retentionTimerDue_;
  // When each root that may still be auto-hidden falls due: the roots that
  // can auto-hide, neither dismissed, hidden nor ignored. Ordered by time, so
  // a pass takes only what is due and the timer sleeps until the first.
  // Valid once a whole pass built it for the current settings in live mode.
  struct RetentionPlan {
    std::set<std::pair<Instant, std::string>> queue;
    std::unordered_map<std::string, Instant> dueByID;
    bool valid = false;
  };
  RetentionPlan retentionPlan_;
  std::vector<std::string> retentionDirty_;
  // Whether the last list was cut at kMaxLiveSessions; the notice comes once
  // per crossing.
  bool liveSessionsCapped_ = false;
  TaskHandle runtimeTimer_;
  TaskHandle autoPlaybackTask_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // Last: built once every property it borrows is.
  RetryQueue retryQueue_{scheduler_,
                         {host_, persistenceStore_, notice_,
                          [this](std::string problem) { setBackendNotice(std::move(problem)); },
                          [this] { rebuildSelectedCard(); }}};
};

#undef VELMORAN_STORE_PROPERTY

}  // namespace velmoran::state
