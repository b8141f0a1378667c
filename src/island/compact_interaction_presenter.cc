/*
 * Computes, from one input snapshot, the texts, symbols, colours and enabled flags that the
 * in-card view draws. presentCompactInteraction picks the header by kind, fills the answer
 * controls, and ends with the delivery row and the submit button; the helpers before it choose
 * wording and colour from the delivery state. Two conditions gate most of the controls: whether
 * the delivery is still Idle and whether canSubmit holds. Nothing is kept between calls, so a
 * changed answer shows only after a new call.
 */
#include "island/compact_interaction_presenter.h"

#include <algorithm>

#include "state/answer_text.h"

namespace velmoran::island {

namespace {

using state::DeliveryState;
using state::InteractionKind;

struct DeliveryLook {
  const char* color;
  const char* submitTitle;
};

// A value the switch doesn't name falls through to the last return and looks like Idle.
DeliveryLook deliveryLook(DeliveryState delivery) {
  switch (delivery) {
    case DeliveryState::Idle: return {"#94A3B8", "提交"};
    case DeliveryState::Submitted: return {"#FBBF24", "等待确认"};
    case DeliveryState::Confirmed: return {"#34D399", "已确认"};
    case DeliveryState::Rejected: return {"#FB7185", "已拒绝"};
    case DeliveryState::Expired: return {"#FBBF24", "已过期"};
    case DeliveryState::Unconfirmed: return {"#FBBF24", "需人工确认"};
  }
  return {"#94A3B8", "提交"};
}

// A live codex question has its own wording, in which Idle splits on canSubmit. Other requests
// take the shared title of their state, except an Idle one that can't be submitted: a live codex
// approval with canSubmit false reads "请在原工具处理".
std::string deliveryLabel(const CompactInteractionInput& input) {
  const state::CardInteraction& interaction = input.interaction;
  if (input.isLiveMode && input.session && input.session->provider == "codex" &&
      interaction.kind == InteractionKind::Question) {
    switch (interaction.delivery) {
      case DeliveryState::Idle: return input.canSubmit ? "等待你的回复" : "请在原工具回答";
      case DeliveryState::Submitted: return "已提交，等待确认";
      case DeliveryState::Confirmed: return "Codex 已接收（本轮继续）";
      case DeliveryState::Rejected: return "已拒绝";
      case DeliveryState::Expired: return "请求已失效，请在 Codex 中查看";
      case DeliveryState::Unconfirmed: return "未确认，请回原工具";
    }
  }
  if (interaction.delivery == DeliveryState::Idle && !input.canSubmit) return "请在原工具处理";
  return std::string(state::DeliveryStateInfo::title(interaction.delivery));
}

// canSubmit rules the link out, so it never appears beside a submit button that works. Returning
// false without a session is also what lets the caller dereference the session for its display
// name.
bool opensInTool(const CompactInteractionInput& input) {
  if (!input.session || input.canSubmit) return false;
  const std::string& provider = input.session->provider;
  if (provider != "codex" && provider != "workbuddy" && provider != "antigravity") return false;
  const DeliveryState delivery = input.interaction.delivery;
  return delivery == DeliveryState::Idle || delivery == DeliveryState::Expired ||
         delivery == DeliveryState::Unconfirmed;
}

}  // namespace

CompactInteractionModel presentCompactInteraction(const CompactInteractionInput& input) {
  const state::CardInteraction& interaction = input.interaction;
  const bool idle = interaction.delivery == DeliveryState::Idle;
  CompactInteractionModel model;
  switch (interaction.kind) {
    case InteractionKind::Question:
      model.headerSymbol = "questionmark.bubble.fill";
      model.badge = "需要回答";
      break;
    case InteractionKind::Approval:
      model.headerSymbol = "hand.raised.fill";
      model.badge = "一次性审批";
      break;
    case InteractionKind::Plan:
      model.headerSymbol = "list.bullet.rectangle.portrait";
      model.badge = "需要处理计划";
      break;
  }
  model.title = interaction.title;
  model.prompt = interaction.prompt;

  const bool isQuestion = interaction.kind == InteractionKind::Question;
  const bool hasQuestionList = isQuestion && !interaction.questions.empty();
  // Options and Other fields lock as soon as the delivery leaves Idle, so an answer already sent
  // can't be edited here.
  model.questionsEditable = isQuestion && idle && input.canSubmit;
  if (hasQuestionList) {
    model.answerArea = AnswerArea::Questions;
    // One secret question hides the answer controls of all of them.
    const bool anySecret = std::any_of(interaction.questions.begin(), interaction.questions.end(),
                                       [](const state::InteractionQuestion& q) { return q.isSecret; });
    for (const state::InteractionQuestion& question : interaction.questions) {
      QuestionBlockModel block{question.id, question.header, question.question, {}, false, question.customResponse};
      if (!anySecret) {
        for (const std::string& option : question.options) {
          // Selection is matched by the option's text, so two options with equal text show the
          // same state.
          const bool selected = std::find(question.selectedOptions.begin(), question.selectedOptions.end(), option) !=
                                question.selectedOptions.end();
          const char* symbol = question.multiSelect ? (selected ? "checkmark.square.fill" : "square")
                                                    : (selected ? "largecircle.fill.circle" : "circle");
          block.options.push_back({option, symbol, selected, model.questionsEditable});
        }
        block.showsOtherField = question.allowsOther;
      }
      model.questions.push_back(std::move(block));
    }
  } else if (isQuestion && !input.isLiveMode) {
    // Only a demo question without a question list gets here; a live one keeps AnswerArea::None
    // and can offer flat options alone.
    model.answerArea = AnswerArea::FreeText;
    model.freeText = input.draft;
    model.freeTextEditable = model.questionsEditable;
  }
  model.availabilityMessage = input.availabilityMessage;

  if (!hasQuestionList) {
    // Approvals and plans always come this way, since hasQuestionList requires a Question. With
    // nothing selected, the comparison in the loop is false for each option.
    const bool enabled = input.canSubmit && idle;
    for (const std::string& option : interaction.options) {
      const bool selected = interaction.selectedOption == option;
      model.flatOptions.push_back({option, selected ? "largecircle.fill.circle" : "circle", selected, enabled});
    }
  }

  const DeliveryLook look = deliveryLook(interaction.delivery);
  model.deliveryColor = Color::hex(look.color);
  model.deliveryLabel = deliveryLabel(input);
  if (opensInTool(input)) model.openInToolTitle = "在 " + input.session->providerDisplayName() + " 中查看";

  // Hidden in one case only: live, Idle and canSubmit false. A live request in Submitted still
  // shows the button, disabled and titled "等待确认", so it doubles as a status.
  model.showsSubmit = !(!input.canSubmit && input.isLiveMode && idle);
  model.submitTitle = look.submitTitle;
  // The store's verdict stands for approvals, plans and question lists. A question without a list
  // is judged here instead: a selected option or a draft that isn't empty after trimming is
  // enough.
  bool valid = input.storeHasValidResponse;
  if (isQuestion && interaction.questions.empty()) {
    valid = interaction.selectedOption.has_value() || !state::AnswerText::trimmed(input.draft).empty();
  }
  // Validity says nothing about delivery, so idle is needed to keep an answer from being submitted
  // again.
  model.submitEnabled = input.canSubmit && valid && idle;
  return model;
}

}  // namespace velmoran::island
