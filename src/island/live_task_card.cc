/*
 * Shows one agent task as a card and keeps it in step with the store. Store changes, hovering and
 * a newly loaded work interval all lead to refresh(), which gathers the state into one input, has
 * presentLiveTaskCard() turn it into model_, and copies that model onto the child widgets.
 * Painting, the elapsed timer, the shake and the failure button then read model_ rather than
 * working the state out again. Clicks go the other way: they call the store, normally for the
 * session targetSession() names. A card made with a session stays with it; one made without
 * follows the store's selection.
 */
#include "island/live_task_card.h"

#include <cmath>

#include <QtCore/QCoreApplication>
#include <QtCore/QPropertyAnimation>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QVariantAnimation>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QMenu>
#include <QtWidgets/QVBoxLayout>

#include "island/card_button.h"
#include "island/compact_interaction.h"
#include "island/elided_label.h"
#include "island/filled_shape.h"
#include "island/island_buttons.h"
#include "island/island_app_menu.h"
#include "island/island_menu.h"
#include "island/island_painter.h"
#include "island/plain_label.h"
#include "island/session_status_ring.h"
#include "island/symbol_icons.h"
#include "island/task_strips.h"
#include "island/tool_icons.h"
#include "island/window_palette.h"
#include "platform/gui/panel_shape_mask.h"
#include "state/app_state.h"

namespace velmoran::island {

namespace {

using ledger::AgentSessionState;

QColor hex(const char* text, double opacity = 1) { return IslandPainter::qColor(text, opacity); }
QString qs(const std::string& text) { return QString::fromStdString(text); }

// The legs take 3 × 100 = 300 ms and the reset comes at 400 ms, so the card holds its last offset
// for about 100 ms. The reset delay has to stay longer than the legs together, or the movement is
// cut short.
constexpr double kShakeDistance = 3;
constexpr int kShakeLegMillis = 100;
constexpr int kShakeLegs = 3;
constexpr int kShakeResetMillis = 400;

// Shared by the header's bare icon buttons. refresh() calls it again for the read-aloud button,
// whose symbol changes with the speech state; that call replaces the whole style, so its hover
// colour has to match the one given in buildHeader().
CardButtonStyle plainSymbolStyle(const std::string& symbol, const char* hovered) {
  CardButtonStyle style;
  style.symbol = symbol;
  style.symbolSize = 12.5;
  style.content = hex("#CBD5E1");
  style.hoveredContent = hex(hovered);
  style.fixedSize = QSize(26, 26);
  return style;
}

}  // namespace

// The one-line status: a dot and the state text in the state colour, then
// each detail after a "·". Drawn as plain text runs, cut with "…" at the end.
class StatusLine final : public QWidget {
 public:
  explicit StatusLine(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("statusLine"));
    // Ignored across: a long status does not widen the card, the line takes the width it is given
    // and cuts its text. The height is fixed by present().
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  }
  // Copies what it needs from the model, so painting does not depend on the card's model_ staying
  // unchanged.
  void present(const LiveTaskCardModel& model) {
    color_ = IslandPainter::qColor(model.stateColor);
    stateText_ = qs(model.stateText);
    details_.clear();
    for (const auto& detail : model.details) details_ << qs(detail);
    size_ = model.fonts.status;
    // The font size can change with the settings, so the height is taken anew each time, rounded
    // up to whole pixels so that the text is not clipped.
    setFixedHeight(static_cast<int>(std::ceil(QFontMetricsF(IslandPainter::font(font(), size_, QFont::Normal)).height())));
    // Painted, not a label: a screen reader gets the line from here.
    setAccessibleName(text());
    update();
  }
  // The whole line uncut, for example "A · B · C" for state A with details B and C. Without
  // details it is the state text alone.
  QString text() const { return QStringList(QStringList{stateText_} + details_).join(QStringLiteral(" · ")); }
  QSize sizeHint() const override { return {120, height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double h = height();
    IslandPainter::fillCircle(painter, QRectF(0, (h - 6) / 2, 6, 6), color_);
    // The text starts after the 6 px dot and a 5 px gap.
    double x = 6 + 5;
    const QFont regular = IslandPainter::font(font(), size_, QFont::Normal);
    const QFont medium = IslandPainter::font(font(), size_, QFont::Medium);
    auto run = [&](const QString& text, const QFont& font, const QColor& color) {
      if (x >= width()) return;
      const QFontMetricsF metrics(font);
      const double available = width() - x;
      const QString shown = metrics.elidedText(text, Qt::ElideRight, available);
      painter.setFont(font);
      painter.setPen(color);
      painter.drawText(QRectF(x, 0, available, h), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
      x += metrics.horizontalAdvance(shown) + 5;
    };
    run(stateText_, medium, color_);
    for (const QString& detail : details_) {
      run(QStringLiteral("·"), regular, hex("#475569"));
      run(detail, regular, hex("#8E9BB0"));
    }
  }

 private:
  QColor color_;
  QString stateText_;
  QStringList details_;
  double size_ = 12;
};

// The elapsed time with digits of equal width, so a counting label does not
// jitter: each digit is centred in a cell as wide as the widest digit.
class TabularDigitsLabel final : public PlainLabel {
 public:
  explicit TabularDigitsLabel(QWidget* parent) : PlainLabel(parent) {}
  // Adds up the same advances as paintEvent(), so the two loops have to change together. With
  // digit cells of 7 px and a colon of 3 px, "12:34" needs 4 × 7 + 3 = 31 px and asks for 32; the
  // spare pixel covers rounding.
  QSize sizeHint() const override {
    const QFontMetricsF metrics(font());
    double width = 0;
    for (const QChar c : text()) width += c.isDigit() ? digitCell(metrics) : metrics.horizontalAdvance(c);
    return {static_cast<int>(std::ceil(width)) + 1, static_cast<int>(std::ceil(metrics.height()))};
  }
  // The same as the preferred size, so the layout does not squeeze the time until digits are lost.
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::WindowText));
    const QFontMetricsF metrics(font());
    const double cell = digitCell(metrics);
    // Takes back the spare pixel of sizeHint(). For a text of 31 px in a label of 32 px, x is 32 -
    // 32 + 1 = 1 and the last digit ends exactly at the right edge. A wider label puts its extra
    // room on the left.
    double x = width() - sizeHint().width() + 1;  // trailing-aligned
    for (const QChar c : text()) {
      const double advance = c.isDigit() ? cell : metrics.horizontalAdvance(c);
      painter.drawText(QRectF(x, 0, advance, height()), Qt::AlignCenter, QString(c));
      x += advance;
    }
  }

 private:
  // Measures all ten digits instead of assuming that one of them is the widest, which depends on
  // the font.
  static double digitCell(const QFontMetricsF& metrics) {
    double widest = 0;
    for (char16_t digit = u'0'; digit <= u'9'; ++digit) widest = std::max(widest, metrics.horizontalAdvance(QChar(digit)));
    return widest;
  }
};

// The card keeps a reference to the store, which therefore has to outlive it. The order in the
// body matters: the widgets, the timer and the shake exist before the closing refresh() uses them.
LiveTaskCard::LiveTaskCard(state::AppState& store, std::optional<ledger::AgentSession> session,
                           std::function<void()> onCollapse, std::function<void()> onOpenSettings,
                           bool previewActionsExpanded, QWidget* parent)
    : QWidget(parent), store_(store), session_(std::move(session)), onCollapse_(std::move(onCollapse)),
      onOpenSettings_(std::move(onOpenSettings)), previewActionsExpanded_(previewActionsExpanded) {
  setObjectName(QStringLiteral("liveTaskCard"));
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // The layout keeps the card's minimum size at what its contents need, so the card grows when a
  // section appears although its vertical policy is fixed.
  outer->setSizeConstraint(QLayout::SetMinimumSize);
  // The header and the sections sit in one inner widget, so the shake can move them together while
  // the card's own border and background stay still.
  content_ = new QWidget(this);
  outer->addWidget(content_);
  buildHeader(content_);

  elapsedTimer_ = new QTimer(this);
  elapsedTimer_->setInterval(1000);
  // Each second redraws the elapsed time alone; the rest follows the store.
  connect(elapsedTimer_, &QTimer::timeout, this, [this] {
    // Both checks are needed: the interval is emptied while a new one loads, and a finished task
    // has a time that no longer ticks.
    if (workInterval_ && model_.elapsed && model_.elapsed->ticking) {
      elapsed_->setText(workInterval_->elapsed(store_.now()));
    }
  });

  // Three legs of 0.1 s out, back and out again, eased; the rest comes 0.4 s after the start.
  shake_ = new QVariantAnimation(this);
  shake_->setDuration(kShakeLegMillis * kShakeLegs);
  shake_->setStartValue(0.0);
  shake_->setEndValue(static_cast<double>(kShakeLegs));
  connect(shake_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    const double legs = value.toDouble();
    // At 1.5 the second leg is half done: leg is 1, the eased share 0.5 and the offset 3 × (1 -
    // 0.5) = 1.5 px. The end value 3.0 is held in leg 2 at full progress, which leaves the card 3
    // px out until animateCardFailure() resets it.
    const int leg = std::min(kShakeLegs - 1, static_cast<int>(legs));
    const double eased = QEasingCurve(QEasingCurve::InOutQuad).valueForProgress(legs - leg);
    setShakeOffset(kShakeDistance * (leg % 2 == 0 ? eased : 1 - eased));
  });
  // Turning reduced motion on also ends a shake under way and puts the content back at once. The
  // callback holds a bare this, so the destructor has to unregister it.
  motionObserver_ = ReduceMotion::observe([this] {
    if (ReduceMotion::enabled()) {
      shake_->stop();
      setShakeOffset(0);
    }
  });

  if (session_) {
    // A session's card redraws for its own session's changes, not for every
    // change to the list it is in or to the store's selection.
    const auto shownChanged = [this] { return shownSession_ != sessionInputs(); };
    watch_.watch(store.task(), shownChanged);
    watch_.watch(store.live().sessions(), shownChanged);
    watch_.watch(store.live().selectedID(), shownChanged);
    watch_.watch(store.interactions().live(), shownChanged);
    watch_.watch(store.retryQueue().records(), shownChanged);
    watch_.watch(store.live().recentChatPreviews(), shownChanged);
  } else {
    // Without a session of its own the card follows the selection, so a change to any of these can
    // change what it shows.
    watch_.watch(store.task());
    watch_.watch(store.live().sessions());
    watch_.watch(store.live().selectedID());
    watch_.watch(store.interactions().live());
    watch_.watch(store.retryQueue().records());
    watch_.watch(store.live().recentChatPreviews());
  }
  // These are watched without the comparison above in both cases: sessionInputs() does not carry
  // them, so a change would go unnoticed by it.
  watch_.watch(store.live().isLiveMode());
  watch_.watch(store.preferences().showModel());
  watch_.watch(store.preferences().showElapsed());
  watch_.watch(store.isTaskVisible());
  watch_.watch(store.isSpeakingReadAloud());
  watch_.watch(store.isLoadingReadAloud());
  watch_.watch(store.isMoreMenuPresented());
  watch_.watch(store.isFlexibleColumnsMenuPresented());
  watch_.watch(store.interactions().sessionDrafts());
  watch_.watch(store.interactions().codexQuestionRequests());
  watch_.watch(store.interactions().draft());
  watch_.watch(store.preferences().isIslandInteractionEnabled());
  watch_.watch(store.interactions().codexDesktopIPCEnabled());
  const state::SettingsState& settings = store.preferences().settings();
  watch_.watch(settings.taskFontSize);
  watch_.watch(settings.showTaskSource);
  watch_.watch(settings.showFlexibleInteractions);
  watch_.watch(settings.showFlexibleAgents);
  watch_.watch(settings.showFlexibleTools);
  watch_.watch(settings.enterSubmitsAnswer);
  // Fills the widgets before the first show. No shake can start here, since
  // didInitializeDisplayState_ is set by showEvent().
  refresh();
}

LiveTaskCard::~LiveTaskCard() { ReduceMotion::unobserve(motionObserver_); }

// Builds the fixed widget tree once. The provider, symbols and empty titles given here are
// starting values that refresh() replaces from the model; later changes show, hide or refill these
// widgets, and only the two slots get new content.
void LiveTaskCard::buildHeader(QWidget* content) {
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QHBoxLayout();
  // The ring's overhang is taken off both the left margin and the spacing, so the extra room
  // around it does not push the ring inwards or the titles away from it.
  header->setContentsMargins(15 - SessionStatusRing::kOverhang, 12, 15, 12);
  header->setSpacing(12 - SessionStatusRing::kOverhang);
  ring_ = new SessionStatusRing("codex", AgentSessionState::Detected, 38, content);
  ring_->setObjectName(QStringLiteral("cardRing"));
  header->addWidget(ring_, 0, Qt::AlignVCenter);

  auto* titles = new QVBoxLayout();
  titles->setSpacing(3);
  auto* row1 = new QHBoxLayout();
  row1->setSpacing(6);
  project_ = new ElidedLabel(content);
  project_->setObjectName(QStringLiteral("cardProject"));
  project_->setColor(hex("#94A3B8"));
  row1->addWidget(project_);
  modelDot_ = new ElidedLabel(content);
  modelDot_->setText("·");
  modelDot_->setColor(hex("#475569"));
  row1->addWidget(modelDot_);
  modelName_ = new ElidedLabel(content);
  modelName_->setObjectName(QStringLiteral("cardModel"));
  modelName_->setColor(hex("#64748B"));
  row1->addWidget(modelName_);
  pin_ = new SymbolView("pin.fill", 9.5, hex("#38BDF8"), content);
  pin_->setObjectName(QStringLiteral("cardPinMark"));
  row1->addWidget(pin_);
  row1->addStretch(1);
  titles->addLayout(row1);
  title_ = new ElidedLabel(content);
  title_->setObjectName(QStringLiteral("cardTitle"));
  title_->setColor(hex("#F8FAFC"));
  // The title gives no width of its own to the layout, so a long one is shortened instead of
  // widening the card.
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  titles->addWidget(title_);
  statusLine_ = new StatusLine(content);
  titles->addWidget(statusLine_);
  header->addLayout(titles, 1);

  auto* trailing = new QVBoxLayout();
  trailing->setSpacing(6);
  auto* actions = new QHBoxLayout();
  actions->setSpacing(5);
  actions->addStretch(1);
  sourceIcon_ = new ProviderClientIcon("codex", 20, content);
  sourceIcon_->setObjectName(QStringLiteral("cardSourceIcon"));
  sourceIcon_->setCornerRadius(5);
  actions->addWidget(sourceIcon_);

  auto* groupShape = new FilledShape(FilledShape::kRound, QColor(255, 255, 255, 15), content);
  groupShape->setQuietOutline();
  actionGroup_ = groupShape;
  actionGroup_->setObjectName(QStringLiteral("cardActionGroup"));
  auto* group = new QHBoxLayout(actionGroup_);
  group->setContentsMargins(4, 2, 4, 2);
  group->setSpacing(2);
  readAloud_ = new CardButton(plainSymbolStyle("speaker.wave.2.fill", "#38BDF8"), "", actionGroup_);
  readAloud_->setObjectName(QStringLiteral("readAloudButton"));
  connect(readAloud_, &QAbstractButton::clicked, this, [this] { readAloud(); });
  group->addWidget(readAloud_);
  pinButton_ = new IconButton("pin", "固定任务", actionGroup_);
  pinButton_->setObjectName(QStringLiteral("pinButton"));
  connect(pinButton_, &QAbstractButton::clicked, this, [this] { selectThen(&state::LiveSessions::togglePinned); });
  group->addWidget(pinButton_);
  columnsButton_ = new CardButton(plainSymbolStyle("slider.horizontal.3", "#F8FAFC"), "", actionGroup_);
  columnsButton_->setObjectName(QStringLiteral("flexibleColumnsButton"));
  columnsButton_->setToolTip(QStringLiteral("设置灵活栏目"));
  columnsButton_->setAccessibleName(QStringLiteral("设置灵活栏目"));
  connect(columnsButton_, &QAbstractButton::clicked, this, [this] {
    // Set before the store's flag, because a change to that flag runs refresh(), which opens the
    // popover only on a card that asked for it. Other cards see the same flag and must not open
    // theirs.
    popoverRequested_ = true;
    store_.setFlexibleColumnsMenuPresented(true);
  });
  group->addWidget(columnsButton_);
  CardButtonStyle ignore;
  ignore.symbol = "xmark";
  ignore.symbolSize = 10;
  ignore.titleSize = 11.5;
  ignore.spacing = 3;
  ignore.content = hex("#CBD5E1");
  ignore.hoveredContent = hex("#FDA4AF");
  ignore.fill = QColor(255, 255, 255, 15);
  ignore.hoveredFill = QColor(255, 255, 255, 31);
  ignore.paddingX = 8;
  ignore.paddingY = 0;
  ignoreButton_ = new CardButton(ignore, "忽略", actionGroup_);
  ignoreButton_->setObjectName(QStringLiteral("ignoreButton"));
  ignoreButton_->setFixedHeight(24);
  ignoreButton_->setToolTip(QStringLiteral("忽略此会话，从列表移除；不停止原工具任务"));
  connect(ignoreButton_, &QAbstractButton::clicked, this, [this] { selectThen(&state::LiveSessions::ignoreTask); });
  group->addWidget(ignoreButton_);
  actions->addWidget(actionGroup_);

  jumpButton_ = new IconButton("arrow.up.right", "", content);
  jumpButton_->setObjectName(QStringLiteral("jumpButton"));
  connect(jumpButton_, &QAbstractButton::clicked, this, [this] { jump(); });
  actions->addWidget(jumpButton_);
  trailing->addLayout(actions);

  auto* below = new QHBoxLayout();
  below->setSpacing(6);
  below->addStretch(1);
  elapsed_ = new TabularDigitsLabel(content);
  elapsed_->setObjectName(QStringLiteral("elapsedLabel"));
  elapsed_->setFont(IslandPainter::font(font(), 11.5, QFont::Medium));
  elapsed_->setColor(hex("#7E8B9F"));
  below->addWidget(elapsed_);
  CardButtonStyle failure;
  failure.titleSize = 11.5;
  failure.content = hex("#FECDD3");
  failure.fill = hex("#FB7185", 0.18);
  failure.border = hex("#FB7185", 0.35);
  failure.borderWidth = 0.8;
  failure.paddingX = 9;
  failure.paddingY = 3;
  failureButton_ = new CardButton(failure, "", content);
  failureButton_->setObjectName(QStringLiteral("failureButton"));
  connect(failureButton_, &QAbstractButton::clicked, this, [this] { runFailureAction(); });
  below->addWidget(failureButton_);
  trailing->addLayout(below);
  header->addLayout(trailing);
  column->addLayout(header);

  separator_ = new QWidget(content);
  auto* line = new QHBoxLayout(separator_);
  line->setContentsMargins(14, 0, 14, 0);
  auto* rule = new QWidget(separator_);
  rule->setFixedHeight(1);
  rule->setAutoFillBackground(true);
  QPalette ruleColour = rule->palette();
  ruleColour.setColor(QPalette::Window, QColor(255, 255, 255, 15));
  rule->setPalette(ruleColour);
  line->addWidget(rule);
  column->addWidget(separator_);

  sections_ = new QWidget(content);
  sections_->setObjectName(QStringLiteral("cardSections"));
  auto* stack = new QVBoxLayout(sections_);
  stack->setContentsMargins(12, 9, 12, 9);
  stack->setSpacing(7);
  // Makes an empty holder with its own layout, so a strip can be exchanged later without losing
  // its place in the stack. replaceSlotContent() relies on that layout being there.
  const auto slot = [this, stack] {
    auto* made = new QWidget(sections_);
    auto* inside = new QVBoxLayout(made);
    inside->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(made);
    return made;
  };
  retrySlot_ = slot();
  // Unlike the strips, this widget is kept for the card's whole life and updated through
  // present(), so a refresh does not throw it away while the user is answering.
  interaction_ = new CompactInteraction(store_, sections_);
  stack->addWidget(interaction_);
  stripsSlot_ = slot();
  column->addWidget(sections_);
}

// Looks the session up again on each call, since the copy given to the constructor goes stale. The
// match needs both provider and session ID. If the list no longer holds it, that first copy is
// returned, so a card with its own session never gets an empty result; a card without one does
// when nothing is selected.
std::optional<ledger::AgentSession> LiveTaskCard::targetSession() const {
  if (!session_) return store_.live().selectedSession();
  // The card's own session as the store holds it now.
  for (const ledger::AgentSession& live : store_.live().sessions().get()) {
    if (live.provider == session_->provider && live.sessionID == session_->sessionID) return live;
  }
  return session_;
}

state::TaskCard LiveTaskCard::displayTask() const {
  if (!session_) return store_.task().get();
  // Dereferencing is allowed here: with session_ set, targetSession() falls back to it and is
  // never empty.
  return store_.live().card(*targetSession());
}

// Gathers the values that belong to one session. refresh() draws from this snapshot and the
// watchers compare against it, so session data drawn on the card has to be added here too, or its
// changes may not cause a redraw.
LiveTaskCard::SessionInputs LiveTaskCard::sessionInputs() const {
  SessionInputs inputs;
  inputs.session = targetSession();
  inputs.task = displayTask();
  if (inputs.session) {
    inputs.retryRecord = store_.retryQueue().record(*inputs.session);
    inputs.recentPreview = store_.live().recentChatPreview(*inputs.session);
  }
  return inputs;
}

// Runs from start to end on each call: snapshot, input, model, widgets, timer, sections, popover
// and finally the shake. It may run while the card is hidden, so the steps that need a visible
// card check for that themselves.
void LiveTaskCard::refresh() {
  ++refreshes_;
  // Taken first, so the watchers compare later changes with exactly what this run draws.
  shownSession_ = sessionInputs();
  const std::optional<ledger::AgentSession>& target = shownSession_.session;
  const state::SettingsState& settings = store_.preferences().settings();
  LiveTaskCardInput input;
  input.task = shownSession_.task;
  input.session = target;
  input.retryRecord = shownSession_.retryRecord;
  input.recentPreview = shownSession_.recentPreview;
  // Has to come before workInterval_ is read: for a new session or state it drops the old
  // interval, and an answer given during the call is already in place for the next line.
  reloadWorkIntervalIfNeeded(target);
  input.workInterval = workInterval_;
  input.now = store_.now();
  input.isLiveMode = store_.live().isLiveMode().get();
  input.showModel = store_.preferences().showModel().get();
  input.showElapsed = store_.preferences().showElapsed().get();
  input.isTaskVisible = store_.isTaskVisible().get();
  input.isSpeakingReadAloud = store_.isSpeakingReadAloud().get();
  input.isLoadingReadAloud = store_.isLoadingReadAloud().get();
  // The open menus count as well as the pointer: moving onto a popup leaves the card, and the
  // buttons it belongs to would otherwise vanish beneath it.
  input.actionsExpanded = hovered_ || store_.isMoreMenuPresented().get() ||
                          store_.isFlexibleColumnsMenuPresented().get() || previewActionsExpanded_;
  input.showTaskSource = settings.showTaskSource.get();
  input.showFlexibleInteractions = settings.showFlexibleInteractions.get();
  input.showFlexibleAgents = settings.showFlexibleAgents.get();
  input.showFlexibleTools = settings.showFlexibleTools.get();
  input.taskFontSize = settings.taskFontSize.get();
  model_ = presentLiveTaskCard(input);

  ring_->setSession(model_.ringProvider, model_.state);
  const CardFontSizes& fonts = model_.fonts;
  project_->setFont(IslandPainter::font(font(), fonts.project, QFont::Medium));
  project_->setText(model_.project);
  modelDot_->setFont(IslandPainter::font(font(), fonts.model, QFont::Normal));
  modelName_->setFont(modelDot_->font());
  modelDot_->setVisible(model_.model.has_value());
  modelName_->setVisible(model_.model.has_value());
  modelName_->setText(model_.model.value_or(""));
  pin_->setVisible(model_.pinned);
  title_->setFont(IslandPainter::font(font(), fonts.title, QFont::DemiBold));
  title_->setText(model_.title);
  statusLine_->present(model_);

  const TaskActionsModel& actions = model_.actions;
  sourceIcon_->setVisible(actions.showsSourceIcon);
  sourceIcon_->setProvider(actions.sourceProvider);
  sourceIcon_->setAccessibleName(qs(actions.sourceName));
  sourceIcon_->setToolTip(plainToolTip(actions.sourceToolTip));
  // isVisibleTo() asks whether the group itself is shown within the card, even if the card is
  // hidden. The fade therefore starts when the group goes from hidden to shown, not again on each
  // refresh while it stays open.
  if (actions.expanded && !actionGroup_->isVisibleTo(this)) {
    actionGroup_->setVisible(true);
    revealActionGroup();
  } else if (!actions.expanded) {
    actionGroup_->setGraphicsEffect(nullptr);  // a fade cut short goes with it
    actionGroup_->setVisible(false);
  }
  readAloud_->setVisible(actions.readAloud.has_value());
  // A task that cannot be read aloud has no value here, and the button was hidden just above.
  if (actions.readAloud) {
    readAloud_->setStyle(plainSymbolStyle(actions.readAloud->symbol, "#38BDF8"));
    readAloud_->setAccessibleName(qs(actions.readAloud->accessibleName));
    readAloud_->setToolTip(plainToolTip(actions.readAloud->toolTip));
    readAloud_->setEnabled(actions.readAloud->enabled);
  }
  pinButton_->setSymbol(actions.pinSymbol);
  pinButton_->setToolTip(plainToolTip(actions.pinLabel));
  pinButton_->setAccessibleName(qs(actions.pinLabel));
  pinButton_->setActive(actions.pinActive);
  jumpButton_->setToolTip(plainToolTip(actions.jumpLabel));
  jumpButton_->setAccessibleName(qs(actions.jumpLabel));

  elapsed_->setVisible(model_.elapsed.has_value());
  if (model_.elapsed) {
    elapsed_->setText(model_.elapsed->text);
    elapsed_->setToolTip(plainToolTip(model_.elapsed->toolTip));
  }
  failureButton_->setVisible(model_.failureAction.has_value());
  if (model_.failureAction) {
    failureButton_->setTitle(model_.failureAction->title);
    failureButton_->setAccessibleName(qs(model_.failureAction->title));
  }
  // Needs the new model_: whether the time ticks may have just changed.
  syncElapsedTimer();
  updateSections(target);

  // The store's flag decides. Once it is cleared the request is forgotten too, so the next opening
  // by another card does not bring this popover back.
  if (!store_.isFlexibleColumnsMenuPresented().get()) {
    popoverRequested_ = false;
    if (popover_ != nullptr && popover_->isVisible()) popover_->hide();
  } else if (popoverRequested_ && (popover_ == nullptr || !popover_->isVisible())) {
    showFlexibleColumnsPopover();
  }

  // Compares before the next line overwrites the old state. Until the first show neither line does
  // anything; showEvent() records the starting state instead.
  if (didInitializeDisplayState_ && shownState_ != model_.state) animateCardFailure(shownState_, model_.state);
  if (didInitializeDisplayState_) shownState_ = model_.state;
  update();
}

// Updates the parts under the header. The interaction is refilled on each refresh, while the
// strips are compared by a key first, which keeps their widgets alive through unrelated changes.
void LiveTaskCard::updateSections(const std::optional<ledger::AgentSession>& target) {
  interaction_->setVisible(model_.interaction.has_value());
  if (model_.interaction) interaction_->present(*model_.interaction, target);

  // The retry offer above the interaction, the strips below it; each is
  // rebuilt only when what it shows changes.
  std::optional<state::CodexRetryRecord> record;
  if (model_.showsRetryStrip && target) record = store_.retryQueue().record(*target);
  // State and session together: state value 2 of session "x" gives "2:x". A new state or another
  // session builds a new strip; no record gives an empty key and empties the slot.
  const std::string retryKey =
      record ? std::to_string(static_cast<int>(record->state)) + ":" + target->id() : std::string();
  if (retryKey != retryKey_) {
    retryKey_ = retryKey;
    replaceSlotContent(retrySlot_, record ? new CodexRetryStrip(store_, *record, *target, retrySlot_) : nullptr);
  }
  retrySlot_->setVisible(record.has_value());

  // The font size leads the key because the agent strip is built with the card's fonts. Size S,
  // agent A with task T and tool R give "S|aA", a separator character, then "T|tR". The separator
  // keeps name and task apart, so "ab" with "c" differs from "a" with "bc".
  std::string key = store_.preferences().settings().taskFontSize.get();
  for (const auto& agent : model_.workingAgents) key += "|a" + agent.name + '\x1f' + agent.task;
  for (const auto& tool : model_.runningTools) key += "|t" + tool.name;
  if (key != stripsKey_) {
    stripsKey_ = key;
    auto* strips = new QWidget(stripsSlot_);
    auto* column = new QVBoxLayout(strips);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(7);
    if (!model_.workingAgents.empty()) column->addWidget(new AgentStrip(model_.workingAgents, model_.fonts, strips));
    if (!model_.runningTools.empty()) column->addWidget(new ActiveToolStrip(model_.runningTools, strips));
    replaceSlotContent(stripsSlot_, strips);
  }
  stripsSlot_->setVisible(!model_.workingAgents.empty() || !model_.runningTools.empty());
  separator_->setVisible(model_.hasSections());
  sections_->setVisible(model_.hasSections());
}

// Empties the slot and puts the new content in, if there is any; null just empties it.
void LiveTaskCard::replaceSlotContent(QWidget* slot, QWidget* content) {
  for (QWidget* old : slot->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    // The new widget was created with the slot as its parent, so it is found among the children
    // and has to be spared.
    if (old == content) continue;
    // Hidden at once so that it takes no room in the layout, but deleted later: the rebuild may
    // have been started from one of the old widget's own handlers.
    old->hide();
    old->deleteLater();
  }
  if (content != nullptr) slot->layout()->addWidget(content);
}

// Asks for the interval again when the session or its state changes, not on each refresh. The old
// one is dropped first, so the card does not show one session's time for another while the answer
// is pending.
void LiveTaskCard::reloadWorkIntervalIfNeeded(const std::optional<ledger::AgentSession>& target) {
  const std::string key = target ? target->id() + ":" + std::string(ledger::rawValue(target->state)) : "";
  if (key == workIntervalKey_) return;
  workIntervalKey_ = key;
  workInterval_.reset();
  // Counted up even when there is no target, so that an answer still on its way for the previous
  // session no longer matches and is dropped.
  const std::uint64_t load = ++workIntervalLoad_;
  if (!target) return;
  // The answer may arrive after the card is gone; the guarded pointer is then null.
  QPointer<LiveTaskCard> self(this);
  loadingWorkInterval_ = true;
  store_.live().latestWorkInterval(*target, [self, load](std::optional<ledger::WorkIntervalTiming> interval) {
    // A newer key started a newer load; this one's answer is dropped.
    LiveTaskCard* card = self.data();
    if (card == nullptr || card->workIntervalLoad_ != load) return;
    card->workInterval_ = interval;
    // An answer given during the call is drawn by the refresh that asked.
    if (!card->loadingWorkInterval_) card->refresh();
  });
  loadingWorkInterval_ = false;
}

void LiveTaskCard::syncElapsedTimer() {
  const bool ticking = model_.elapsed && model_.elapsed->ticking && isVisible();
  // A running timer is left alone. Starting it again would begin a new second, and frequent
  // refreshes could keep putting off the next tick.
  if (ticking && !elapsedTimer_->isActive()) elapsedTimer_->start();
  if (!ticking) elapsedTimer_->stop();
}

// Shakes the content when shakesOnFailure() says the step from previous to next calls for it.
// previous is empty on the card's first show. With reduced motion it only makes sure that the
// content is at rest.
void LiveTaskCard::animateCardFailure(std::optional<AgentSessionState> previous, AgentSessionState next) {
  if (ReduceMotion::enabled()) {
    shake_->stop();
    setShakeOffset(0);
    return;
  }
  if (!shakesOnFailure(previous, next)) return;
  setShakeOffset(0);
  shake_->stop();
  shake_->start();
  // Brings the content back, since the animation ends 3 px out. The card is the timer's context
  // object, so nothing is called once the card is destroyed.
  QTimer::singleShot(kShakeResetMillis, this, [this] {
    shake_->stop();
    setShakeOffset(0);
  });
}

// True for the 300 ms of movement, but already false while the content waits at its last offset
// for the reset.
bool LiveTaskCard::isShaking() const { return shake_->state() == QAbstractAnimation::Running; }

void LiveTaskCard::setShakeOffset(double offset) {
  shakeOffset_ = offset;
  // Rounded to whole pixels, so the move goes through 0, 1, 2 and 3; the vertical place is left to
  // the layout.
  content_->move(static_cast<int>(std::lround(offset)), content_->y());
}

void LiveTaskCard::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Happens once, on the first show. The starting state is recorded so that later refreshes have
  // something to compare with; showing the card again does not repeat it.
  if (!didInitializeDisplayState_) {
    didInitializeDisplayState_ = true;
    shownState_ = model_.state;
    animateCardFailure(std::nullopt, model_.state);
  }
  syncElapsedTimer();
}

void LiveTaskCard::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  syncElapsedTimer();
}

void LiveTaskCard::enterEvent(QEnterEvent* event) {
  // Set before refresh(), which reads it to open the buttons; paintEvent() uses it for the fill
  // and the border.
  hovered_ = true;
  refresh();
  QWidget::enterEvent(event);
}

void LiveTaskCard::leaveEvent(QEvent* event) {
  hovered_ = false;
  refresh();
  QWidget::leaveEvent(event);
}

void LiveTaskCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor border = IslandPainter::qColor(
      model_.borderColor.withOpacity(hovered_ ? model_.borderHoveredOpacity : model_.borderOpacity));
  // Kept as a pixmap: a spinning ring repaints the card under it 30 times a second.
  const QString key = QStringLiteral("card:%1x%2:%3:%4").arg(width()).arg(height()).arg(hovered_).arg(border.rgba(), 0, 16);
  IslandPainter::drawCached(painter, key, QPointF(0, 0), QSizeF(size()), [&](QPainter& card) {
    card.setRenderHint(QPainter::Antialiasing);
    const QRectF box(QPointF(0, 0), QSizeF(size()));
    const QLinearGradient fill =
        hovered_ ? IslandPainter::verticalGradient(box, {hex("#1B2131"), hex("#141824")})
                 : IslandPainter::verticalGradient(box, {hex("#151925"), hex("#10131C")});
    IslandPainter::fillRoundedRect(card, box, 16, fill, border, 1);
  });
}

void LiveTaskCard::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = makeContextMenu();
  // popup() returns while the menu is still open, so the menu cannot be deleted here and does it
  // itself on closing.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

QMenu* LiveTaskCard::makeContextMenu() {
  auto* menu = new IslandMenu(this);
  menu->setObjectName(QStringLiteral("cardContextMenu"));
  const std::optional<ledger::AgentSession> target = targetSession();
  // The title is fixed when the menu is built, but the action looks the session up again when
  // chosen, because the store can change while the menu is open. With a session it flips that
  // session's hidden state; without one it toggles the store's visibility.
  menu->addAction(qs(TaskCardVisibilityAction::title(target, store_.isTaskVisible().get())), this, [this] {
    const std::optional<ledger::AgentSession> now = targetSession();
    if (now) {
      store_.live().setHidden(now->id(), !now->isHidden);
    } else {
      store_.live().toggleVisibility();
    }
  });
  IslandAppMenu::addCardEntries(*menu, store_, {{}, onOpenSettings_, {}});
  menu->addAction(QStringLiteral("收起灵动岛"), this, [this] {
    if (onCollapse_) onCollapse_();
  });
  IslandAppMenu::addQuit(*menu);
  return menu;
}

// Builds the popover on first use and reuses it after that; being a child of the card, it is
// destroyed with it. Each call sizes and places it anew, since the button may have moved.
void LiveTaskCard::showFlexibleColumnsPopover() {
  if (popover_ == nullptr) {
    static constexpr double kRadius = 10;
    // A popup closes when the user clicks elsewhere; closing clears the store's flag.
    class Popover final : public QWidget {
     public:
      Popover(LiveTaskCard* card, state::AppState& store)
          : QWidget(card, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint), store_(store) {
        // Outside its rounded corners the window is clear, not the light
        // window colour; without a compositor it is cut to its outline.
        setAttribute(Qt::WA_TranslucentBackground);
        (new PanelShapeMask(*this, PanelShapeMask::roundedRect(kRadius)))->followCompositor();
        // Its checkboxes in the dark, whatever the desktop's scheme.
        setPalette(windowPalette(ColorScheme::Dark));
      }

     protected:
      void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        store_.setFlexibleColumnsMenuPresented(false);
      }
      void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        IslandPainter::fillRoundedRect(painter, QRectF(rect()), kRadius, hex("#1E2230"), QColor(255, 255, 255, 31), 1);
      }

     private:
      state::AppState& store_;
    };
    popover_ = new Popover(this, store_);
    popover_->setObjectName(QStringLiteral("flexibleColumnsPopover"));
    popover_->setFixedWidth(230);
    auto* column = new QVBoxLayout(popover_);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(10);
    auto* title = new PlainLabel(popover_);
    title->setText("灵活栏目");
    title->setFont(IslandPainter::font(font(), 13, QFont::DemiBold));
    title->setColor(hex("#F8FAFC"));
    column->addWidget(title);
    state::SettingsState& settings = store_.preferences().settings();
    const std::pair<const char*, state::Observable<bool>*> switches[] = {
        {"问题 / 审批", &settings.showFlexibleInteractions},
        {"正在运行的子 Agent", &settings.showFlexibleAgents},
        {"正在使用的工具", &settings.showFlexibleTools},
    };
    for (const auto& [text, setting] : switches) {
      auto* box = new QCheckBox(QString::fromUtf8(text), popover_);
      box->setObjectName(QStringLiteral("flexibleColumnSwitch"));
      QPalette colours = box->palette();
      colours.setColor(QPalette::WindowText, hex("#E2E8F0"));
      box->setPalette(colours);
      // Set before the connection is made, so that filling in the current value does not write it
      // back to the settings.
      box->setChecked(setting->get());
      // Captures the pointer itself, not the loop's reference to the array, which is gone when the
      // function returns. The setting it points to belongs to the store.
      connect(box, &QCheckBox::toggled, this, [setting = setting](bool on) { setting->set(on); });
      column->addWidget(box);
    }
  }
  popover_->adjustSize();
  // Below the button, its middle under the button's middle.
  const QPoint anchor = columnsButton_->mapToGlobal(QPoint(columnsButton_->width() / 2, columnsButton_->height()));
  // With the 26 px button's top left corner at (487, 100) on screen, the anchor is (500, 126), and
  // the 230 px wide popover goes to (385, 132). adjustSize() has to run first for the width to be
  // right.
  popover_->move(anchor.x() - popover_->width() / 2, anchor.y() + 6);
  popover_->show();
}

void LiveTaskCard::revealActionGroup() {
  // Nobody would see a fade on a card that is not shown yet, and without one the group simply
  // appears.
  if (ReduceMotion::enabled() || !isVisible()) return;
  // Fades in over 0.22 s, easing out; the effect goes when it is done, so
  // the resting group paints directly.
  auto* fade = new QGraphicsOpacityEffect(actionGroup_);
  fade->setOpacity(0);
  actionGroup_->setGraphicsEffect(fade);
  // Owned by the effect: when refresh() removes the effect from a group that is hidden early, the
  // animation goes too and cannot touch a deleted effect.
  auto* animation = new QPropertyAnimation(fade, "opacity", fade);
  animation->setDuration(220);
  animation->setEasingCurve(QEasingCurve::OutCubic);
  animation->setStartValue(0.0);
  animation->setEndValue(1.0);
  connect(animation, &QAbstractAnimation::finished, actionGroup_, [group = actionGroup_] {
    group->setGraphicsEffect(nullptr);
  });
  animation->start();
}

// One button for start and stop. The session is selected in each case; then running speech is
// stopped, and otherwise reading starts unless it is already loading, so a second click during
// loading asks for nothing more.
void LiveTaskCard::readAloud() {
  const std::optional<ledger::AgentSession> target = targetSession();
  if (!target) return;
  store_.live().select(target->id());
  if (store_.isSpeakingReadAloud().get()) {
    store_.host().stopReadAloud();
  } else if (!store_.isLoadingReadAloud().get()) {
    store_.host().readLatestCodexReply(*target);
  }
}

// The operations passed here take no session, so the card's own is selected first for them to act
// on. This changes the store's selection. Without a target the operation still runs, on whatever
// the store has selected.
void LiveTaskCard::selectThen(void (state::LiveSessions::*operation)()) {
  if (const std::optional<ledger::AgentSession> target = targetSession()) store_.live().select(target->id());
  (store_.live().*operation)();
}

void LiveTaskCard::jump() {
  // The card's own session, never whichever one the store has selected.
  const std::optional<ledger::AgentSession> target = targetSession();
  if (target) store_.live().open(target->id());
  // Requested even without a target; the empty value is passed on as it is.
  store_.requestJump(target);
}

// Retry needs a session and does nothing without one. The other kinds lead to the task as jump()
// does, also with an empty target. The check at the start covers a click that arrives after the
// model has lost its failure action.
void LiveTaskCard::runFailureAction() {
  if (!model_.failureAction) return;
  const std::optional<ledger::AgentSession> target = targetSession();
  if (model_.failureAction->kind == state::TaskFailureActionKind::Retry) {
    if (!target) return;
    store_.live().open(target->id());
    store_.retryQueue().request(*target);
    return;
  }
  if (target) store_.live().open(target->id());
  store_.requestJump(target);
}

}  // namespace velmoran::island
