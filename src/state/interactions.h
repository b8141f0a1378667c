#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/agent_session.h"
#include "platform/scheduler.h"
#include "state/codex_desktop_question.h"
#include "state/lifetime.h"
#include "state/observable.h"
#include "state/store_records.h"
#include "state/task_card.h"

namespace velmoran::state {

class IslandReminders;
class LiveSessions;
class Preferences;
class StateHost;

// The questions, one-time approvals and Codex Desktop questions the live
// cards carry, by session ("provider:sessionID"): the user's choices and
// typed answers, their submission through the host (resolveLiveApproval,
// resolveCodexDesktopQuestion) and the outcome the host replies; the demo
// card's answers; whether the island may answer at all, and the Codex
// Desktop bridge switch and status.
//
// Main thread. Owned by AppState. Reads the session list, the selection
// and the live mode of LiveSessions, brings a session's card forward
// there, and tells it which session's interaction changed (its auto-hide
// is looked at again) and when the shown card wants its interaction again.
// LiveSessions in turn reports the agents' events here (followAgent,
// followAgentMovedOn, setDelivery). Writes the shown card's interaction and
// the notice. Reads the island-answering switch of Preferences; dismisses
// the shown reminder of IslandReminders once an answer goes out. A host
// reply that comes after this component is gone does nothing. Borrows the
// scheduler, the state's host slot and its live-sessions slot (read at each
// use; the live sessions are built after this component), the preferences,
// the reminders, the card and the notice; all outlive it.
class Interactions {
 public:
  template <typename V>
  using BySession = std::map<std::string, V>;
  // The answers of a Codex Desktop question request, by question id.
  using CodexAnswerMap = std::map<std::string, std::vector<std::string>>;

  struct Links {
    StateHost* const& host;
    Preferences& preferences;
    IslandReminders& reminders;
    // Filled by the owner right after this component is built.
    const std::unique_ptr<LiveSessions>& live;
    // The shown card: the demo card, or the selected session's.
    Observable<TaskCard>& card;
    Observable<std::optional<std::string>>& notice;
  };

  Interactions(Scheduler& scheduler, Links links);
  Interactions(const Interactions&) = delete;
  Interactions& operator=(const Interactions&) = delete;

  // Typed answers keep this many user-perceived characters.
  static constexpr std::size_t kMaxTypedCharacters = 1600;
  // One answer of a Codex Desktop question, in UTF-8 bytes.
  static constexpr std::size_t kMaxCodexAnswerBytes = 8000;
  // Open Codex Desktop questions answerable from the island. A person
  // answers a handful at a time; a few hundred means a peer is flooding the
  // bridge, and every one keeps its full request in memory. Past the bound a
  // new question is answered in Codex; the ledger keeps the event.
  static constexpr std::size_t kMaxOpenCodexQuestions = 200;
  // The two options of a live one-time approval.
  static constexpr std::string_view kAllowOnceOption = "允许一次";
  static constexpr std::string_view kDenyOnceOption = "拒绝一次";

  // Every write of the interactions notifies.
  const Observable<BySession<CardInteraction>>& live() const { return live_; }
  const Observable<BySession<CodexDesktopQuestionRequest>>& codexQuestionRequests() const {
    return codexQuestionRequests_;
  }
  const Observable<BySession<std::string>>& sessionDrafts() const { return sessionDrafts_; }
  // The typed answer of the demo card and of the last session typed in.
  const Observable<std::string>& draft() const { return draft_; }
  const Observable<bool>& codexDesktopIPCEnabled() const { return codexDesktopIPCEnabled_; }
  const Observable<std::string>& codexDesktopIPCStatus() const { return codexDesktopIPCStatus_; }
  const Observable<CodexDesktopRefusedFrames>& codexDesktopIPCRefusedFrames() const {
    return codexDesktopIPCRefusedFrames_;
  }

  // ---- Codex Desktop questions, as the bridge reports them ----
  void receiveCodexDesktopQuestion(const CodexDesktopQuestionRequest& request);
  void confirmCodexDesktopQuestion(const std::string& sessionID, const std::string& requestID);
  void expireCodexDesktopQuestion(const std::string& sessionID, const std::string& requestID);
  // The desktop bridge could not confirm a submitted answer.
  void unconfirmCodexDesktopQuestion(const std::string& sessionID, const std::string& requestID);
  void disableCodexDesktopQuestions();

  // The sessions whose interaction the user answered (handed on, or taken
  // by the agent): until their agent moves on they wait for it, not for the
  // user.
  std::set<std::string> answeredSessionIDs() const;

  // ---- Whether an answer can go out ----
  bool canSubmit(const std::optional<ledger::AgentSession>& session, std::optional<InteractionKind> kind) const;
  // The shown card's interaction, for the selected session.
  bool canSubmitShown() const;
  std::optional<std::string> availabilityMessage(const CardInteraction& interaction,
                                                 const std::optional<ledger::AgentSession>& session) const;
  bool hasValidResponse(const CardInteraction& interaction) const;

  // ---- Choices before submitting; each refused precondition changes nothing.
  // A given session is first made the selected card. ----
  void selectOption(const std::string& option, const std::optional<ledger::AgentSession>& session = std::nullopt,
                    const std::optional<std::string>& requestID = std::nullopt);
  void selectQuestionOption(const std::string& option, const std::string& questionID,
                            const ledger::AgentSession& session);
  void setQuestionOtherText(const std::string& text, const std::string& questionID,
                            const ledger::AgentSession& session);
  // Without a session the store-wide draft, else that session's ("" when none).
  std::string draft(const std::optional<ledger::AgentSession>& session) const;
  void setDraft(const std::string& text, const std::optional<ledger::AgentSession>& session = std::nullopt);

  // ---- Submitting ----
  // Demo only: chooses an option and submits it in one step.
  void submitOption(const std::string& option);
  // Submits the card's answer: a one-time approval or a Codex Desktop answer
  // through the host, or the demo answer. A given session and
  // request pin the answer to that card and request. Only an idle
  // interaction is submitted, so of two decisions arriving together (a click
  // and a shortcut) exactly one reaches the application.
  void submit(const std::optional<ledger::AgentSession>& session = std::nullopt,
              const std::optional<std::string>& requestID = std::nullopt);
  // The answers a Codex Desktop request accepts for the interaction's
  // choices; none when they are incomplete or not allowed.
  static std::optional<CodexAnswerMap> codexAnswers(const CardInteraction& interaction,
                                                    const CodexDesktopQuestionRequest& request);

  // ---- For LiveSessions, as it follows the agents' events ----
  // The agent asked in session `key` (a question or a one-time approval),
  // or, with none, went on to a plan: the session's Codex Desktop request is
  // dropped and its interaction replaced, or removed. Answers whether the
  // interaction changed.
  bool followAgent(const std::string& key, std::optional<CardInteraction> requested);
  // The agent moved on in session `key` (a new prompt, a cancel, the end):
  // the Codex Desktop request is dropped, an unsent interaction goes, a
  // submitted one becomes unconfirmed and an outcome stays. Answers whether
  // the session had an interaction.
  bool followAgentMovedOn(const std::string& key);
  // The agent's side settled session `key`'s interaction; it must exist.
  void setDelivery(const std::string& key, DeliveryState delivery);

  // ---- Switches ----
  // Answering from the island; switching it off drops an unsent choice.
  void setEnabled(bool enabled);
  // The host starts or stops the bridge and reports its status here.
  void setCodexDesktopIPCEnabled(bool enabled);
  void setCodexDesktopIPCStatus(std::string text) { codexDesktopIPCStatus_.set(std::move(text)); }
  // The bridge refused a frame of `bodyBytes` for the reason `code`.
  void recordCodexDesktopIPCRefusedFrame(std::uint64_t bodyBytes, std::string code, Instant at);

 private:
  void bringSessionForward(const std::optional<ledger::AgentSession>& session);
  // Changes one question of the session's answerable Codex Desktop request;
  // `change` answers false to leave everything as it was.
  void changeCodexQuestion(const ledger::AgentSession& session, const std::string& questionID,
                           const std::function<bool(InteractionQuestion&)>& change);
  // Stores an interaction of the session `key` and, when that session is
  // the selected card, the card's interaction too.
  void store(const std::string& key, const CardInteraction& interaction);
  void submitDemo(CardInteraction interaction);
  // The selected card's interaction `key` is handed to the application.
  void markSubmitted(const std::string& key, CardInteraction interaction, const char* notice);
  void submitCodexDesktopQuestion(CardInteraction interaction, const ledger::AgentSession& session,
                                  const CodexDesktopQuestionRequest& request, CodexAnswerMap answers);
  // Applies the application's answer to a submitted interaction, or its
  // absence (`resolution` none: `missingMessage`), while the interaction is
  // still the submitted one of that kind and request.
  void settle(const std::string& key, InteractionKind kind, const std::string& requestID,
              const std::optional<LiveApprovalResolution>& resolution, const char* missingMessage);
  void updateCodexDesktopQuestionDelivery(const std::string& sessionID, const std::string& requestID,
                                          DeliveryState delivery);

  Scheduler& scheduler_;
  Links links_;
  Observable<BySession<CardInteraction>> live_{BySession<CardInteraction>{}, NotifyPolicy::Always};
  Observable<BySession<CodexDesktopQuestionRequest>> codexQuestionRequests_;
  Observable<BySession<std::string>> sessionDrafts_;
  Observable<std::string> draft_;
  Observable<bool> codexDesktopIPCEnabled_{false};
  Observable<std::string> codexDesktopIPCStatus_{"未连接"};
  Observable<CodexDesktopRefusedFrames> codexDesktopIPCRefusedFrames_;
  Lifetime lifetime_;
};

}  // namespace velmoran::state
