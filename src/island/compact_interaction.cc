/*
 * Shows one request of an agent session and passes the user's choices to the store. present()
 * collects what the store says, turns it into a model, and then either rebuilds the child controls
 * or updates them in place, depending on whether structureOf gives the same key. The click and
 * edit handlers write to the store and never to model_, so a choice appears selected only after
 * the next present(). Alongside, paintedSince_ holds the time at which the current request was
 * first painted, and a new request or hiding the widget clears it.
 */
#include "island/compact_interaction.h"

#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "island/card_button.h"
#include "island/elided_label.h"
#include "island/filled_shape.h"
#include "island/island_buttons.h"
#include "island/island_painter.h"
#include "island/symbol_icons.h"
#include "island/wrapped_label.h"
#include "platform/clock.h"
#include "state/app_state.h"

namespace velmoran::island {

namespace {

QColor hex(const char* text, double opacity = 1) { return IslandPainter::qColor(text, opacity); }

// What cannot change without rebuilding the controls: which controls exist
// and what they say. Selection, enabling, typed texts and delivery change in place.
std::string structureOf(const CompactInteractionModel& model) {
  // The control characters keep neighbouring texts apart: title "ab" with prompt "c" and title "a"
  // with prompt "bc" give different keys. For the availability message only its presence counts,
  // because updateInPlace can replace its text.
  std::string key = model.headerSymbol + '\x1f' + model.title + '\x1f' + model.prompt + '\x1f' +
                    std::to_string(static_cast<int>(model.answerArea)) + '\x1f' +
                    (model.availabilityMessage ? "a" : "-") + (model.openInToolTitle ? "o" : "-") +
                    (model.showsSubmit ? "s" : "-");
  for (const QuestionBlockModel& q : model.questions) {
    // Questions, their options and the flat options each have their own separator, so an option
    // that moves from one group to another changes the key.
    key += '\x1e' + q.id + '\x1f' + q.header + '\x1f' + q.question + (q.showsOtherField ? "+" : "-");
    for (const ChoiceButtonModel& option : q.options) key += '\x1d' + option.option;
  }
  for (const ChoiceButtonModel& option : model.flatOptions) key += '\x1c' + option.option;
  return key;
}

// A choice: the flat approval and plan chips, or a structured question's
// full-width row.
CardButtonStyle choiceStyle(const ChoiceButtonModel& choice, bool questionRow) {
  // Selection changes only colours here while the measures depend on questionRow, so choosing an
  // option does not shift the row through its style.
  CardButtonStyle style;
  style.symbol = choice.symbol;
  style.symbolSize = questionRow ? 14.5 : 14;
  style.titleSize = 13;
  style.titleWeight = QFont::Medium;
  style.spacing = questionRow ? 8 : 7;
  style.radius = questionRow ? 8 : 9;
  style.paddingX = questionRow ? 10 : 12;
  style.paddingY = 6;
  style.leading = questionRow;
  if (questionRow) {
    style.content = choice.selected ? hex("#F8FAFC") : hex("#CBD5E1");
    // The fourth number of QColor is an alpha from 0 to 255, while hex() takes an opacity from 0
    // to 1: 9 is about 0.035.
    style.fill = choice.selected ? hex("#38BDF8", 0.14) : QColor(255, 255, 255, 9);
  } else {
    style.content = choice.selected ? QColor(Qt::white) : hex("#CBD5E1");
    style.fill = choice.selected ? hex("#38BDF8", 0.16) : QColor(255, 255, 255, 13);
    style.border = choice.selected ? hex("#38BDF8", 0.42) : QColor(255, 255, 255, 20);
    style.borderWidth = 1;
  }
  return style;
}

CardButtonStyle submitStyle(const CompactInteractionModel& model) {
  CardButtonStyle style;
  style.titleSize = 12.5;
  style.content = Qt::white;
  // Transparent when enabled, because paintEvent of CompactInteraction draws the gradient beneath
  // the button and a fill here would cover it. The disabled button has no gradient and gets a flat
  // fill.
  style.fill = model.submitEnabled ? QColor(Qt::transparent) : QColor(255, 255, 255, 26);
  style.paddingX = 14;
  style.paddingY = 6;
  return style;
}

// Used both when a button is made and on each update, so the two cannot drift apart.
void applyChoice(CardButton* button, const ChoiceButtonModel& choice, bool question) {
  button->setStyle(choiceStyle(choice, question));
  button->setEnabled(choice.enabled);
  // The buttons are not checkable, so assistive tools learn of the selection from this text; it is
  // emptied when the choice is dropped.
  button->setAccessibleDescription(choice.selected ? QStringLiteral("selected") : QString());
}

}  // namespace

AnswerField::AnswerField(const QString& placeholder, double verticalPadding, double radius, QWidget* parent)
    : QPlainTextEdit(parent), verticalPadding_(verticalPadding) {
  setPlaceholderText(placeholder);
  setAccessibleName(placeholder);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Tab moves on to the next control instead of putting a tab character into the answer.
  setTabChangesFocus(true);
  setFont(IslandPainter::font(font(), 13, QFont::Normal));
  // The inset comes from the padding in the style sheet below; the document's own margin would be
  // added to it.
  document()->setDocumentMargin(0);
  // The field's faint rounded box with its inside border and padding.
  setStyleSheet(QStringLiteral("QPlainTextEdit { background: rgba(255, 255, 255, 15); color: white;"
                               " border: 1px solid rgba(255, 255, 255, 26); border-radius: %1px;"
                               " padding: %2px 10px; }")
                    .arg(radius)
                    .arg(verticalPadding - 1));
  QPalette colours = palette();
  colours.setColor(QPalette::PlaceholderText, hex("#64748B"));
  setPalette(colours);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // textChanged fires for typing and for setPlainText alike. The height may change in both cases,
  // but only the user's own typing is announced as an edit.
  connect(this, &QPlainTextEdit::textChanged, this, [this] {
    updateGeometry();
    if (!settingText_) Q_EMIT edited(toPlainText());
  });
}

void AnswerField::showText(const std::string& text) {
  const QString wanted = QString::fromStdString(text);
  // When the store hands back what was just typed, the field is left alone; setPlainText would
  // lose the cursor position and the undo history.
  if (toPlainText() == wanted) return;
  // setPlainText emits textChanged before it returns, so the flag covers exactly this call.
  // Without it the shown text would go back to the store as an edit.
  settingText_ = true;
  setPlainText(wanted);
  moveCursor(QTextCursor::End);
  settingText_ = false;
}

int AnswerField::lineCount() const {
  // The layout of a QPlainTextEdit measures the document's height in lines, not pixels, so the
  // number can be used as it is. A height of 0 counts as one line.
  const int lines = document()->size().height() > 0 ? static_cast<int>(document()->size().height()) : 1;
  // The field grows to two lines at most; longer text scrolls inside it without a scroll bar.
  return std::clamp(lines, 1, 2);
}

QSize AnswerField::sizeHint() const {
  const int line = QFontMetrics(font()).lineSpacing();
  // With a line spacing of 20 and a vertical padding of 8, one line gives 20 + 16 + 4 = 40 and two
  // lines give 60.
  return {200, line * lineCount() + 2 * static_cast<int>(verticalPadding_) + 4};
}

void AnswerField::keyPressEvent(QKeyEvent* event) {
  // Enter on either key block is taken as a command and adds no line break. With Shift held it
  // reaches the base class, which inserts one.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      !(event->modifiers() & Qt::ShiftModifier)) {
    Q_EMIT returnPressed();
    event->accept();
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

// The store is held by reference and must outlive this widget. Only an empty layout is made here;
// the controls come with the first present().
CompactInteraction::CompactInteraction(state::AppState& store, QWidget* parent)
    : QWidget(parent), store_(store) {
  setObjectName(QStringLiteral("compactInteraction"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
}

void CompactInteraction::present(const state::CardInteraction& interaction,
                              const std::optional<ledger::AgentSession>& session) {
  // A new request, or the same drawn for another card, has not been seen.
  if (interaction.requestID != interaction_.requestID || interaction.kind != interaction_.kind || !built_ ||
      session.has_value() != session_.has_value() || (session && session->id() != session_->id())) {
    paintedSince_.reset();
  }
  // Replaced only after the comparison above, which needs the old values. The click handlers read
  // both members when they run, so they act on what is shown at that moment.
  interaction_ = interaction;
  session_ = session;
  CompactInteractionInput input;
  input.interaction = interaction;
  input.session = session;
  input.isLiveMode = store_.live().isLiveMode().get();
  input.canSubmit = store_.interactions().canSubmit(session, interaction.kind);
  input.availabilityMessage = store_.interactions().availabilityMessage(interaction, session);
  input.storeHasValidResponse = store_.interactions().hasValidResponse(interaction);
  input.draft = store_.interactions().draft(session);
  CompactInteractionModel next = presentCompactInteraction(input);
  // The keys must be compared before model_ is overwritten. `built_` covers the first call, when
  // there are no controls to update yet.
  const bool sameStructure = built_ && structureOf(next) == structureOf(model_);
  model_ = std::move(next);
  if (sameStructure) {
    // Keeping the widgets preserves the focus and the cursor of a field the user is typing in.
    updateInPlace();
  } else {
    rebuild();
  }
}

// Replaces the whole body and forgets all pointers into the old one before new controls are made.
void CompactInteraction::rebuild() {
  built_ = true;
  if (body_ != nullptr) {
    // Hiding takes the old body off the screen and out of the layout at once. deleteLater keeps it
    // alive until control returns to the event loop, so a rebuild reached from the signal of one
    // of its controls does not destroy the sender.
    body_->hide();
    body_->deleteLater();
  }
  // These point into the old body. updateInPlace takes a non-null pointer or a map entry as proof
  // that the control exists, so stale ones must not remain.
  flatButtons_.clear();
  questionButtons_.clear();
  otherFields_.clear();
  freeText_ = nullptr;
  availability_ = nullptr;
  submit_ = nullptr;

  body_ = new QWidget(this);
  layout()->addWidget(body_);
  auto* column = new QVBoxLayout(body_);
  column->setContentsMargins(14, 12, 14, 12);
  column->setSpacing(12);

  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  header->addWidget(new SymbolView(model_.headerSymbol, 13.5, hex("#FBBF24"), body_));
  auto* title = new ElidedLabel(body_);
  title->setObjectName(QStringLiteral("interactionTitle"));
  title->setText(model_.title);
  title->setFont(IslandPainter::font(font(), 13, QFont::DemiBold));
  title->setColor(hex("#F8FAFC"));
  // The title takes the spare width and is elided when short of room, while the badge keeps its
  // own size.
  header->addWidget(title, 1);
  CardButtonStyle badge;
  badge.titleSize = 11;
  badge.content = hex("#FBBF24");
  badge.fill = hex("#FBBF24", 0.14);
  badge.paddingX = 8;
  badge.paddingY = 2.5;
  header->addWidget(CardButton::chip(badge, model_.badge, "interactionBadge", body_));
  column->addLayout(header);

  auto* prompt = new WrappedLabel(body_);
  prompt->setObjectName(QStringLiteral("interactionPrompt"));
  prompt->setText(model_.prompt);
  prompt->setMaximumLineCount(3);
  prompt->setFont(IslandPainter::font(font(), 13.5, QFont::Medium));
  prompt->setColor(hex("#E2E8F0"));
  column->addWidget(prompt);

  if (model_.answerArea == AnswerArea::Questions) {
    auto* questions = new QVBoxLayout();
    questions->setSpacing(12);
    for (const QuestionBlockModel& block : model_.questions) {
      auto* blockColumn = new QVBoxLayout();
      blockColumn->setSpacing(7);
      auto* blockHeader = new ElidedLabel(body_);
      blockHeader->setText(block.header);
      blockHeader->setFont(IslandPainter::font(font(), 11.5, QFont::DemiBold));
      blockHeader->setColor(hex("#38BDF8"));
      blockColumn->addWidget(blockHeader);
      auto* question = new WrappedLabel(body_);
      question->setObjectName(QStringLiteral("questionText"));
      question->setText(block.question);
      question->setFont(IslandPainter::font(font(), 13, QFont::Medium));
      question->setColor(hex("#F1F5F9"));
      blockColumn->addWidget(question);
      // A copy for the handlers below: `block` refers into model_, which the next present()
      // replaces while the buttons may live on.
      const std::string questionID = block.id;
      for (const ChoiceButtonModel& choice : block.options) {
        auto* button = new CardButton(choiceStyle(choice, true), choice.option, body_);
        button->setObjectName(QStringLiteral("questionOption"));
        applyChoice(button, choice, true);
        // The option is captured by value for the same reason. Without a session the click does
        // nothing.
        connect(button, &QAbstractButton::clicked, this, [this, option = choice.option, questionID] {
          if (session_) store_.interactions().selectQuestionOption(option, questionID, *session_);
        });
        // Added in the order of block.options, because updateInPlace pairs buttons and options by
        // position.
        questionButtons_[block.id].push_back(button);
        blockColumn->addWidget(button);
      }
      if (block.showsOtherField) {
        auto* other = new AnswerField(QStringLiteral("Other（自定义回答）"), 7, 8, body_);
        other->setObjectName(QStringLiteral("otherField"));
        other->showText(block.otherText);
        other->setEnabled(model_.questionsEditable);
        connect(other, &AnswerField::edited, this, [this, questionID](const QString& text) {
          if (session_) store_.interactions().setQuestionOtherText(text.toStdString(), questionID, *session_);
        });
        otherFields_[block.id] = other;
        blockColumn->addWidget(other);
      }
      questions->addLayout(blockColumn);
    }
    column->addLayout(questions);
  } else if (model_.answerArea == AnswerArea::FreeText) {
    freeText_ = new AnswerField(QStringLiteral("自定义回答（可选）"), 8, 9, body_);
    freeText_->setObjectName(QStringLiteral("freeTextField"));
    freeText_->showText(model_.freeText);
    freeText_->setEnabled(model_.freeTextEditable);
    connect(freeText_, &AnswerField::edited, this, [this](const QString& text) {
      // Typing also selects this card's session. Without a session the draft is still passed on,
      // with an empty session_.
      if (session_) store_.live().select(session_->id());
      store_.interactions().setDraft(text.toStdString(), session_);
    });
    // The field only reports the key; submitFromField decides whether it may submit.
    connect(freeText_, &AnswerField::returnPressed, this, [this] { submitFromField(); });
    column->addWidget(freeText_);
  }

  if (model_.availabilityMessage) {
    availability_ = new WrappedLabel(body_);
    availability_->setObjectName(QStringLiteral("availabilityMessage"));
    availability_->setText(*model_.availabilityMessage);
    availability_->setFont(IslandPainter::font(font(), 11.5, QFont::Medium));
    availability_->setColor(hex("#FBBF24"));
    column->addWidget(availability_);
  }

  if (!model_.flatOptions.empty()) {
    auto* options = new QHBoxLayout();
    options->setSpacing(10);
    for (const ChoiceButtonModel& choice : model_.flatOptions) {
      auto* button = new CardButton(choiceStyle(choice, false), choice.option, body_);
      button->setObjectName(QStringLiteral("flatOption"));
      applyChoice(button, choice, false);
      connect(button, &QAbstractButton::clicked, this, [this, option = choice.option] {
        // The request identifier is read at the click and not captured. Two requests with the same
        // texts share one structure and therefore these buttons, and a captured identifier would
        // then answer the earlier request.
        store_.interactions().selectOption(option, session_, interaction_.requestID);
      });
      flatButtons_.push_back(button);
      options->addWidget(button);
    }
    // The stretch takes the spare width, so the chips stay together at the leading edge.
    options->addStretch(1);
    column->addLayout(options);
  }

  auto* footer = new QHBoxLayout();
  footer->setSpacing(9);
  // The dot and the delivery label are made in every rebuild, which is why updateInPlace uses them
  // without a null test.
  deliveryDot_ = new FilledShape(FilledShape::kRound, IslandPainter::qColor(model_.deliveryColor), body_);
  deliveryDot_->setFixedSize(6, 6);
  footer->addWidget(deliveryDot_);
  deliveryLabel_ = new ElidedLabel(body_);
  deliveryLabel_->setObjectName(QStringLiteral("deliveryLabel"));
  deliveryLabel_->setFont(IslandPainter::font(font(), 11.5, QFont::Medium));
  footer->addWidget(deliveryLabel_, 1);
  if (model_.openInToolTitle) {
    auto* open = new IslandSecondaryButton(*model_.openInToolTitle, body_);
    open->setObjectName(QStringLiteral("openInToolButton"));
    connect(open, &QAbstractButton::clicked, this, [this] { store_.requestJump(session_); });
    footer->addWidget(open);
  }
  if (model_.showsSubmit) {
    submit_ = new CardButton(submitStyle(model_), model_.submitTitle, body_);
    submit_->setObjectName(QStringLiteral("submitButton"));
    // Fixed, while the visible title follows the model through updateInPlace.
    submit_->setAccessibleName(QStringLiteral("提交交互"));
    connect(submit_, &QAbstractButton::clicked, this,
            [this] { store_.interactions().submit(session_, interaction_.requestID); });
    footer->addWidget(submit_);
  }
  column->addLayout(footer);
  // Fills in what was left open above: the text and colour of the delivery label and whether the
  // submit button is enabled.
  updateInPlace();
}

void CompactInteraction::updateInPlace() {
  // Position is enough to pair them, since an equal structure key means the same options in the
  // same order. The double bound guards against lists of different length.
  for (std::size_t i = 0; i < flatButtons_.size() && i < model_.flatOptions.size(); ++i) {
    applyChoice(flatButtons_[i], model_.flatOptions[i], false);
  }
  for (const QuestionBlockModel& block : model_.questions) {
    auto buttons = questionButtons_.find(block.id);
    if (buttons != questionButtons_.end()) {
      for (std::size_t i = 0; i < buttons->second.size() && i < block.options.size(); ++i) {
        applyChoice(buttons->second[i], block.options[i], true);
      }
    }
    if (auto other = otherFields_.find(block.id); other != otherFields_.end()) {
      // Does nothing when the text is already there, so a refresh during typing does not move the
      // cursor.
      other->second->showText(block.otherText);
      other->second->setEnabled(model_.questionsEditable);
    }
  }
  if (freeText_ != nullptr) {
    freeText_->showText(model_.freeText);
    freeText_->setEnabled(model_.freeTextEditable);
  }
  if (availability_ != nullptr && model_.availabilityMessage) availability_->setText(*model_.availabilityMessage);
  const QColor delivery = IslandPainter::qColor(model_.deliveryColor);
  deliveryDot_->setFill(delivery);
  deliveryLabel_->setText(model_.deliveryLabel);
  deliveryLabel_->setColor(delivery);
  if (submit_ != nullptr) {
    submit_->setStyle(submitStyle(model_));
    submit_->setTitle(model_.submitTitle);
    submit_->setEnabled(model_.submitEnabled);
  }
  // The submit gradient belongs to this widget and not to the button, so a changed submitEnabled
  // needs a repaint here too.
  update();
}

// The union of the visible approval chips in this widget's coordinates, or a null rectangle for
// other kinds and when no chip is visible. Chips at x 14 (60 wide) and x 84 (70 wide) give a box
// from 14 that is 140 wide.
QRect CompactInteraction::approvalChoicesBox() const {
  QRect box;
  if (interaction_.kind != state::InteractionKind::Approval) return box;
  for (const CardButton* button : flatButtons_) {
    if (button->isVisibleTo(this)) box |= QRect(button->mapTo(this, QPoint()), button->size());
  }
  return box;
}

void CompactInteraction::hideEvent(QHideEvent* event) {
  // The next painting after this counts as the first again, so time spent hidden is not counted as
  // time on screen.
  paintedSince_.reset();
  QWidget::hideEvent(event);
}

void CompactInteraction::submitFromField() {
  // Enter submits only where the user asked for it, and only a question;
  // the store decides whether the answer may go.
  if (!store_.preferences().settings().enterSubmitsAnswer.get() || interaction_.kind != state::InteractionKind::Question) return;
  if (session_) store_.live().select(session_->id());
  store_.interactions().submit(session_, std::nullopt);
}

void CompactInteraction::paintEvent(QPaintEvent*) {
  // Set by the first painting only; later ones keep it until present() or hideEvent clears it.
  if (!paintedSince_) paintedSince_ = store_.clock().continuousNow();
  QPainter painter(this);
  IslandPainter::fillRoundedRect(painter, QRectF(rect()), 12, QColor(255, 255, 255, 9), hex("#FBBF24", 0.18), 1);
  // Must match the case in which submitStyle leaves the button transparent. A parent paints before
  // its children, so the title ends up on top of the gradient.
  if (submit_ != nullptr && model_.submitEnabled && submit_->isVisible()) {
    // The enabled submit capsule's gradient lies under the transparent button.
    const QRectF box(submit_->mapTo(this, QPoint(0, 0)), submit_->size());
    IslandPainter::fillCapsule(painter, box, IslandPainter::horizontalGradient(box, {hex("#0EA5E9"), hex("#4F46E5")}));
  }
}

}  // namespace velmoran::island
