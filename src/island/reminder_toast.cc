/*
 * Builds the reminder's row once and fills it from a presented model. The constructor lays out the
 * tile, texts and close button, then ends in setReminder(), which can run again to swap the
 * content in place. The close callback is fixed at construction and a swap leaves it alone.
 * Painting reads the same stored model, so the tile, symbol and border share one tint.
 */
#include "island/reminder_toast.h"

#include <QtGui/QPainter>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QGraphicsDropShadowEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "island/filled_shape.h"
#include "island/island_buttons.h"
#include "island/island_painter.h"
#include "island/symbol_icons.h"
#include "island/wrapped_label.h"

namespace velmoran::island {

ReminderToast::ReminderToast(const state::IslandReminder& reminder,
                                               std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("reminderToast"));
  setMaximumWidth(static_cast<int>(ReminderToastModel::kMaxWidth));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 10, 14, 10);
  row->setSpacing(12);

  auto* tile = new FilledShape(9, QColor(), this);
  tile->setFixedSize(32, 32);
  symbolTile_ = tile;
  // This symbol and its white last only until setReminder() runs at the end of the constructor.
  symbol_ = new SymbolView("checkmark.circle.fill", 16, Qt::white, tile);
  symbol_->setObjectName(QStringLiteral("reminderSymbol"));
  // The tile gives the symbol no layout, so it is centred by hand: a 16 px wide one lands at (32 -
  // 16) / 2 = 8.
  symbol_->move((32 - symbol_->width()) / 2, (32 - symbol_->height()) / 2);
  row->addWidget(tile, 0, Qt::AlignVCenter);

  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  title_ = new WrappedLabel(this);
  title_->setObjectName(QStringLiteral("reminderTitle"));
  title_->setFont(IslandPainter::font(font(), 13, QFont::DemiBold));
  title_->setColor(IslandPainter::qColor("#F8FAFC"));
  detail_ = new WrappedLabel(this);
  detail_->setObjectName(QStringLiteral("reminderDetail"));
  detail_->setFont(IslandPainter::font(font(), 11.5, QFont::Normal));
  detail_->setColor(IslandPainter::qColor("#94A3B8"));
  detail_->setMaximumLineCount(2);
  texts->addWidget(title_);
  texts->addWidget(detail_);
  row->addLayout(texts, 1);
  row->addSpacing(8);

  auto* close = new RoundSymbolButton(ReminderToastModel::kCloseSymbol, ReminderToastModel::kCloseLabel,
                                      {24, 11, QColor(255, 255, 255, 18), QColor(), 0, IslandPainter::qColor("#94A3B8")},
                                      this);
  close->setObjectName(QStringLiteral("dismissReminderButton"));
  // The connection owns the callback from here on; an empty one makes the click do nothing.
  connect(close, &QAbstractButton::clicked, this, [onDismiss = std::move(onDismiss)] {
    if (onDismiss) onDismiss();
  });
  row->addWidget(close, 0, Qt::AlignVCenter);

  // Black at 45 %, 16 px of blur, 6 px down; Qt's blur radius is about
  // twice the Gaussian radius the design gives.
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setColor(QColor(0, 0, 0, 115));
  shadow->setBlurRadius(32);
  shadow->setOffset(0, 6);
  setGraphicsEffect(shadow);

  // Must come last, since it writes to the tile, the symbol and both labels.
  setReminder(reminder);
}

void ReminderToast::setReminder(const state::IslandReminder& reminder) {
  model_ = presentReminderToast(reminder);
  const QColor tint = IslandPainter::qColor(model_.tint);
  QColor tileFill = tint;
  // Only this copy is thinned to 15 %; the symbol keeps the full tint.
  tileFill.setAlphaF(0.15f);
  symbolTile_->setFill(tileFill);
  symbol_->setSymbol(model_.symbol, tint);
  title_->setText(model_.title);
  detail_->setText(model_.detail);
  // New text may wrap to another height, so the layout is told, and the repaint brings the
  // border's new tint.
  updateGeometry();
  update();
}

QSize ReminderToast::sizeHint() const {
  // The height holds for the full 620 px; a narrower toast needs heightForWidth() at its own
  // width, as its texts may wrap sooner.
  return {static_cast<int>(ReminderToastModel::kMaxWidth), heightForWidth(static_cast<int>(ReminderToastModel::kMaxWidth))};
}

void ReminderToast::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QColor border = IslandPainter::qColor(model_.tint);
  border.setAlphaF(0.35f);
  IslandPainter::fillRoundedRect(painter, QRectF(rect()), 15, IslandPainter::qColor("#141926", 0.96), border, 1);
}

}  // namespace velmoran::island
