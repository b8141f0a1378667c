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
#include "state/demo_playback.h"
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
  VELMORAN_STORE_PROPERTY(std::string, customResponseDraft);
  VELMORAN_STORE_PROPERTY(std::optional<std::string>, notice);
  VELMORAN_STORE_PROPERTY(std::optional<IslandReminder>, reminder){std::nullopt, NotifyPolicy::Always};

  // ---- System notifications ----
  VELMORAN_STORE_PROPERTY(std::string, systemNotificationStatus){"未请求"};

  // ---- Read-aloud ----
  VELMORAN_STORE_PROPERTY(bool, isLoadingReadAloud){false};
  VELMORAN_STORE_PROPERTY(bool, isSpeakingReadAloud){false};

  // ---- Live sessions ----
  VELMORAN_STORE_PROPERTY(bool, isDemoMode){true};
  VELMORAN_STORE_PROPERTY(SessionKeyMap<CardInteraction>, liveInteractions){
      SessionKeyMap<CardInteraction>{}, NotifyPolicy::Always};
  VELMORAN_STORE_PROPERTY(SessionKeyMap<state::CodexDesktopQuestionRequest>, liveCodexQuestionRequests);
  VELMORAN_STORE_PROPERTY(SessionKeyMap<std::string>, liveCustomResponseDrafts);


  // ---- Ledger (borrowed; announced on every attach) ----
  VELMORAN_STORE_PROPERTY(StateLedger*, persistenceStore){nullptr, NotifyPolicy::Always};

  // ---- Codex Desktop bridge ----
  VELMORAN_STORE_PROPERTY(bool, codexDesktopIPCEnabled){false};
  VELMORAN_STORE_PROPERTY(std::string, codexDesktopIPCStatus){"未连接"};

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
  void setCodexDesktopIPCStatus(std::string text) { codexDesktopIPCStatus_.set(std::move(text)); }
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

  // Open Codex Desktop questions answerable from the island. A person
  // answers a handful at a time; a few hundred means a peer is flooding the
  // bridge, and every one keeps its full request in memory. Past the bound a
  // new question is answered in Codex; the ledger keeps the event.
  static constexpr std::size_t kMaxOpenCodexQuestions = 200;

  // ---- Live interactions and Codex Desktop questions ----
  void receiveCodexDesktopQuestion(const state::CodexDesktopQuestionRequest& request);
  void confirmCodexDesktopQuestion(const std::string& sessionID, const std::string& requestID);
  void expireCodexDesktopQuestion(const std::string& sessionID, const std::string& requestID);
  void disableCodexDesktopQuestions();
  bool canSubmitInteraction(const std::optional<ledger::AgentSession>& session,
                            std::optional<InteractionKind> kind) const;
  bool canSubmitIslandInteraction() const;
  std::optional<std::string> interactionAvailabilityMessage(const CardInteraction& interaction,
                                                            const std::optional<ledger::AgentSession>& session) const;
  bool hasValidCurrentInteractionResponse(const CardInteraction& interaction) const;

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

  // ---- Ledger attachment ----
  // Returns at once; status, preferences, retry queue and quota cache are
  // restored by tasks that complete on the main thread.
  void attachPersistence(StateLedger& ledger);
  void refreshPersistenceStatus(StateLedger& ledger, std::function<void()> done = {});
  void restorePreferences(StateLedger& ledger);

  // ---- Following live events, answering, demo outcomes, ignoring and hiding ----
  // The answers of a Codex Desktop question request, by question id.
  using CodexAnswerMap = std::map<std::string, std::vector<std::string>>;
  // Typed answers keep this many user-perceived characters.
  static constexpr std::size_t kMaxTypedCharacters = 1600;
  // One answer of a Codex Desktop question, in UTF-8 bytes.
  static constexpr std::size_t kMaxCodexAnswerBytes = 8000;
  // The two options of a live one-time approval.
  static constexpr std::string_view kAllowOnceOption = "允许一次";
  static constexpr std::string_view kDenyOnceOption = "拒绝一次";

  // The desktop bridge could not confirm a submitted answer.
  void unconfirmCodexDesktopQuestion(const std::string& sessionID, const std::string& requestID);

  // Choices before submitting; each refused precondition changes nothing.
  // A given session is first made the selected card.
  void selectInteractionOption(const std::string& option,
                               const std::optional<ledger::AgentSession>& session = std::nullopt,
                               const std::optional<std::string>& requestID = std::nullopt);
  void selectCodexQuestionOption(const std::string& option, const std::string& questionID,
                                 const ledger::AgentSession& session);
  void setCodexQuestionOtherText(const std::string& text, const std::string& questionID,
                                 const ledger::AgentSession& session);
  // Without a session the store-wide draft, else that session's ("" when none).
  std::string customResponseDraft(const std::optional<ledger::AgentSession>& session) const;
  void setCustomResponseDraft(const std::string& text, const std::optional<ledger::AgentSession>& session = std::nullopt);
  // Demo only: chooses an option and submits it in one step.
  void submitInteraction(const std::string& option);
  // Submits the card's answer: a one-time approval or a Codex Desktop answer
  // through the host, or the demo answer. A given session and
  // request pin the answer to that card and request. Only an idle
  // interaction is submitted, so of two decisions arriving together (a click
  // and a shortcut) exactly one reaches the application.
  void submitSelectedInteraction(const std::optional<ledger::AgentSession>& session = std::nullopt,
                                 const std::optional<std::string>& requestID = std::nullopt);
  void setIslandInteractionEnabled(bool enabled);
  void setCodexDesktopIPCEnabled(bool enabled);
  // The answers a Codex Desktop request accepts for the interaction's
  // choices; none when they are incomplete or not allowed.
  static std::optional<CodexAnswerMap> codexAnswers(const CardInteraction& interaction,
                                                    const state::CodexDesktopQuestionRequest& request);

 private:
  void bringSessionForward(const std::optional<ledger::AgentSession>& session);
  // Changes one question of the session's answerable Codex Desktop request;
  // `change` answers false to leave everything as it was.
  void changeCodexQuestion(const ledger::AgentSession& session, const std::string& questionID,
                           const std::function<bool(InteractionQuestion&)>& change);
  // Stores an interaction of the session `key` and, when that session is
  // the selected card, the card's interaction too.
  void storeLiveInteraction(const std::string& key, const CardInteraction& interaction);
  void submitDemoInteraction(CardInteraction interaction);
  // The selected card's interaction `key` is handed to the application.
  void markLiveSubmitted(const std::string& key, CardInteraction interaction, const char* notice);
  void submitCodexDesktopQuestion(CardInteraction interaction, const ledger::AgentSession& session,
                                  const state::CodexDesktopQuestionRequest& request, CodexAnswerMap answers);
  // Applies the application's answer to a submitted interaction, or its
  // absence (`resolution` none: `missingMessage`), while the interaction is
  // still the submitted one of that kind and request.
  void settleLiveSubmission(const std::string& key, InteractionKind kind, const std::string& requestID,
                            const std::optional<LiveApprovalResolution>& resolution, const char* missingMessage);

 public:
  // ---- Connectors, health, shortcuts, quota, reminders and jumps ----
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

  // Reminder switches. Each stores its value; switching a kind off clears a
  // shown reminder of that kind, and the switches that change which quota
  // reminders are due ask the application to re-plan them.
  void setReminderEnabled(bool enabled);
  void setStartReminderEnabled(bool enabled);
  void setCompletionReminderEnabled(bool enabled);
  void setQuestionReminderEnabled(bool enabled);
  void setQuotaLowReminderEnabled(bool enabled);
  void setQuotaResetReminderEnabled(bool enabled);
  void setSystemNotificationsEnabled(bool enabled, bool requestPermission);
  void setSystemNotificationStatus(std::string status);
  // The island's reminder for a session whose state just changed; a newer
  // reminder replaces the shown one. Nothing when the switches say so.
  void presentLiveReminder(const ledger::AgentSession& session);
  void dismissReminder();
  // A card's jump button: opens the given session's tool, else the selected
  // live session's; in demo mode only a notice.
  void requestJump(const std::optional<ledger::AgentSession>& session = std::nullopt);
  // The settings page's offline tool list: marks demo catalog tools as
  // connected. Labels only; nothing is scanned or installed.
  void connectAllToolsForDemo();
  void connectCommonToolsForDemo();
  void setDemoToolConnected(std::string_view name, bool connected);


 private:
  void updateCodexDesktopQuestionDelivery(const std::string& sessionID, const std::string& requestID,
                                          DeliveryState delivery);

  // Starts the preferences' save, with this store's values of the record.
  void observePreferences(StateLedger& ledger);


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
                            [this](std::string problem) { setBackendNotice(std::move(problem)); }}};
  StateHost* host_ = &StateHost::none();
  // Before the connections, which borrow its sessions.
  std::unique_ptr<LiveSessions> live_;
  std::unique_ptr<ToolConnections> connections_;
  std::unique_ptr<QuotaState> quota_;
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
