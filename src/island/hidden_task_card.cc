/*
 * Builds the card shown in place of the hidden demo task and keeps it current. The constructor
 * lays out the widgets and sets the fixed texts; refresh then presents the task and the mode again
 * and updates the title, status and progress. It runs once at the end of construction and again
 * through the watch on either value. The progress bar is a private widget whose fields refresh
 * sets directly.
 */
#include "island/hidden_task_card.h"

#include <QtGui/QPainter>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "island/elided_label.h"
#include "island/filled_shape.h"
#include "island/island_buttons.h"
#include "island/island_painter.h"
#include "island/tool_icons.h"
#include "state/app_state.h"

namespace velmoran::island {

namespace {

// A thin progress bar in the status colour over a faint track.
class ProgressBar final : public QWidget {
 public:
  explicit ProgressBar(QWidget* parent) : QWidget(parent) {
    // Fixed in height and at most 260 wide, the bar still narrows with the card.
    setFixedHeight(4);
    setMaximumWidth(260);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override { return {260, 4}; }
  QColor color;
  double value = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QRectF track(rect());
    IslandPainter::fillCapsule(painter, track, QColor(255, 255, 255, 31));
    // The filled part is a share of the track: 0.25 of 260 is 65. At 0 it is left out, so only the
    // track shows. The value must lie within 0 to 1, which the presenter's clamp ensures.
    if (value > 0) IslandPainter::fillCapsule(painter, QRectF(0, 0, track.width() * value, track.height()), color);
  }
};

}  // namespace

HiddenTaskCard::HiddenTaskCard(state::AppState& store, std::function<void()> onCollapse, QWidget* parent)
    : QWidget(parent), store_(store) {
  setObjectName(QStringLiteral("hiddenTaskCard"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 26, 24, 26);
  column->setSpacing(10);
  column->addWidget(new CompanionBrandIcon(34, this), 0, Qt::AlignHCenter);

  auto* heading = new ElidedLabel(this);
  // Taken from the default model, as is the note further down. refresh does not set either again,
  // so a text that came to depend on the task would have to be applied there.
  heading->setText(model_.title);
  heading->setFont(IslandPainter::font(font(), 15, QFont::DemiBold));
  heading->setColor(IslandPainter::qColor("#F8FAFC"));
  heading->setAlignment(Qt::AlignCenter);
  column->addWidget(heading);

  taskTitle_ = new ElidedLabel(this);
  taskTitle_->setObjectName(QStringLiteral("hiddenTaskTitle"));
  taskTitle_->setFont(IslandPainter::font(font(), 13, QFont::Medium));
  taskTitle_->setColor(IslandPainter::qColor("#CBD5E1"));
  taskTitle_->setAlignment(Qt::AlignCenter);
  column->addWidget(taskTitle_);

  auto* statusRow = new QHBoxLayout();
  statusRow->setSpacing(7);
  // This stretch and the one at the end of the row keep the dot and texts centred together.
  statusRow->addStretch(1);
  // The colour is left unset until refresh gives the dot its status colour.
  statusDot_ = new FilledShape(FilledShape::kRound, QColor(), this);
  statusDot_->setFixedSize(7, 7);
  statusDot_->setObjectName(QStringLiteral("hiddenStatusDot"));
  statusRow->addWidget(statusDot_);
  statusText_ = new ElidedLabel(this);
  statusText_->setObjectName(QStringLiteral("hiddenStatusText"));
  statusText_->setFont(IslandPainter::font(font(), 11.5, QFont::Normal));
  statusText_->setColor(IslandPainter::qColor("#94A3B8"));
  statusRow->addWidget(statusText_);
  // The pointer into model_.note holds for this loop because model_ is not replaced before
  // refresh.
  for (const char* text : {"·", model_.note.c_str()}) {
    auto* label = new ElidedLabel(this);
    label->setText(text);
    // Copies the status text's font, which must therefore be set before this loop.
    label->setFont(statusText_->font());
    label->setColor(IslandPainter::qColor("#94A3B8"));
    statusRow->addWidget(label);
  }
  statusRow->addStretch(1);
  column->addLayout(statusRow);

  // Kept as a plain QWidget pointer because the bar's class is local to this file and the header
  // cannot name it.
  progress_ = new ProgressBar(this);
  progress_->setObjectName(QStringLiteral("hiddenProgress"));
  column->addWidget(progress_, 0, Qt::AlignHCenter);

  column->addSpacing(2);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(10);
  buttons->addStretch(1);
  auto* collapse = new IslandSecondaryButton("收起灵动岛", this);
  collapse->setObjectName(QStringLiteral("collapseButton"));
  // The callback moves into the handler, which then owns it; the parameter is empty from here on.
  // An empty callback makes the button do nothing.
  connect(collapse, &QAbstractButton::clicked, this, [onCollapse = std::move(onCollapse)] {
    if (onCollapse) onCollapse();
  });
  auto* restore = new IslandPrimaryButton("恢复任务", this);
  restore->setObjectName(QStringLiteral("restoreTaskButton"));
  connect(restore, &QAbstractButton::clicked, this, [this] { store_.live().toggleVisibility(); });
  buttons->addWidget(collapse);
  buttons->addWidget(restore);
  buttons->addStretch(1);
  column->addLayout(buttons);

  // The two values the presenter takes. The restore button needs no update of its own here.
  watch_.watch(store.task());
  watch_.watch(store.live().isLiveMode());
  // Comes last, as it writes to the title, dot, status text and bar without checking their
  // pointers.
  refresh();
}

void HiddenTaskCard::refresh() {
  model_ = presentHiddenTaskCard(store_.task().get(), store_.live().isLiveMode().get());
  taskTitle_->setText(model_.taskTitle);
  const QColor color = IslandPainter::qColor(model_.statusColor);
  statusDot_->setFill(color);
  statusText_->setText(model_.statusTitle);
  // The cast holds because the constructor puts nothing but a ProgressBar in progress_.
  // qobject_cast is no option, as the class has no Q_OBJECT.
  auto* bar = static_cast<ProgressBar*>(progress_);
  bar->color = color;
  bar->value = model_.progress;
  // In live mode the bar is hidden, and the layout gives its space back.
  bar->setVisible(model_.showsProgress);
  // The fields were set directly, with no setter to ask for a repaint.
  bar->update();
}

// Draws only the rounded panel and its faint edge; the child widgets paint themselves on top.
void HiddenTaskCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  IslandPainter::fillRoundedRect(painter, QRectF(rect()), 18, IslandPainter::qColor("#141824"),
                                 QColor(255, 255, 255, 20), 1);
}

}  // namespace velmoran::island
