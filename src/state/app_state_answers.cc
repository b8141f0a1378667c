// Answering from the island: choosing options, drafting typed answers and
// submitting one-time approvals, Codex Desktop answers and demo answers.
#include <algorithm>
#include <memory>

#include "state/answer_text.h"
#include "state/app_state.h"

namespace velmoran::state {

using state::CodexDesktopQuestionRequest;
using ledger::AgentSession;
using ledger::AgentSessionState;

namespace {

// Exact match on the whole string, so an option counts as offered only when its text is identical
// to the one on the card.
bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The application answers once; a second reply (a bug on its side) is
// dropped so it cannot overwrite what the first one settled.
std::function<void(LiveApprovalResolution)> replyOnce(std::function<void(LiveApprovalResolution)> apply) {
  // The flag sits behind a shared_ptr because std::function copies its target: with a bool held by
  // value, each copy of the callback would let one reply through. It is a plain bool without a
  // lock, so replies have to arrive on one thread.
  return [apply = std::move(apply), used = std::make_shared<bool>(false)](LiveApprovalResolution resolution) {
    if (*used) return;
    *used = true;
    // Runs after the flag is set, so a reply that comes in while this one is being applied is
    // dropped too.
    apply(std::move(resolution));
  };
}

}  // namespace

// ---------------------------------------------------------------- choosing

void AppState::bringSessionForward(const std::optional<AgentSession>& session) {
  // Does nothing in demo mode or without a session, so callers may pass their optional session on
  // unchecked.
  if (!isLiveMode_.get() || !session) return;
  const std::string id = session->id();
  if (selectedLiveSessionID_.get() != id) selectLiveSession(id);
}

// Keeps the two copies in step: the map holds an interaction per session, the task card mirrors
// only the selected one. Sessions that are not selected change in the map alone.
void AppState::storeLiveInteraction(const std::string& key, const CardInteraction& interaction) {
  liveInteractions_.mutate([&](auto& interactions) { interactions[key] = interaction; });
  markRetentionDirty(key);
  if (selectedLiveSessionID_.get() == key) {
    task_.mutate([&](TaskCard& card) { card.interaction = interaction; });
  }
}

void AppState::selectInteractionOption(const std::string& option, const std::optional<AgentSession>& session,
                                             const std::optional<std::string>& requestID) {
  bringSessionForward(session);
  // Read after the session was brought forward, since the card belongs to whichever session is
  // selected.
  if (!preferences_.isIslandInteractionEnabled().get() || !task_->interaction) return;
  CardInteraction interaction = *task_->interaction;
  // Once an answer is submitted its choice is frozen; only an idle card takes a new one.
  if (!contains(interaction.options, option) || interaction.delivery != DeliveryState::Idle) return;
  if (isLiveMode_.get()) {
    // Live questions are answered per question; here only approvals.
    if (interaction.kind != InteractionKind::Approval || !canSubmitIslandInteraction()) return;
    // Selecting may not have landed on the session asked for; without this check the option would
    // go to another session's approval.
    if (session && selectedLiveSessionID_.get() != session->id()) return;
    // Binds the click to the request the caller saw: a click made for request "r1" is ignored when
    // the card already holds "r2".
    if (requestID && interaction.requestID != requestID) return;
  }
  interaction.selectedOption = option;
  interaction.customResponse.reset();
  // A demo question prefers typed text over the chosen option when it is submitted, so a leftover
  // draft would override this choice.
  customResponseDraft_.set("");
  if (isLiveMode_.get()) {
    if (const auto selected = selectedLiveSession()) {
      // The map is written first, from a copy, because the card update below moves the interaction
      // away.
      liveInteractions_.mutate([&](auto& interactions) { interactions[selected->id()] = interaction; });
      markRetentionDirty(selected->id());
    }
  }
  task_.mutate([&](TaskCard& card) { card.interaction = std::move(interaction); });
}

// Common path for edits to one question of a live session. The change callback runs at most once
// and returns false to refuse the edit, in which case nothing is stored.
void AppState::changeCodexQuestion(const AgentSession& session, const std::string& questionID,
                                         const std::function<bool(InteractionQuestion&)>& change) {
  if (!canSubmitInteraction(session, InteractionKind::Question)) return;
  const std::string key = session.id();
  const auto it = liveInteractions_->find(key);
  if (it == liveInteractions_->end()) return;
  // Edited as a copy, so an unknown question or a refused change leaves the stored interaction
  // untouched.
  CardInteraction interaction = it->second;
  const auto question = std::find_if(interaction.questions.begin(), interaction.questions.end(),
                                     [&](const InteractionQuestion& q) { return q.id == questionID; });
  if (question == interaction.questions.end() || !change(*question)) return;
  storeLiveInteraction(key, interaction);
}

void AppState::selectCodexQuestionOption(const std::string& option, const std::string& questionID,
                                               const AgentSession& session) {
  bringSessionForward(session);
  changeCodexQuestion(session, questionID, [&option](InteractionQuestion& question) {
    if (!contains(question.options, option)) return false;
    if (!question.multiSelect) {
      // An option and an other-answer text exclude each other.
      question.selectedOptions = {option};
      question.customResponse.clear();
    } else if (contains(question.selectedOptions, option)) {
      // Choosing again takes an option back: with A, B chosen, pressing A leaves B, and pressing A
      // once more gives B, A.
      std::erase(question.selectedOptions, option);
    } else {
      question.selectedOptions.push_back(option);  // the order of choosing is kept
    }
    return true;
  });
}

void AppState::setCodexQuestionOtherText(const std::string& text, const std::string& questionID,
                                               const AgentSession& session) {
  bringSessionForward(session);
  // Cleaned outside the callback, which may move the text out because it is called no more than
  // once.
  std::string cleaned = AnswerText::cleanedTypedText(text, kMaxTypedCharacters);
  changeCodexQuestion(session, questionID, [&cleaned](InteractionQuestion& question) {
    // Typing an other answer drops the chosen option of a single choice;
    // white space alone keeps it.
    if (!question.multiSelect && !AnswerText::trimmed(cleaned).empty()) question.selectedOptions.clear();
    // Stored untrimmed, so spaces survive while the user is still typing; trimming waits until the
    // answers are collected for submission.
    question.customResponse = std::move(cleaned);
    return true;
  });
}

// A session without a draft of its own gets an empty string, not the shared draft, which could
// hold text typed for another card.
std::string AppState::customResponseDraft(const std::optional<AgentSession>& session) const {
  if (!session) return customResponseDraft_.get();
  const auto it = liveCustomResponseDrafts_->find(session->id());
  return it == liveCustomResponseDrafts_->end() ? std::string() : it->second;
}

void AppState::setCustomResponseDraft(const std::string& text, const std::optional<AgentSession>& session) {
  bringSessionForward(session);
  const std::string cleaned = AnswerText::cleanedTypedText(text, kMaxTypedCharacters);
  // The shared draft is what demo submission reads; the entry per session below lets each live
  // card get its own text back.
  customResponseDraft_.set(cleaned);
  if (session) liveCustomResponseDrafts_.mutate([&](auto& drafts) { drafts[session->id()] = cleaned; });
}

// ---------------------------------------------------------------- submitting

void AppState::submitInteraction(const std::string& option) {
  // Demo cards only: chooses and submits in one step. In live mode it returns without touching
  // anything.
  if (!preferences_.isIslandInteractionEnabled().get() || isLiveMode_.get()) return;
  if (!task_->interaction) return;
  CardInteraction interaction = *task_->interaction;
  if (!contains(interaction.options, option) || interaction.delivery != DeliveryState::Idle) return;
  interaction.selectedOption = option;
  interaction.customResponse.reset();
  interaction.delivery = DeliveryState::Submitted;
  customResponseDraft_.set("");
  task_.mutate([&](TaskCard& card) { card.interaction = std::move(interaction); });
  reminders_->dismiss();
  notice_.set("已提交“" + option + "”；等待模拟确认");
}

// Submits what was chosen earlier. Every check comes before the card is marked as submitted, so a
// refused call leaves the choice as it was and shows no notice.
void AppState::submitSelectedInteraction(const std::optional<AgentSession>& session,
                                               const std::optional<std::string>& requestID) {
  bringSessionForward(session);
  if (!preferences_.isIslandInteractionEnabled().get() || !task_->interaction) return;
  CardInteraction interaction = *task_->interaction;
  if (interaction.delivery != DeliveryState::Idle) return;
  if (!isLiveMode_.get()) return submitDemoInteraction(std::move(interaction));

  const auto selected = selectedLiveSession();
  if (!selected) return;
  const std::string key = selected->id();
  // The card now shows the selected session; if that is not the one the caller meant, its answer
  // must not be sent.
  if (session && session->id() != key) return;
  if (requestID && interaction.requestID != requestID) return;
  if (!canSubmitIslandInteraction()) return;

  switch (interaction.kind) {
    case InteractionKind::Question: {
      const auto request = liveCodexQuestionRequests_->find(key);
      // Session, card and stored request must all speak of the same question. If a newer request
      // has replaced the one on the card, the IDs differ and nothing is sent.
      if (selected->provider != "codex" || request == liveCodexQuestionRequests_->end() ||
          selected->state != AgentSessionState::WaitingQuestion || interaction.requestID != request->second.requestID ||
          request->second.conversationID != selected->sessionID) {
        return;
      }
      // Built before anything is marked, so one unusable answer leaves the whole card idle and
      // open to editing.
      auto answers = codexAnswers(interaction, request->second);
      if (!answers) return;
      // A copy, because the iterator points into the map and that entry may be replaced or erased
      // while the submission runs.
      const CodexDesktopQuestionRequest pinned = request->second;
      submitCodexDesktopQuestion(std::move(interaction), *selected, pinned, std::move(*answers));
      return;
    }
    case InteractionKind::Approval: {
      if (!interaction.selectedOption || !interaction.requestID) return;
      const bool allowOnce = *interaction.selectedOption == kAllowOnceOption;  // any other option denies
      const std::string request = *interaction.requestID;
      // Marked before the host is asked: settling ignores interactions that are not submitted, so
      // a quick reply would otherwise be lost.
      markLiveSubmitted(key, std::move(interaction), "正在记录并提交一次性审批…");
      scheduler_.post(guarded([this, session = *selected, request, allowOnce] {
        const std::string id = session.id();
        // The reply carries the session and request IDs captured here, not the current selection,
        // which may have moved on by then.
        const bool taken = host_->resolveLiveApproval(
            session, request, allowOnce, replyOnce(guarded([this, id, request](LiveApprovalResolution result) {
              settleLiveSubmission(id, InteractionKind::Approval, request, result, nullptr);
            })));
        // When the host does not take the request, it is settled at once, so the card does not
        // stay submitted with nobody to answer it.
        if (!taken) {
          settleLiveSubmission(id, InteractionKind::Approval, request, std::nullopt,
                               "审批提交接口尚未就绪；请回原工具处理");
        }
      }));
      return;
    }
    case InteractionKind::Plan:
      return;  // plans are answered in the agent's own window
  }
}

void AppState::submitDemoInteraction(CardInteraction interaction) {
  const std::string typed = AnswerText::trimmed(customResponseDraft_.get());
  std::string notice;
  // Only questions take typed text, and it wins over a chosen option. With "A" chosen and "later"
  // typed, "later" is submitted and the choice is cleared.
  if (interaction.kind == InteractionKind::Question && !typed.empty()) {
    interaction.customResponse = typed;
    interaction.selectedOption.reset();
    notice = "已提交自定义回答；等待模拟确认";
  } else {
    if (!interaction.selectedOption) return;
    interaction.customResponse.reset();
    notice = "已提交“" + *interaction.selectedOption + "”；等待模拟确认";
  }
  interaction.delivery = DeliveryState::Submitted;
  task_.mutate([&](TaskCard& card) { card.interaction = std::move(interaction); });
  reminders_->dismiss();
  notice_.set(std::move(notice));
}

void AppState::submitCodexDesktopQuestion(CardInteraction interaction, const AgentSession& session,
                                                const CodexDesktopQuestionRequest& request, CodexAnswerMap answers) {
  // Takes the card out of idle before the task is posted, so a second press finds it submitted and
  // does not send the answers twice.
  markLiveSubmitted(session.id(), std::move(interaction), "正在提交给 Codex Desktop…");
  scheduler_.post(guarded([this, session, request, answers = std::move(answers)] {
    const std::string id = session.id();
    const bool taken = host_->resolveCodexDesktopQuestion(
        session, request, answers, replyOnce(guarded([this, id, requestID = request.requestID](LiveApprovalResolution result) {
          settleLiveSubmission(id, InteractionKind::Question, requestID, result, nullptr);
        })));
    if (!taken) {
      settleLiveSubmission(id, InteractionKind::Question, request.requestID, std::nullopt,
                           "Codex Desktop IPC 尚未就绪；请回原工具处理");
    }
  }));
}

void AppState::markLiveSubmitted(const std::string& key, CardInteraction interaction, const char* notice) {
  interaction.delivery = DeliveryState::Submitted;
  // Has to copy: the same interaction is moved into the card two steps further on.
  liveInteractions_.mutate([&](auto& interactions) { interactions[key] = interaction; });
  markRetentionDirty(key);
  task_.mutate([&](TaskCard& card) { card.interaction = std::move(interaction); });
  reminders_->dismiss();
  notice_.set(notice);
}

// Ends a submission for both approvals and questions. Success changes only the notice and leaves
// the card submitted; a failed or missing resolution returns it to idle.
void AppState::settleLiveSubmission(const std::string& key, InteractionKind kind, const std::string& requestID,
                                          const std::optional<LiveApprovalResolution>& resolution,
                                          const char* missingMessage) {
  // An event may have replaced, cleared or confirmed the interaction while
  // the application worked; then its answer is stale and dropped.
  const auto it = liveInteractions_->find(key);
  // The request ID matters as much as the session: a late reply to "r1" must not settle "r2", even
  // if that one is submitted as well.
  if (it == liveInteractions_->end() || it->second.kind != kind || it->second.requestID != requestID ||
      it->second.delivery != DeliveryState::Submitted) {
    return;
  }
  if (!resolution || !resolution->submitted) {
    // Nothing was handed on, so nothing is shown as sent: the choice stays
    // and the card can be answered again.
    CardInteraction interaction = it->second;
    interaction.delivery = DeliveryState::Idle;
    liveInteractions_.mutate([&](auto& interactions) { interactions[key] = interaction; });
    markRetentionDirty(key);
    replaceSelectedCardInteraction(key);
  }
  // A missing message may be null only when a resolution is given, as building a string from a
  // null pointer is undefined.
  notice_.set(resolution ? resolution->message : std::string(missingMessage));
}

// Turns the card's answers into a map by question ID, or returns nothing if any question fails a
// check; there is no partial result.
std::optional<AppState::CodexAnswerMap> AppState::codexAnswers(const CardInteraction& interaction,
                                                                           const CodexDesktopQuestionRequest& request) {
  // Equal counts alone do not suffice: with a, b asked and a, c on the card, the lookup of b below
  // still refuses.
  if (interaction.questions.size() != request.questions.size()) return std::nullopt;
  CodexAnswerMap map;
  for (const auto& asked : request.questions) {
    if (asked.isSecret) return std::nullopt;
    const auto answered = std::find_if(interaction.questions.begin(), interaction.questions.end(),
                                       [&](const InteractionQuestion& q) { return q.id == asked.id; });
    if (answered == interaction.questions.end() || answered->isSecret) return std::nullopt;
    std::vector<std::string> answers;
    for (const auto& chosen : answered->selectedOptions) {
      if (contains(asked.options, chosen)) answers.push_back(chosen);  // others are dropped silently
    }
    std::string typed = AnswerText::trimmed(answered->customResponse);
    if (!typed.empty()) {
      // Typed text for a question that takes none refuses the whole submission, unlike an unknown
      // option, which is merely skipped.
      if (!asked.allowsOther) return std::nullopt;
      answers.push_back(std::move(typed));
    }
    // Typed text counts as one answer, so one option plus text makes two and needs a question that
    // allows several. Empty also covers the case where every chosen option was skipped above.
    if (answers.empty() || (answers.size() > 1 && !asked.allowsMultiple)) return std::nullopt;
    for (const auto& answer : answers) {
      // Measured in bytes, not characters: in UTF-8 a Chinese character usually takes three.
      if (answer.size() > kMaxCodexAnswerBytes) return std::nullopt;
    }
    map[asked.id] = std::move(answers);
  }
  return map;
}

// ---------------------------------------------------------------- switches

void AppState::setIslandInteractionEnabled(bool enabled) {
  preferences_.setIslandInteractionEnabled(enabled);
  // The preference is already stored at this point, so leaving early skips only the clearing of
  // the card.
  if (enabled || !task_->interaction || task_->interaction->delivery != DeliveryState::Idle) return;
  // A choice made but not submitted is dropped; switching back on does not
  // restore it. Submitted and finished answers stay as they are.
  CardInteraction cleared = *task_->interaction;
  cleared.selectedOption.reset();
  if (const auto selected = selectedLiveSession()) {
    const auto it = liveInteractions_->find(selected->id());
    // The stored entry may already hold a newer request than the card; it is overwritten only when
    // both request and kind match.
    if (it != liveInteractions_->end() && it->second.requestID == cleared.requestID &&
        it->second.kind == cleared.kind) {
      liveInteractions_.mutate([&](auto& interactions) { interactions[selected->id()] = cleared; });
      markRetentionDirty(selected->id());
    }
  }
  task_.mutate([&](TaskCard& card) { card.interaction = std::move(cleared); });
}

void AppState::setCodexDesktopIPCEnabled(bool enabled) {
  // Setting the same value again must not put the status back to connecting or notify the host a
  // second time.
  if (enabled == codexDesktopIPCEnabled_.get()) return;
  codexDesktopIPCEnabled_.set(enabled);
  preferences_.settings().codexDesktopIPCEnabled.set(enabled);
  codexDesktopIPCStatus_.set(enabled ? "正在连接 Codex Desktop IPC…" : "已断开");
  // Told last, so a status set during this call is not overwritten by the provisional text above.
  host_->codexDesktopIPCEnabledChanged(enabled);
}

}  // namespace velmoran::state
