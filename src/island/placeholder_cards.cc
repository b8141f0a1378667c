/*
 * Builds the waiting and empty cards as widgets from the models their presenter returns, and
 * carries out their button clicks. The waiting card keeps the store, watches the installed flags
 * and updates its message and buttons in refresh(). The empty card is laid out once in its
 * constructor and has no store. Both make their buttons with makeButton and send clicks through
 * runPlaceholderAction.
 */
#include "island/placeholder_cards.h"

#include <QtGui/QPainter>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "island/elided_label.h"
#include "island/filled_shape.h"
#include "island/island_buttons.h"
#include "island/island_painter.h"
#include "island/symbol_icons.h"
#include "island/wrapped_label.h"
#include "ledger/provider_profile.h"
#include "state/app_state.h"

namespace velmoran::island {

namespace {

// Names a button by its action, not its caption, so "收起" and "收起灵动岛" are both found as
// collapseButton.
QString objectNameFor(PlaceholderButton::Action action) {
  switch (action) {
    case PlaceholderButton::Action::Collapse: return QStringLiteral("collapseButton");
    case PlaceholderButton::Action::OpenSettings: return QStringLiteral("settingsButton");
    case PlaceholderButton::Action::ConnectWorkBuddy: return QStringLiteral("connectWorkBuddyButton");
    case PlaceholderButton::Action::ConnectAntigravity: return QStringLiteral("connectAntigravityButton");
  }
  return {};
}

// The casts give both branches of the conditional one type, as pointers to two different derived
// classes have no common type by themselves. The parent owns the button.
IslandTextButton* makeButton(const PlaceholderButton& button, QWidget* parent) {
  IslandTextButton* made = button.primary ? static_cast<IslandTextButton*>(new IslandPrimaryButton(button.title, parent))
                                          : static_cast<IslandTextButton*>(new IslandSecondaryButton(button.title, parent));
  made->setObjectName(objectNameFor(button.action));
  return made;
}

}  // namespace

// Callbacks are tested first because calling an empty std::function throws. A null store turns the
// connect actions into no-ops; the empty cards pass null, as their buttons only collapse the
// island or open settings.
void runPlaceholderAction(PlaceholderButton::Action action, const PlaceholderActions& actions,
                          state::AppState* store) {
  switch (action) {
    case PlaceholderButton::Action::Collapse:
      if (actions.onCollapse) actions.onCollapse();
      break;
    case PlaceholderButton::Action::OpenSettings:
      if (actions.onOpenSettings) actions.onOpenSettings();
      break;
    case PlaceholderButton::Action::ConnectWorkBuddy:
      if (store != nullptr) store->connections().connect("workbuddy");
      break;
    case PlaceholderButton::Action::ConnectAntigravity:
      if (store != nullptr) store->connections().connect("antigravity");
      break;
  }
}

// Lays out the fixed parts and leaves the message and buttons to refresh(), so message_ and
// buttonRow_ must exist before the call at the end. The title is set here once from the model's
// default. The store is kept by reference and must outlive the card.
WaitingForProviderCard::WaitingForProviderCard(state::AppState& store, PlaceholderActions actions,
                                               QWidget* parent)
    : QWidget(parent), store_(store), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("waitingForProviderCard"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 26, 20, 26);
  column->setSpacing(14);

  // The badge: a 52 px tinted disc with the waveform in a sky-to-indigo
  // gradient from its top-leading to its bottom-trailing corner.
  auto* badge = new FilledShape(FilledShape::kRound, IslandPainter::qColor("#38BDF8", 0.12), this);
  badge->setFixedSize(52, 52);
  // Created with an empty brush first, because the gradient's end point needs the symbol's
  // measured width and height. The second setSymbol call then applies the gradient.
  auto* symbol = new SymbolView("waveform.path.ecg", 23, QBrush(), badge);
  QLinearGradient waveform(QPointF(0, 0), QPointF(symbol->width(), symbol->height()));
  waveform.setColorAt(0, IslandPainter::qColor("#38BDF8"));
  waveform.setColorAt(1, IslandPainter::qColor("#818CF8"));
  symbol->setSymbol("waveform.path.ecg", waveform);
  // The badge has no layout, so the symbol is centred by hand: one 24 px wide would sit at x = 14.
  symbol->move((52 - symbol->width()) / 2, (52 - symbol->height()) / 2);
  column->addWidget(badge, 0, Qt::AlignHCenter);

  auto* texts = new QVBoxLayout();
  texts->setSpacing(5);
  auto* title = new ElidedLabel(this);
  title->setObjectName(QStringLiteral("waitingTitle"));
  title->setText(model_.title);
  title->setFont(IslandPainter::font(font(), 15.5, QFont::DemiBold));
  title->setColor(IslandPainter::qColor("#F8FAFC"));
  title->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  texts->addWidget(title);
  message_ = new WrappedLabel(this);
  message_->setObjectName(QStringLiteral("waitingMessage"));
  message_->setFont(IslandPainter::font(font(), 12.5, QFont::Normal));
  message_->setColor(IslandPainter::qColor("#94A3B8"));
  message_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  message_->setExtraLineSpacing(2);
  // Caps the line length, so on a wide card the message stays a centred column.
  message_->setMaximumWidth(530);
  texts->addWidget(message_, 0, Qt::AlignHCenter);
  column->addLayout(texts);

  buttonRow_ = new QHBoxLayout();
  buttonRow_->setSpacing(10);
  column->addLayout(buttonRow_);

  // Covers the whole provider table, so a profile added there is watched without a change here.
  for (const auto& provider : ledger::kProviderProfiles) watch_.watch(store.connections().installed(provider.id));
  refresh();
}

void WaitingForProviderCard::refresh() {
  const WaitingCardModel next = presentWaitingCard(ConnectorFlags::from(store_));
  message_->setText(next.message);
  // Buttons are rebuilt only when the wanted list changes. If just the Codex flag flips, the
  // message may change but the existing buttons stay; once WorkBuddy is installed, its connect
  // button goes and the row is built anew.
  if (buttons_.empty() || next.buttons != model_.buttons) {
    // deleteLater keeps the old buttons alive until control returns to the event loop, so a
    // rebuild reached from a button's own click does not destroy the sender during its signal.
    for (IslandTextButton* button : buttons_) button->deleteLater();
    // takeAt hands over each layout item, the stretches included. Deleting an item does not delete
    // its widget, which is why the buttons are released separately above.
    buttons_.clear();
    while (QLayoutItem* item = buttonRow_->takeAt(0)) delete item;
    // This stretch and the one after the loop share the spare width equally, which centres the
    // buttons.
    buttonRow_->addStretch(1);
    for (const PlaceholderButton& wanted : next.buttons) {
      IslandTextButton* button = makeButton(wanted, this);
      // The action is captured by value because `wanted` refers into `next`, which is gone when
      // refresh() returns.
      connect(button, &QAbstractButton::clicked, this,
              [this, action = wanted.action] { runPlaceholderAction(action, actions_, &store_); });
      buttonRow_->addWidget(button);
      buttons_.push_back(button);
    }
    buttonRow_->addStretch(1);
  }
  // Stored last, since the comparison above needs the previous buttons.
  model_ = next;
  // The new message may wrap to another height, so the parent layout is told to ask for the size
  // again.
  updateGeometry();
}

void WaitingForProviderCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRectF box = rect();
  // The outline is white at alpha 20 of 255, about 8 percent, over a top-to-bottom gradient.
  IslandPainter::fillRoundedRect(
      painter, box, 18, IslandPainter::verticalGradient(box, {IslandPainter::qColor("#141926"), IslandPainter::qColor("#10131C")}),
      QColor(255, 255, 255, 20), 1);
}

// The kind is used only here and not stored, so showing the other empty card takes a new widget.
EmptySessionsCard::EmptySessionsCard(EmptyCardModel::Kind kind, PlaceholderActions actions, QWidget* parent)
    : QWidget(parent) {
  const EmptyCardModel model = presentEmptyCard(kind);
  setObjectName(kind == EmptyCardModel::Kind::LiveSessions ? QStringLiteral("emptyLiveSessionsCard")
                                                           : QStringLiteral("emptyIgnoredSessionsCard"));
  auto* row = new QHBoxLayout(this);
  const int padding = static_cast<int>(model.verticalPadding);
  row->setContentsMargins(16, padding, 16, padding);
  row->setSpacing(12);
  row->addWidget(new SymbolView(model.symbol, 22, IslandPainter::qColor(model.symbolColor), this));
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* title = new ElidedLabel(this);
  title->setObjectName(QStringLiteral("emptyTitle"));
  title->setText(model.title);
  title->setFont(IslandPainter::font(font(), 13.5, QFont::DemiBold));
  title->setColor(IslandPainter::qColor(model.titleColor));
  auto* subtitle = new ElidedLabel(this);
  subtitle->setObjectName(QStringLiteral("emptySubtitle"));
  subtitle->setText(model.subtitle);
  subtitle->setFont(IslandPainter::font(font(), 11.5, QFont::Normal));
  subtitle->setColor(IslandPainter::qColor(model.subtitleColor));
  texts->addWidget(title);
  texts->addWidget(subtitle);
  // The stretch factor gives the texts all the spare width and pushes the buttons to the trailing
  // edge.
  row->addLayout(texts, 1);
  for (const PlaceholderButton& wanted : model.buttons) {
    IslandTextButton* button = makeButton(wanted, this);
    // Each handler holds its own copy of the callbacks, because the constructor's parameter ends
    // with it and the click comes later.
    connect(button, &QAbstractButton::clicked, this,
            [actions, action = wanted.action] { runPlaceholderAction(action, actions, nullptr); });
    row->addWidget(button);
  }
}

void EmptySessionsCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Same outline as the waiting card, but with a flat fill and a 16 px radius instead of 18.
  IslandPainter::fillRoundedRect(painter, QRectF(rect()), 16, IslandPainter::qColor("#131722"),
                                 QColor(255, 255, 255, 20), 1);
}

}  // namespace velmoran::island
