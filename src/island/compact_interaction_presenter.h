#pragma once

#include <optional>
#include <string>
#include <vector>

#include "island/color.h"
#include "ledger/agent_session.h"
#include "state/task_card.h"

namespace velmoran::island {

// What the in-card interaction view is drawn from: the interaction as the
// store holds it, its session, and the store's answers to the enabling
// questions, asked on every draw.
struct CompactInteractionInput {
  state::CardInteraction interaction;
  std::optional<ledger::AgentSession> session;
  bool isLiveMode = false;
  bool canSubmit = false;  // Interactions::canSubmit(session, kind)
  std::optional<std::string> availabilityMessage;
  bool storeHasValidResponse = false;  // Interactions::hasValidResponse
  std::string draft;                   // Interactions::draft(session)
};

// One choice button, flat or of a structured question.
struct ChoiceButtonModel {
  std::string option;
  std::string symbol;  // circle / largecircle.fill.circle, square / checkmark.square.fill
  bool selected = false;
  bool enabled = false;
};

struct QuestionBlockModel {
  std::string id;
  std::string header;
  std::string question;
  // Empty while any question of the request is secret.
  std::vector<ChoiceButtonModel> options;
  bool showsOtherField = false;  // "Other（自定义回答）"
  std::string otherText;
};

enum class AnswerArea { None, Questions, FreeText };

// The in-card view of a question, approval or plan. Pure; main thread.
struct CompactInteractionModel {
  std::string headerSymbol;
  std::string title;
  std::string badge;
  std::string prompt;
  AnswerArea answerArea = AnswerArea::None;
  std::vector<QuestionBlockModel> questions;
  bool questionsEditable = false;  // the option buttons and Other fields
  std::string freeText;            // the demo question's typed answer
  bool freeTextEditable = false;
  std::optional<std::string> availabilityMessage;
  std::vector<ChoiceButtonModel> flatOptions;
  Color deliveryColor;
  std::string deliveryLabel;
  std::optional<std::string> openInToolTitle;  // "在 Codex 中查看"
  bool showsSubmit = false;
  std::string submitTitle;
  bool submitEnabled = false;
};

CompactInteractionModel presentCompactInteraction(const CompactInteractionInput& input);

}  // namespace velmoran::island
