// Live interactions: Codex Desktop questions and whether the island may
// answer an interaction.
#include <algorithm>

#include "state/answer_text.h"
#include "state/app_state.h"

namespace velmoran::state {

using ledger::AgentSession;
using ledger::AgentSessionState;

namespace {

// Counted in bytes, not characters: a Chinese character takes three bytes in UTF-8, so such an
// answer reaches the limit at about 2666 characters.
constexpr std::size_t kMaxAnswerBytes = 8000;

bool anySecret(const std::vector<InteractionQuestion>& questions) {
  return std::any_of(questions.begin(), questions.end(), [](const InteractionQuestion& q) { return q.isSecret; });
}

// Gathers the chosen options and the typed text into one list, then checks its count and size. A
// single-choice question needs exactly one entry, a multiple-choice one at least one.
bool isValidAnswer(const InteractionQuestion& question) {
  std::vector<std::string> answers;
  for (const auto& chosen : question.selectedOptions) {
    // A choice that is not among the offered options is left out, so a question with just such
    // choices counts as unanswered.
    if (std::find(question.options.begin(), question.options.end(), chosen) != question.options.end()) {
      answers.push_back(chosen);
    }
  }
  const std::string typed = AnswerText::trimmed(question.customResponse);
  if (!typed.empty()) {
    if (!question.allowsOther) return false;
    // For a single choice, typed text replaces an option and cannot be added to one.
    if (!question.multiSelect && !answers.empty()) return false;
    answers.push_back(typed);
  }
  if (answers.empty()) return false;
  if (!question.multiSelect && answers.size() != 1) return false;
  std::size_t bytes = 0;
  for (const auto& answer : answers) bytes += answer.size();
  // Three answers of 10 bytes each come to 30 + 2 * 2 = 34. The list is known to be non-empty
  // here, so the subtraction cannot wrap around.
  bytes += 2 * (answers.size() - 1);  // the ", " between answers
  return bytes <= kMaxAnswerBytes;
}

}  // namespace

// Records a question so the island can answer it. The request goes into liveCodexQuestionRequests_
// and the card's view of it into liveInteractions_, under the same key; canSubmitInteraction later
// needs both to carry the same request ID.
void AppState::receiveCodexDesktopQuestion(const state::CodexDesktopQuestionRequest& request) {
  const std::string key = "codex:" + request.conversationID;
  const AgentSession* session = live_->find(key);
  // The session must be known and already waiting for an answer; a report that comes before that
  // state is dropped.
  if (!session || session->state != AgentSessionState::WaitingQuestion) return;
  if (const auto it = liveInteractions_->find(key); it != liveInteractions_->end()) {
    const CardInteraction& recorded = it->second;
    // An open question of another request is not replaced.
    if (recorded.kind != InteractionKind::Question) return;
    // A recorded question without a request ID, such as one made from an event that lacked it,
    // passes this check and is replaced below by the full question.
    if (recorded.requestID && *recorded.requestID != request.requestID) return;
  }
  if (const auto it = liveCodexQuestionRequests_->find(key);
      it != liveCodexQuestionRequests_->end() && it->second.requestID == request.requestID) {
    return;  // a repeated report keeps the user's selections
  }
  // The limit applies to new keys. A session that already holds a request may still replace it
  // when the map is full.
  if (liveCodexQuestionRequests_->size() >= kMaxOpenCodexQuestions && !liveCodexQuestionRequests_->contains(key)) {
    notice_.set("Codex Desktop 待回答的问题超过 " + std::to_string(kMaxOpenCodexQuestions) +
                " 个，新的问题请在 Codex 中回答");
    return;
  }
  CardInteraction interaction;
  interaction.kind = InteractionKind::Question;
  interaction.title = "Codex 向你提问";
  interaction.delivery = DeliveryState::Idle;
  interaction.requestID = request.requestID;
  for (const auto& question : request.questions) {
    interaction.questions.push_back({question.id, question.header, question.question, question.options,
                                     question.allowsMultiple, question.allowsOther, question.isSecret, {}, {}});
  }
  // One secret question is enough to send the whole set back to Codex, since canSubmitInteraction
  // refuses any set that contains one.
  interaction.prompt = anySecret(interaction.questions) ? "含保密输入，请在 Codex 中回答"
                                                        : "回答以下问题后提交给 Codex Desktop。";
  // In place: a copy of every open request per question made a flood of
  // questions cost the square of their number.
  liveCodexQuestionRequests_.update([&](auto& requests) {
    requests[key] = request;
    return true;
  });
  liveInteractions_.mutate([&](auto& interactions) { interactions[key] = std::move(interaction); });
  live_->markRetentionDirty(key);
  // Other sessions' cards are not on show, so their new question is picked up when their card is
  // built.
  if (live_->selectedID().get() == key) live_->rebuildSelectedCard();
}

void AppState::confirmCodexDesktopQuestion(const std::string& sessionID, const std::string& requestID) {
  updateCodexDesktopQuestionDelivery(sessionID, requestID, DeliveryState::Confirmed);
}

void AppState::expireCodexDesktopQuestion(const std::string& sessionID, const std::string& requestID) {
  updateCodexDesktopQuestionDelivery(sessionID, requestID, DeliveryState::Expired);
}

void AppState::unconfirmCodexDesktopQuestion(const std::string& sessionID, const std::string& requestID) {
  updateCodexDesktopQuestionDelivery(sessionID, requestID, DeliveryState::Unconfirmed);
}

// Shared by the confirm, expire and unconfirm calls. The request ID must match the recorded one,
// so a late report about an earlier question cannot change the current one.
void AppState::updateCodexDesktopQuestionDelivery(const std::string& sessionID, const std::string& requestID,
                                                        DeliveryState delivery) {
  const std::string key = "codex:" + sessionID;
  if (!live_->find(key)) return;
  const auto it = liveInteractions_->find(key);
  if (it == liveInteractions_->end() || it->second.kind != InteractionKind::Question ||
      it->second.requestID != requestID) {
    return;
  }
  liveInteractions_.mutate([&](auto& interactions) { interactions[key].delivery = delivery; });
  live_->markRetentionDirty(key);
  live_->replaceSelectedCardInteraction(key);
  // Confirmed and expired requests are finished and free their place under the limit. An
  // unconfirmed one stays, so a repeated report of it is still recognised and does not reopen the
  // question.
  if (delivery == DeliveryState::Confirmed || delivery == DeliveryState::Expired) {
    liveCodexQuestionRequests_.update([&](auto& requests) { return requests.erase(key) > 0; });
  }
}

void AppState::disableCodexDesktopQuestions() {
  // The loop runs over a copy, so nothing set off by the updates inside it can disturb the
  // iteration.
  const auto requests = liveCodexQuestionRequests_.get();
  for (const auto& entry : requests) {
    const std::string& key = entry.first;
    const auto& request = entry.second;
    const auto it = liveInteractions_->find(key);
    // An interaction that now belongs to another request keeps its delivery state.
    if (it == liveInteractions_->end() || it->second.requestID != request.requestID) continue;
    liveInteractions_.mutate([&](auto& interactions) {
      auto& interaction = interactions[key];
      interaction.delivery =
          interaction.delivery == DeliveryState::Submitted ? DeliveryState::Unconfirmed : DeliveryState::Expired;
    });
    live_->markRetentionDirty(key);
    live_->replaceSelectedCardInteraction(key);
  }
  liveCodexQuestionRequests_.set({});
}

// Decides whether the island may send an answer. Session state, recorded interaction and request
// must all agree, because each is updated by a different report and one may lag behind.
bool AppState::canSubmitInteraction(const std::optional<AgentSession>& session,
                                          std::optional<InteractionKind> kind) const {
  if (!preferences_.isIslandInteractionEnabled().get() || !kind) return false;
  if (!live_->isLiveMode().get()) return true;  // the demo card can always be answered
  if (!session) return false;
  const std::string key = session->id();
  const auto it = liveInteractions_->find(key);
  if (it == liveInteractions_->end()) return false;
  const CardInteraction& recorded = it->second;
  // Only an idle interaction can be sent, which rules out answering the same request twice.
  if (recorded.kind != *kind || recorded.delivery != DeliveryState::Idle || !recorded.requestID) return false;
  switch (*kind) {
    case InteractionKind::Question: {
      if (session->state != AgentSessionState::WaitingQuestion) return false;
      const auto request = liveCodexQuestionRequests_->find(key);
      return request != liveCodexQuestionRequests_->end() && request->second.requestID == *recorded.requestID &&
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

// Takes the kind from the card on show. A card without an interaction passes no kind, which is
// refused.
bool AppState::canSubmitIslandInteraction() const {
  if (!preferences_.isIslandInteractionEnabled().get()) return false;
  const auto& interaction = task_->interaction;
  return canSubmitInteraction(live_->selectedSession(),
                              interaction ? std::optional<InteractionKind>(interaction->kind) : std::nullopt);
}

// Explains why an interaction cannot be answered here, or returns nothing if it can be or already
// was. The checks run from the general switch to the particular cause, so the first message that
// fits wins.
std::optional<std::string> AppState::interactionAvailabilityMessage(
    const CardInteraction& interaction, const std::optional<AgentSession>& session) const {
  if (interaction.delivery != DeliveryState::Idle) return std::nullopt;
  if (canSubmitInteraction(session, interaction.kind)) return std::nullopt;
  if (anySecret(interaction.questions)) return std::nullopt;  // the prompt already says to answer in Codex
  if (!preferences_.isIslandInteractionEnabled().get()) return "岛内提交已关闭，请回原工具处理。";
  if (interaction.kind == InteractionKind::Plan || !session || session->provider != "codex") {
    return "此工具或请求类型仅支持在原工具处理。";
  }
  if (interaction.kind == InteractionKind::Question && !codexDesktopIPCEnabled_.get()) {
    return "Codex Desktop 岛内答题未启用，请在 Codex 中回答。";
  }
  return "岛内没有可提交的实时请求，请在原工具查看。";
}

// Checks what the user has entered, not whether it may be sent; canSubmitInteraction decides that.
bool AppState::hasValidCurrentInteractionResponse(const CardInteraction& interaction) const {
  switch (interaction.kind) {
    case InteractionKind::Plan:
      return false;
    case InteractionKind::Approval:
      // Either a chosen option or text that is more than blanks is enough for an approval.
      return interaction.selectedOption || !AnswerText::trimmed(interaction.customResponse.value_or("")).empty();
    case InteractionKind::Question:
      if (interaction.questions.empty() || anySecret(interaction.questions)) return false;
      // Every question of the set must be answered validly; there is no partial submission.
      return std::all_of(interaction.questions.begin(), interaction.questions.end(), isValidAnswer);
  }
  return false;
}

}  // namespace velmoran::state
