#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ledger/agent_session.h"
#include "ledger/normalized_event.h"
#include "platform/continuous_timer.h"
#include "platform/instant.h"
#include "platform/scheduler.h"
#include "state/codex_desktop_question.h"
#include "state/lifetime.h"
#include "state/observable.h"
#include "state/state_ledger.h"
#include "state/store_records.h"
#include "state/task_card.h"
#include "state/uuid.h"

namespace velmoran::state {

class Interactions;
class IslandReminders;
class Preferences;
class StateHost;

// The cards of the real sessions: the list the ledger reports, the selected
// session and its card, what the user hid, pinned, ignored or took back, the
// retention that auto-hides finished sessions (and, outside live mode, the
// shown demo card), the running tools and pending approvals the agents'
// events report, and the ledger's work intervals of a session.
//
// Main thread. Owned by AppState. Writes the state's shown card, demo mode,
// card flags, more menu and notice; dismisses the shown reminder of
// IslandReminders. Reads the per-session interactions of Interactions for
// the cards and the retention, and tells it what the agents' events say of
// them (followAgent, setDelivery). Reads and writes the retention settings
// in Preferences. Tells the host of every hide, pin and ignore, and a failed
// ledger write to the owner's problem line. Borrows the scheduler, the
// state's host and ledger slots (read at each use, so a later attach counts),
// the sibling components and every linked property; all outlive it.
class LiveSessions {
 public:
  using SessionKeySet = std::set<std::string>;
  template <typename V>
  using SessionKeyMap = std::map<std::string, V>;

  struct Links {
    StateHost* const& host;
    const Observable<StateLedger*>& ledger;
    Preferences& preferences;
    IslandReminders& reminders;
    Interactions& interactions;
    Observable<TaskCard>& card;
    Observable<bool>& demoMode;
    Observable<bool>& taskVisible;
    Observable<bool>& taskIgnored;
    Observable<bool>& moreMenuPresented;
    Observable<std::optional<std::string>>& notice;
    // A ledger write failed: the problem line.
    std::function<void(std::string)> reportProblem;
  };

  LiveSessions(Scheduler& scheduler, Links links);
  ~LiveSessions();
  LiveSessions(const LiveSessions&) = delete;
  LiveSessions& operator=(const LiveSessions&) = delete;

  // The sessions held in memory. The ledger lists pinned and recently active
  // sessions first, so the ones cut are those idle the longest. A real day
  // has tens of sessions and a heavy one a few hundred; ten thousand only
  // come from a peer that makes up conversations. That many cost the state
  // about 6 MiB, and every refresh walks them all.
  static constexpr std::size_t kMaxSessions = 10000;

  const Observable<std::vector<ledger::AgentSession>>& sessions() const { return sessions_; }
  // Live mode lasts while some root session got past merely being detected.
  const Observable<bool>& isLiveMode() const { return isLiveMode_; }
  const Observable<std::optional<std::string>>& selectedID() const { return selectedID_; }
  const Observable<SessionKeyMap<std::string>>& recentChatPreviews() const { return recentChatPreviews_; }
  const Observable<SessionKeyMap<bool>>& ignoreOverrides() const { return ignoreOverrides_; }
  const Observable<SessionKeyMap<std::string>>& activeToolNames() const { return activeToolNames_; }
  const Observable<SessionKeyMap<std::string>>& approvalToolNames() const { return approvalToolNames_; }
  // Auto-hide bookkeeping.
  const Observable<SessionKeySet>& autoHiddenIDs() const { return autoHiddenIDs_; }
  const Observable<SessionKeySet>& autoHideDismissedIDs() const { return autoHideDismissedIDs_; }
  const Observable<SessionKeySet>& explicitlyRestoredIDs() const { return explicitlyRestoredIDs_; }
  const Observable<SessionKeyMap<Instant>>& terminalDates() const { return terminalDates_; }

  // The single entry through which the state learns the current sessions:
  // the complete list, in the ledger's order, after every change. Only the
  // sessions that differ from the previous list are looked at again; past
  // kMaxSessions the rest of the list is left to the ledger, with a notice.
  void restore(std::vector<ledger::AgentSession> sessions);

  // Roots in list order: every session without a parent.
  std::vector<ledger::AgentSession> allRootSessions() const;
  // The roots shown as cards.
  std::vector<ledger::AgentSession> rootSessions() const;
  std::vector<ledger::AgentSession> ignoredRootSessions() const;
  // Hidden but not ignored roots: active before detected, pinned first, newest first.
  std::vector<ledger::AgentSession> hiddenRootSessions() const;
  // Codex session identifiers (without provider) the retry monitor inspects.
  std::vector<std::string> codexRetryInspectionSessionIDs() const;
  // A held session by "provider:sessionID"; valid until the next change of the list.
  const ledger::AgentSession* find(std::string_view id) const;
  std::optional<ledger::AgentSession> selectedSession() const;
  std::optional<std::string> selectedRecentChatPreview() const;
  std::optional<std::string> recentChatPreview(const ledger::AgentSession& session) const;
  void setRecentChatPreviews(SessionKeyMap<std::string> previews);
  // The card of any session.
  TaskCard card(const ledger::AgentSession& session) const;
  // A deterministic identifier for a text, so card rows keep their identity
  // across rebuilds.
  static Uuid stableUUID(std::string_view text);

  // ---- The user's actions ----
  void select(const std::string& id);
  void open(const std::string& id);
  void setHidden(const std::string& id, bool hidden);
  void restoreIgnored(const std::string& id);
  void togglePinned();
  // Hiding collapses the selected (or demo) card; ignoring takes the
  // session off the island and moves on to the next card.
  void ignoreTask();
  void toggleVisibility();

  // Retention settings: store the clamped value and re-arm the retention timer.
  void setAutoHideCompleted(bool on);
  void setCompletedRetentionMinutes(double minutes);  // 1 to 1440; not finite gives 60
  void setHideIslandWhenIdle(bool on);
  void setIdleRetentionMinutes(double minutes);  // 1 to 120; not finite gives 15

  // ---- Live events ----
  // Follows an agent event the ledger has applied: the session's running
  // tool, the tool a pending one-time approval is about, and its question or
  // approval with the delivery of the user's answer. Live mode only.
  void observeEvent(const ledger::NormalizedEvent& event);
  // The application stopped waiting for a decision on `requestID` of the
  // session `sessionID` ("provider:sessionID"): an unanswered approval
  // expires, a handed-on one becomes unconfirmed; the ledger records it.
  void markApprovalUnconfirmed(const std::string& sessionID, const std::string& requestID);

  // ---- The ledger's work intervals ----
  // The timeline's read of a period; a later read supersedes one still
  // running, whose `done` is then never called (StateLedger::workIntervals).
  void workIntervals(Instant from, Instant to, StateLedger::Done<std::vector<ledger::WorkIntervalRecord>> done);
  // Stops the timeline's read still running, its answer dropped: the
  // timeline window closed.
  void cancelWorkIntervals();
  // None without a ledger, for an unknown session and on a ledger error.
  void latestWorkInterval(const ledger::AgentSession& session,
                          std::function<void(std::optional<ledger::WorkIntervalTiming>)> done);

  // ---- For the owner and the sibling components ----
  // The selected session's card again, or only its interaction when the
  // selected session is `key`.
  void rebuildSelectedCard();
  void replaceSelectedCardInteraction(const std::string& key);
  // A session whose auto-hide inputs changed (its record, its interaction,
  // its marks): the next pass settles the root above it.
  void markRetentionDirty(std::string id) { retentionDirty_.push_back(std::move(id)); }
  // The whole pass, then the timer armed for the first due root; outside
  // live mode, the timer of the shown demo card.
  void scheduleRetentionTimerIfNeeded();
  // As scheduleRetentionTimerIfNeeded, with the pass of an event in live mode.
  void replanRetention();
  // A fresh demo card: the timer of the old one is off.
  void cancelRetentionTimer() { retentionTimer_.cancel(); }

 private:
  // What restore derives from the list once, so the many walks of
  // a refresh allocate nothing: every session's id, lookups by id, the direct
  // children under each "provider:parentSessionID" key (the children map), and
  // each session's retention start. Indices point into sessions, whose
  // order and ids only a refresh changes.
  struct Index {
    std::vector<std::string> ids;
    std::unordered_map<std::string_view, std::size_t> firstByID;
    std::unordered_map<std::string, std::size_t> childListByKey;
    std::vector<std::vector<std::size_t>> childLists;
    std::vector<std::ptrdiff_t> childListOfSession;  // -1: no children
    std::vector<Instant> retentionStart;             // terminal date, else last activity
    bool repeatedIDs = false;                        // some id occurs twice
  };
  void rebuildIndex(const std::vector<ledger::AgentSession>& sessions);
  void refreshRetentionStarts();
  std::optional<std::size_t> indexOf(std::string_view id) const;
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
  void mutateSession(std::size_t index, const std::function<void(ledger::AgentSession&)>& change);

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
  void armRetentionTimer(Instant now);
  void clearInteraction(const std::string& key);
  void confirmApprovalIfItsTool(const std::string& key, const ledger::NormalizedEvent& event);
  Instant now() const;

  Scheduler& scheduler_;
  Links links_;
  Observable<std::vector<ledger::AgentSession>> sessions_;
  Observable<bool> isLiveMode_{false};
  Observable<std::optional<std::string>> selectedID_;
  Observable<SessionKeyMap<std::string>> recentChatPreviews_;
  Observable<SessionKeyMap<bool>> ignoreOverrides_;
  Observable<SessionKeyMap<std::string>> activeToolNames_;
  Observable<SessionKeyMap<std::string>> approvalToolNames_;
  Observable<SessionKeySet> autoHiddenIDs_;
  Observable<SessionKeySet> autoHideDismissedIDs_;
  Observable<SessionKeySet> explicitlyRestoredIDs_;
  Observable<SessionKeyMap<Instant>> terminalDates_;
  Index index_;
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
  // Whether the last list was cut at kMaxSessions; the notice comes once
  // per crossing.
  bool capped_ = false;
  Lifetime lifetime_;
};

}  // namespace velmoran::state
