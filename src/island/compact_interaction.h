#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QWidget>

#include "island/compact_interaction_presenter.h"

namespace velmoran::state {
class AppState;
}

namespace velmoran::island {

class CardButton;
class ElidedLabel;
class FilledShape;
class WrappedLabel;

// A typed answer: plain text that grows from one line to two. Return emits
// returnPressed() and inserts nothing; every edit by the user emits edited().
// Main thread (GUI).
class AnswerField final : public QPlainTextEdit {
  Q_OBJECT

 public:
  AnswerField(const QString& placeholder, double verticalPadding, double radius, QWidget* parent = nullptr);
  // Shows `text` unless it is already shown (keeps the cursor while typing).
  void showText(const std::string& text);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 Q_SIGNALS:
  void edited(const QString& text);
  void returnPressed();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  int lineCount() const;
  double verticalPadding_;
  bool settingText_ = false;
};

// The section of a task card through which the user answers a pending
// question, one-time approval or plan without leaving the island. Keeps no
// state: it draws the interaction as the store holds it and turns every
// click and keystroke into one store operation. Rebuilt from the store by
// its card on every change. Main thread (GUI); the store outlives it.
class CompactInteraction final : public QWidget {
  Q_OBJECT

 public:
  CompactInteraction(state::AppState& store, QWidget* parent = nullptr);
  // Draws `interaction` of `session` (none: the demo task).
  void present(const state::CardInteraction& interaction, const std::optional<ledger::AgentSession>& session);
  const CompactInteractionModel& model() const { return model_; }
  // Where an approval's choices ("允许一次", "拒绝一次") lie, in this
  // view's coordinates; empty for any other interaction.
  QRect approvalChoicesBox() const;
  // The interaction drawn, as last presented, and since when (the store's
  // clock, continuous time) it has been on screen: from its first frame
  // since it was presented for this request or shown again; none before.
  const state::CardInteraction& interaction() const { return interaction_; }
  std::optional<std::chrono::milliseconds> paintedSince() const { return paintedSince_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  // Hidden (the island collapsed, the card no longer asks), it shows anew.
  void hideEvent(QHideEvent* event) override;

 private:
  void rebuild();
  void updateInPlace();
  void submitFromField();

  state::AppState& store_;
  state::CardInteraction interaction_;
  std::optional<ledger::AgentSession> session_;
  CompactInteractionModel model_;
  bool built_ = false;
  // When the request presented was first painted; none until then.
  std::optional<std::chrono::milliseconds> paintedSince_;
  QWidget* body_ = nullptr;
  std::vector<CardButton*> flatButtons_;
  std::map<std::string, std::vector<CardButton*>> questionButtons_;
  std::map<std::string, AnswerField*> otherFields_;
  AnswerField* freeText_ = nullptr;
  ElidedLabel* deliveryLabel_ = nullptr;
  FilledShape* deliveryDot_ = nullptr;
  WrappedLabel* availability_ = nullptr;
  CardButton* submit_ = nullptr;
};

}  // namespace velmoran::island
