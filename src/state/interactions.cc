/*
 * Holds the request each live session waits on and carries the user's answer from choice to
 * outcome. Requests enter through receiveCodexDesktopQuestion and followAgent, choices edit the
 * record in live_, and submit marks it Submitted before posting the call to the host, whose reply
 * ends in settle. live_ holds what the card shows and codexQuestionRequests_ the original Codex
 * Desktop request, both under the session's id; a live question can be submitted only while the
 * two agree on the request ID. The demo card takes a shorter path that changes just the shown
 * card.
 */
#include "state/interactions.h"

#include <algorithm>
#include <memory>

#include "state/answer_text.h"
#include "state/island_reminders.h"
#include "state/live_sessions.h"
#include "state/preferences.h"
#include "state/state_host.h"

namespace velmoran::state {

using ledger::AgentSession;
using ledger::AgentSessionState;

namespace {

// One secret question blocks its whole set: canSubmit, hasValidResponse and codexAnswers all
// refuse it, because the answers go out together.
bool anySecret(const std::vector<InteractionQuestion>& questions) {
  return std::any_of(questions.begin(), questions.end(), [](const InteractionQuestion& q) { return q.isSecret; });
}

bool isValidAnswer(const InteractionQuestion& question) {
  std::vector<std::string> answers;
  for (const auto& chosen : question.selectedOptions) {
    // Choices that are not among the offered options do not count, so a stale choice alone leaves
    // the question unanswered.
    if (std::find(question.options.begin(), question.options.end(), chosen) != question.options.end()) {
      answers.push_back(chosen);
    }
  }
  const std::string typed = AnswerText::trimmed(question.customResponse);
  // White space alone counts as no typed answer. Real text needs allowsOther, and in a single
  // choice it must stand alone, without a chosen option.
  if (!typed.empty()) {
    if (!question.allowsOther) return false;
    if (!question.multiSelect && !answers.empty()) return false;
    answers.push_back(typed);
  }
  if (answers.empty()) return false;
  if (!question.multiSelect && answers.size() != 1) return false;
  std::size_t bytes = 0;
  for (const auto& answer : answers) bytes += answer.size();
  // The limit covers the joined text: two answers of 5 and 7 bytes count as 5 + 7 + 2 = 14. The
  // empty case has returned above, so size() - 1 cannot wrap around.
  bytes += 2 * (answers.size() - 1);  // the ", " between answers
  return bytes <= Interactions::kMaxCodexAnswerBytes;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The application answers once; a second reply (a bug on its side) is
// dropped so it cannot overwrite what the first one settled.
std::function<void(LiveApprovalResolution)> replyOnce(std::function<void(LiveApprovalResolution)> apply) {
  // The flag sits behind a shared pointer because a std::function can be copied; a plain captured
  // bool would give each copy its own single reply.
  return [apply = std::move(apply), used = std::make_shared<bool>(false)](LiveApprovalResolution resolution) {
    if (*used) return;
    *used = true;
    // Runs after the flag is set, so a reply made from inside apply is dropped as well.
    apply(std::move(resolution));
  };
}

}  // namespace

Interactions::Interactions(Scheduler& scheduler, Links links) : scheduler_(scheduler), links_(std::move(links)) {}

void Interactions::receiveCodexDesktopQuestion(const CodexDesktopQuestionRequest& request) {
  const std::string key = "codex:" + request.conversationID;
  const AgentSession* session = links_.live->find(key);
  // The report is taken only while the session is known and waiting for a question; one that
  // arrives after the agent has moved on is ignored.
  if (!session || session->state != AgentSessionState::WaitingQuestion) return;
  if (const auto it = live_->find(key); it != live_->end()) {
    const CardInteraction& recorded = it->second;
    // An open question of another request is not replaced.
    if (recorded.kind != InteractionKind::Question) return;
    // A question recorded without a request ID is taken over by this report, as is one that
    // already carries the same ID.
    if (recorded.requestID && *recorded.requestID != request.requestID) return;
  }
  if (const auto it = codexQuestionRequests_->find(key);
      it != codexQuestionRequests_->end() && it->second.requestID == request.requestID) {
    return;  // a repeated report keeps the user's selections
  }
  // The map has one entry per session, so the limit counts sessions with an open question. A
  // session already in the map passes even at the limit, since its entry is overwritten and the
  // map does not grow.
  if (codexQuestionRequests_->size() >= kMaxOpenCodexQuestions && !codexQuestionRequests_->contains(key)) {
    links_.notice.set("Codex Desktop 待回答的问题超过 " + std::to_string(kMaxOpenCodexQuestions) +
                      " 个，新的问题请在 Codex 中回答");
    return;
  }
  CardInteraction interaction;
  interaction.kind = InteractionKind::Question;
  interaction.title = "Codex 向你提问";
  interaction.delivery = DeliveryState::Idle;
  interaction.requestID = request.requestID;
  for (const auto& question : request.questions) {
    // The members are set by position, so this list must follow the member order of
    // InteractionQuestion. The two empty ones at the end start the question without an answer.
    interaction.questions.push_back({question.id,
                                     question.header,
                                     question.question,
                                     question.options,
                                     question.allowsMultiple,
                                     question.allowsOther,
                                     question.isSecret,
                                     {},
                                     {}});
  }
  // A set with a secret question is still shown, but canSubmit refuses it, so the prompt sends the
  // user to Codex.
  interaction.prompt =
      anySecret(interaction.questions) ? "含保密输入，请在 Codex 中回答" : "回答以下问题后提交给 Codex Desktop。";
  // In place: a copy of every open request per question made a flood of
  // questions cost the square of their number.
  codexQuestionRequests_.update([&](auto& requests) {
    requests[key] = request;
    return true;
  });
  live_.mutate([&](auto& interactions) { interactions[key] = std::move(interaction); });
  links_.live->markRetentionDirty(key);
  // Comes last, when both maps hold the new request, so the card is not rebuilt from a
  // half-recorded question. Other sessions need no rebuild because their card is not on screen.
  if (links_.live->selectedID().get() == key) links_.live->rebuildSelectedCard();
}

void Interactions::confirmCodexDesktopQuestion(const std::string& sessionID, const std::string& requestID) {
  updateCodexDesktopQuestionDelivery(sessionID, requestID, DeliveryState::Confirmed);
}

void Interactions::expireCodexDesktopQuestion(const std::string& sessionID, const std::string& requestID) {
  updateCodexDesktopQuestionDelivery(sessionID, requestID, DeliveryState::Expired);
}

void Interactions::unconfirmCodexDesktopQuestion(const std::string& sessionID, const std::string& requestID) {
  updateCodexDesktopQuestionDelivery(sessionID, requestID, DeliveryState::Unconfirmed);
}

void Interactions::updateCodexDesktopQuestionDelivery(const std::string& sessionID, const std::string& requestID,
                                                      DeliveryState delivery) {
  const std::string key = "codex:" + sessionID;
  if (!links_.live->find(key)) return;
  const auto it = live_->find(key);
  // A late report about an earlier request must not change a newer one. A record without a request
  // ID differs from any ID and is skipped too.
  if (it == live_->end() || it->second.kind != InteractionKind::Question || it->second.requestID != requestID) {
    return;
  }
  live_.mutate([&](auto& interactions) { interactions[key].delivery = delivery; });
  links_.live->markRetentionDirty(key);
  links_.live->replaceSelectedCardInteraction(key);
  // An unconfirmed question keeps its request, so a repeated report of it is still recognised in
  // receiveCodexDesktopQuestion and does not reset the card.
  if (delivery == DeliveryState::Confirmed || delivery == DeliveryState::Expired) {
    codexQuestionRequests_.update([&](auto& requests) { return requests.erase(key) > 0; });
  }
}

// Makes the record follow the agent's latest event: a new request replaces the old record and none
// removes it, whatever its delivery. The result tells whether a record was written or removed.
bool Interactions::followAgent(const std::string& key, std::optional<CardInteraction> requested) {
  // In place: copying a map of every session to change one entry made each
  // event cost as much as all sessions held.
  const auto eraseKey = [&key](auto& map) { return map.erase(key) > 0; };
  // The stored Codex Desktop request belongs to the record being replaced, so it goes in either
  // case; keeping it could pair an old request with a new interaction.
  codexQuestionRequests_.update(eraseKey);
  if (requested) {
    live_.mutate([&](auto& interactions) { interactions[key] = std::move(*requested); });
    return true;
  }
  if (!live_->contains(key)) return false;
  live_.mutate(eraseKey);
  return true;
}

// The gentler counterpart of followAgent without a request: an answer already given keeps its
// record. The result is true whenever a record was found, even if nothing in it changed.
bool Interactions::followAgentMovedOn(const std::string& key) {
  const auto eraseKey = [&key](auto& map) { return map.erase(key) > 0; };
  codexQuestionRequests_.update(eraseKey);
  const auto it = live_->find(key);
  if (it == live_->end()) return false;
  switch (it->second.delivery) {
    case DeliveryState::Submitted:
      // The answer went out, but the agent moved on without the event that
      // would have confirmed it.
      setDelivery(key, DeliveryState::Unconfirmed);
      break;
    case DeliveryState::Idle:
      // Nobody answered this request and the agent no longer waits for it, so nothing is left to
      // show. The iterator is invalid after the erase and is not used again.
      live_.mutate(eraseKey);
      break;
    default:
      break;  // the card goes on showing the outcome
  }
  return true;
}

void Interactions::setDelivery(const std::string& key, DeliveryState delivery) {
  // Indexing would create an empty record for an unknown key, so the caller must have found the
  // key first.
  live_.mutate([&](auto& interactions) { interactions[key].delivery = delivery; });
}

void Interactions::disableCodexDesktopQuestions() {
  // The loop runs over a copy and so does not depend on the map staying unchanged while the calls
  // in its body run.
  const auto requests = codexQuestionRequests_.get();
  for (const auto& entry : requests) {
    const std::string& key = entry.first;
    const auto& request = entry.second;
    const auto it = live_->find(key);
    // The session may hold a newer interaction by now; only the one that belongs to this request
    // is ended.
    if (it == live_->end() || it->second.requestID != request.requestID) continue;
    live_.mutate([&](auto& interactions) {
      auto& interaction = interactions[key];
      // A submitted answer may or may not have arrived, so it becomes Unconfirmed; in any other
      // state the request becomes Expired.
      interaction.delivery =
          interaction.delivery == DeliveryState::Submitted ? DeliveryState::Unconfirmed : DeliveryState::Expired;
    });
    links_.live->markRetentionDirty(key);
    links_.live->replaceSelectedCardInteraction(key);
  }
  codexQuestionRequests_.set({});
}

std::set<std::string> Interactions::answeredSessionIDs() const {
  std::set<std::string> answered;
  for (const auto& [key, interaction] : live_.get()) {
    if (interaction.delivery == DeliveryState::Submitted || interaction.delivery == DeliveryState::Confirmed) {
      // The end position is only a hint for speed; the set comes out the same wherever the key
      // belongs.
      answered.insert(answered.end(), key);
    }
  }
  return answered;
}

// Decides whether an answer of this kind could be sent now; whether the answer itself is complete
// is left to hasValidResponse.
bool Interactions::canSubmit(const std::optional<AgentSession>& session, std::optional<InteractionKind> kind) const {
  if (!links_.preferences.isIslandInteractionEnabled().get() || !kind) return false;
  if (!links_.live->isLiveMode().get()) return true;  // the demo card can always be answered
  if (!session) return false;
  const std::string key = session->id();
  const auto it = live_->find(key);
  if (it == live_->end()) return false;
  const CardInteraction& recorded = it->second;
  // The caller's kind may come from an older card, so it must match the record. Requiring Idle
  // prevents a second submission, and without a request ID there is nothing to address the answer
  // to.
  if (recorded.kind != *kind || recorded.delivery != DeliveryState::Idle || !recorded.requestID) return false;
  switch (*kind) {
    case InteractionKind::Question: {
      if (session->state != AgentSessionState::WaitingQuestion) return false;
      // The record alone is not enough: the original request must still be held under the same ID,
      // because submit sends that request along with the answers.
      const auto request = codexQuestionRequests_->find(key);
      return request != codexQuestionRequests_->end() && request->second.requestID == *recorded.requestID &&
             !recorded.questions.empty() && !anySecret(recorded.questions);
    }
    case InteractionKind::Approval:
      // One-time approvals can be handed back only to Codex.
      return session->provider == "codex" && session->state == AgentSessionState::WaitingApproval;
    case InteractionKind::Plan:
      return false;
  }
  return false;
}

bool Interactions::canSubmitShown() const {
  if (!links_.preferences.isIslandInteractionEnabled().get()) return false;
  // A card without an interaction passes no kind, which canSubmit refuses even in demo mode.
  const auto& interaction = links_.card->interaction;
  return canSubmit(links_.live->selectedSession(),
                   interaction ? std::optional<InteractionKind>(interaction->kind) : std::nullopt);
}

// Gives the reason an idle request cannot be answered here, or none when it can. The tests run
// from the general to the particular: the switch, then the tool and kind, then the Codex Desktop
// connection. With the switch on, a Codex question while that connection is off gets the third
// message.
std::optional<std::string> Interactions::availabilityMessage(const CardInteraction& interaction,
                                                             const std::optional<AgentSession>& session) const {
  if (interaction.delivery != DeliveryState::Idle) return std::nullopt;
  if (canSubmit(session, interaction.kind)) return std::nullopt;
  if (anySecret(interaction.questions)) return std::nullopt;  // the prompt already says to answer in Codex
  if (!links_.preferences.isIslandInteractionEnabled().get()) return "岛内提交已关闭，请回原工具处理。";
  if (interaction.kind == InteractionKind::Plan || !session || session->provider != "codex") {
    return "此工具或请求类型仅支持在原工具处理。";
  }
  if (interaction.kind == InteractionKind::Question && !codexDesktopIPCEnabled_.get()) {
    return "Codex Desktop 岛内答题未启用，请在 Codex 中回答。";
  }
  return "岛内没有可提交的实时请求，请在原工具查看。";
}

bool Interactions::hasValidResponse(const CardInteraction& interaction) const {
  switch (interaction.kind) {
    case InteractionKind::Plan:
      return false;
    case InteractionKind::Approval:
      return interaction.selectedOption || !AnswerText::trimmed(interaction.customResponse.value_or("")).empty();
    case InteractionKind::Question:
      // The empty list is refused explicitly, because all_of over no questions would be true.
      if (interaction.questions.empty() || anySecret(interaction.questions)) return false;
      return std::all_of(interaction.questions.begin(), interaction.questions.end(), isValidAnswer);
  }
  return false;
}

// ---------------------------------------------------------------- choosing

void Interactions::bringSessionForward(const std::optional<AgentSession>& session) {
  if (!links_.live->isLiveMode().get() || !session) return;
  const std::string id = session->id();
  // The callers go on to read the shown card, so the session they act on has to be selected first.
  // Selecting it again is skipped when it is already in front.
  if (links_.live->selectedID().get() != id) links_.live->select(id);
}

void Interactions::store(const std::string& key, const CardInteraction& interaction) {
  live_.mutate([&](auto& interactions) { interactions[key] = interaction; });
  links_.live->markRetentionDirty(key);
  // The shown card keeps its own copy of the interaction; it is updated here only if it belongs to
  // this session, otherwise another session's card would be overwritten.
  if (links_.live->selectedID().get() == key) {
    links_.card.mutate([&](TaskCard& card) { card.interaction = interaction; });
  }
}

void Interactions::selectOption(const std::string& option, const std::optional<AgentSession>& session,
                                const std::optional<std::string>& requestID) {
  bringSessionForward(session);
  if (!links_.preferences.isIslandInteractionEnabled().get() || !links_.card->interaction) return;
  // The edit is made on a copy, so any refusal below leaves both the card and the record
  // untouched.
  CardInteraction interaction = *links_.card->interaction;
  if (!contains(interaction.options, option) || interaction.delivery != DeliveryState::Idle) return;
  if (links_.live->isLiveMode().get()) {
    // Live questions are answered per question; here only approvals.
    if (interaction.kind != InteractionKind::Approval || !canSubmitShown()) return;
    // Bringing the session forward may not have succeeded; the choice must not land on whichever
    // card is shown instead.
    if (session && links_.live->selectedID().get() != session->id()) return;
    // A choice made on an earlier request of the same session must not be applied to the one that
    // replaced it.
    if (requestID && interaction.requestID != requestID) return;
  }
  interaction.selectedOption = option;
  interaction.customResponse.reset();
  draft_.set("");
  if (links_.live->isLiveMode().get()) {
    if (const auto selected = links_.live->selectedSession()) {
      // The record gets its copy before the interaction is moved into the card below; without it
      // the next rebuild of the card would lose the choice.
      live_.mutate([&](auto& interactions) { interactions[selected->id()] = interaction; });
      links_.live->markRetentionDirty(selected->id());
    }
  }
  links_.card.mutate([&](TaskCard& card) { card.interaction = std::move(interaction); });
}

void Interactions::changeCodexQuestion(const AgentSession& session, const std::string& questionID,
                                       const std::function<bool(InteractionQuestion&)>& change) {
  // The shared gate for every edit of a live question: once it is submitted, expired or no longer
  // waited for, edits are dropped.
  if (!canSubmit(session, InteractionKind::Question)) return;
  const std::string key = session.id();
  const auto it = live_->find(key);
  if (it == live_->end()) return;
  CardInteraction interaction = it->second;
  const auto question = std::find_if(interaction.questions.begin(), interaction.questions.end(),
                                     [&](const InteractionQuestion& q) { return q.id == questionID; });
  // The iterator points into the local copy, so change edits that copy. If it returns false the
  // copy is discarded and observers are not told of anything.
  if (question == interaction.questions.end() || !change(*question)) return;
  store(key, interaction);
}

void Interactions::selectQuestionOption(const std::string& option, const std::string& questionID,
                                        const AgentSession& session) {
  bringSessionForward(session);
  changeCodexQuestion(session, questionID, [&option](InteractionQuestion& question) {
    if (!contains(question.options, option)) return false;
    if (!question.multiSelect) {
      // An option and an other-answer text exclude each other.
      question.selectedOptions = {option};
      question.customResponse.clear();
    } else if (contains(question.selectedOptions, option)) {
      // Choosing a chosen option again removes it. Choosing B, A and then B leaves just A.
      std::erase(question.selectedOptions, option);
    } else {
      question.selectedOptions.push_back(option);  // the order of choosing is kept
    }
    return true;
  });
}

void Interactions::setQuestionOtherText(const std::string& text, const std::string& questionID,
                                        const AgentSession& session) {
  bringSessionForward(session);
  std::string cleaned = AnswerText::cleanedTypedText(text, kMaxTypedCharacters);
  changeCodexQuestion(session, questionID, [&cleaned](InteractionQuestion& question) {
    // Typing an other answer drops the chosen option of a single choice;
    // white space alone keeps it.
    if (!question.multiSelect && !AnswerText::trimmed(cleaned).empty()) question.selectedOptions.clear();
    // Moved last because the test above still reads the text. changeCodexQuestion calls the change
    // at most once, so the moved-from string is not used again.
    question.customResponse = std::move(cleaned);
    return true;
  });
}

std::string Interactions::draft(const std::optional<AgentSession>& session) const {
  if (!session) return draft_.get();
  // A session without its own draft yields an empty text, not the shared draft_, so text typed for
  // another session does not turn up here.
  const auto it = sessionDrafts_->find(session->id());
  return it == sessionDrafts_->end() ? std::string() : it->second;
}

void Interactions::setDraft(const std::string& text, const std::optional<AgentSession>& session) {
  bringSessionForward(session);
  const std::string cleaned = AnswerText::cleanedTypedText(text, kMaxTypedCharacters);
  // The shared draft changes with every call, since submitDemo reads it; a session's own draft
  // changes only when a session is given.
  draft_.set(cleaned);
  if (session) sessionDrafts_.mutate([&](auto& drafts) { drafts[session->id()] = cleaned; });
}

// ---------------------------------------------------------------- submitting

void Interactions::submitOption(const std::string& option) {
  // Choosing and submitting in one step exists for the demo card alone; a live request has to go
  // through submit and its checks.
  if (!links_.preferences.isIslandInteractionEnabled().get() || links_.live->isLiveMode().get()) return;
  if (!links_.card->interaction) return;
  CardInteraction interaction = *links_.card->interaction;
  if (!contains(interaction.options, option) || interaction.delivery != DeliveryState::Idle) return;
  interaction.selectedOption = option;
  interaction.customResponse.reset();
  interaction.delivery = DeliveryState::Submitted;
  draft_.set("");
  links_.card.mutate([&](TaskCard& card) { card.interaction = std::move(interaction); });
  links_.reminders.dismiss();
  links_.notice.set("已提交“" + option + "”；等待模拟确认");
}

void Interactions::submit(const std::optional<AgentSession>& session, const std::optional<std::string>& requestID) {
  // Comes first because everything below works from the shown card, which must be the card of the
  // session being answered.
  bringSessionForward(session);
  if (!links_.preferences.isIslandInteractionEnabled().get() || !links_.card->interaction) return;
  CardInteraction interaction = *links_.card->interaction;
  // Only an idle interaction goes on, so a second press after the first has marked it Submitted
  // does nothing.
  if (interaction.delivery != DeliveryState::Idle) return;
  if (!links_.live->isLiveMode().get()) return submitDemo(std::move(interaction));

  const auto selected = links_.live->selectedSession();
  if (!selected) return;
  const std::string key = selected->id();
  // If another session is still in front, the answer is dropped, because it would otherwise go out
  // under the wrong session.
  if (session && session->id() != key) return;
  if (requestID && interaction.requestID != requestID) return;
  if (!canSubmitShown()) return;

  switch (interaction.kind) {
    case InteractionKind::Question: {
      const auto request = codexQuestionRequests_->find(key);
      // Checked again against the request itself, because it is what gets sent: its ID must match
      // the shown card and its conversation the selected session.
      if (selected->provider != "codex" || request == codexQuestionRequests_->end() ||
          selected->state != AgentSessionState::WaitingQuestion || interaction.requestID != request->second.requestID ||
          request->second.conversationID != selected->sessionID) {
        return;
      }
      auto answers = codexAnswers(interaction, request->second);
      // Incomplete or unsuitable answers end here before anything is marked, so the card stays
      // idle and can still be changed.
      if (!answers) return;
      // A copy, because marking the question submitted notifies observers, and the map entry
      // behind the iterator might not outlive that.
      const CodexDesktopQuestionRequest pinned = request->second;
      submitCodexDesktopQuestion(std::move(interaction), *selected, pinned, std::move(*answers));
      return;
    }
    case InteractionKind::Approval: {
      if (!interaction.selectedOption || !interaction.requestID) return;
      const bool allowOnce = *interaction.selectedOption == kAllowOnceOption;  // any other option denies
      const std::string request = *interaction.requestID;
      // Marked before the call is posted, so the card shows the submission at once and a further
      // press is refused while the host has yet to answer.
      markSubmitted(key, std::move(interaction), "正在记录并提交一次性审批…");
      scheduler_.post(lifetime_.guard([this, session = *selected, request, allowOnce] {
        const std::string id = session.id();
        const bool taken = links_.host->resolveLiveApproval(
            session, request, allowOnce, replyOnce(lifetime_.guard([this, id, request](LiveApprovalResolution result) {
              settle(id, InteractionKind::Approval, request, result, nullptr);
            })));
        // The host did not take the request, so settle gets no resolution: it puts the card back
        // to Idle and shows this message.
        if (!taken) {
          settle(id, InteractionKind::Approval, request, std::nullopt, "审批提交接口尚未就绪；请回原工具处理");
        }
      }));
      return;
    }
    case InteractionKind::Plan:
      return;  // plans are answered in the agent's own window
  }
}

void Interactions::submitDemo(CardInteraction interaction) {
  const std::string typed = AnswerText::trimmed(draft_.get());
  std::string notice;
  // Typed text wins over a chosen option, but only for a question; an approval or plan ignores the
  // draft. With neither text nor option the function returns and the card stays idle.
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
  links_.card.mutate([&](TaskCard& card) { card.interaction = std::move(interaction); });
  links_.reminders.dismiss();
  links_.notice.set(std::move(notice));
}

void Interactions::submitCodexDesktopQuestion(CardInteraction interaction, const AgentSession& session,
                                              const CodexDesktopQuestionRequest& request, CodexAnswerMap answers) {
  markSubmitted(session.id(), std::move(interaction), "正在提交给 Codex Desktop…");
  // The task runs after this function has returned, so it captures copies of the session and the
  // request, not the references passed in.
  scheduler_.post(lifetime_.guard([this, session, request, answers = std::move(answers)] {
    const std::string id = session.id();
    const bool taken = links_.host->resolveCodexDesktopQuestion(
        session, request, answers,
        replyOnce(lifetime_.guard([this, id, requestID = request.requestID](LiveApprovalResolution result) {
          settle(id, InteractionKind::Question, requestID, result, nullptr);
        })));
    if (!taken) {
      settle(id, InteractionKind::Question, request.requestID, std::nullopt,
             "Codex Desktop IPC 尚未就绪；请回原工具处理");
    }
  }));
}

void Interactions::markSubmitted(const std::string& key, CardInteraction interaction, const char* notice) {
  interaction.delivery = DeliveryState::Submitted;
  // The record and the shown card receive the same submitted state. settle later looks for exactly
  // this state in the record to tell whether a reply still belongs to it.
  live_.mutate([&](auto& interactions) { interactions[key] = interaction; });
  links_.live->markRetentionDirty(key);
  links_.card.mutate([&](TaskCard& card) { card.interaction = std::move(interaction); });
  links_.reminders.dismiss();
  links_.notice.set(notice);
}

// Applies the host's reply to a submitted answer. Success leaves the record Submitted and changes
// just the notice; its confirmation arrives separately, for example through
// confirmCodexDesktopQuestion.
void Interactions::settle(const std::string& key, InteractionKind kind, const std::string& requestID,
                          const std::optional<LiveApprovalResolution>& resolution, const char* missingMessage) {
  // An event may have replaced, cleared or confirmed the interaction while
  // the application worked; then its answer is stale and dropped.
  const auto it = live_->find(key);
  if (it == live_->end() || it->second.kind != kind || it->second.requestID != requestID ||
      it->second.delivery != DeliveryState::Submitted) {
    return;
  }
  if (!resolution || !resolution->submitted) {
    // Nothing was handed on. While the request still waits, the choice stays
    // and the card can be answered again; a request past answering is not
    // offered again, since every further answer would fail the same way.
    CardInteraction interaction = it->second;
    // No resolution means the host did not take the call, so trying again makes sense, as it does
    // for a refused but answerable request. Only a refused request that is not answerable becomes
    // Unconfirmed.
    interaction.delivery =
        !resolution || resolution->answerable ? DeliveryState::Idle : DeliveryState::Unconfirmed;
    live_.mutate([&](auto& interactions) { interactions[key] = interaction; });
    links_.live->markRetentionDirty(key);
    links_.live->replaceSelectedCardInteraction(key);
  }
  // missingMessage is read only when there is no resolution, so a caller without one must pass a
  // text; building a string from a null pointer is undefined.
  links_.notice.set(resolution ? resolution->message : std::string(missingMessage));
}

// Builds the answers to send, keyed by question ID, and checks them against the request, not
// against the card's copy of it. One unsuitable question voids the whole map, so a partial set is
// not sent.
std::optional<Interactions::CodexAnswerMap> Interactions::codexAnswers(const CardInteraction& interaction,
                                                                       const CodexDesktopQuestionRequest& request) {
  // With equal counts and a match by ID for each asked question, a card built for a different set
  // of questions is refused.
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
      if (!asked.allowsOther) return std::nullopt;
      answers.push_back(std::move(typed));
    }
    // In a single choice, a chosen option plus typed text makes two answers and is refused; the
    // same pair passes where several are allowed.
    if (answers.empty() || (answers.size() > 1 && !asked.allowsMultiple)) return std::nullopt;
    for (const auto& answer : answers) {
      // The limit applies to each answer by itself here, while isValidAnswer applies it to the
      // joined text, which is at least as long.
      if (answer.size() > kMaxCodexAnswerBytes) return std::nullopt;
    }
    map[asked.id] = std::move(answers);
  }
  return map;
}

// ---------------------------------------------------------------- switches

void Interactions::setEnabled(bool enabled) {
  // The preference is stored in either case; the rest is needed only when switching off with an
  // idle interaction on the card.
  links_.preferences.setIslandInteractionEnabled(enabled);
  if (enabled || !links_.card->interaction || links_.card->interaction->delivery != DeliveryState::Idle) return;
  // A choice made but not submitted is dropped; switching back on does not
  // restore it. Submitted and finished answers stay as they are.
  CardInteraction cleared = *links_.card->interaction;
  cleared.selectedOption.reset();
  if (const auto selected = links_.live->selectedSession()) {
    const auto it = live_->find(selected->id());
    // The record is overwritten only if it is the same request as the one on the card; a newer
    // request recorded meanwhile keeps its own state.
    if (it != live_->end() && it->second.requestID == cleared.requestID && it->second.kind == cleared.kind) {
      live_.mutate([&](auto& interactions) { interactions[selected->id()] = cleared; });
      links_.live->markRetentionDirty(selected->id());
    }
  }
  links_.card.mutate([&](TaskCard& card) { card.interaction = std::move(cleared); });
}

void Interactions::setCodexDesktopIPCEnabled(bool enabled) {
  // Setting the same value again must not reset the status text or make the host handle a change
  // that did not happen.
  if (enabled == codexDesktopIPCEnabled_.get()) return;
  codexDesktopIPCEnabled_.set(enabled);
  links_.preferences.settings().codexDesktopIPCEnabled.set(enabled);
  codexDesktopIPCStatus_.set(enabled ? "正在连接 Codex Desktop IPC…" : "已断开");
  // The host is told last, so it finds the new values in place, and a status it sets during this
  // call is not overwritten here. Open questions are not touched; disableCodexDesktopQuestions
  // ends those.
  links_.host->codexDesktopIPCEnabledChanged(enabled);
}

void Interactions::recordCodexDesktopIPCRefusedFrame(std::uint64_t bodyBytes, std::string code, Instant at) {
  // One mutation covers all four fields, so observers do not see a new count beside the details of
  // the previous frame. The count adds up, while the size, code and time describe the latest frame
  // only.
  codexDesktopIPCRefusedFrames_.mutate([&](CodexDesktopRefusedFrames& refused) {
    ++refused.count;
    refused.lastBodyBytes = bodyBytes;
    refused.lastCode = std::move(code);
    refused.lastAt = at;
  });
}

}  // namespace velmoran::state
