#include "island/root_view.h"

#include <algorithm>
#include <cmath>

#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include "island/compact_island.h"
#include "island/hidden_island_card.h"
#include "island/island_painter.h"
#include "island/island_top_bar.h"
#include "island/live_task_card.h"
#include "island/placeholder_cards.h"
#include "island/prototype_control_bar.h"
#include "island/simulated_reminder_toast.h"
#include "island/symbol_icons.h"
#include "state/prototype_store.h"

namespace velmoran::island {

namespace {

using Cards = RootViewModel::Cards;
using Overlay = RootViewModel::Overlay;

// The notice banner: a sparkle and one line of text on a dark capsule with
// a thin accent edge and a soft shadow below.
class NoticeBanner final : public QWidget {
 public:
  static constexpr int kShadowMargin = 16;

  NoticeBanner(const std::string& text, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("noticeBanner"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kShadowMargin + 14, kShadowMargin + 8, kShadowMargin + 14, kShadowMargin + 8);
    row->setSpacing(7);
    row->setAlignment(Qt::AlignVCenter);
    auto* symbol = new SymbolView("sparkles", 11, IslandPainter::qColor("#38BDF8"), this);
    row->addWidget(symbol);
    label_ = new QLabel(this);
    label_->setObjectName(QStringLiteral("noticeText"));
    label_->setTextFormat(Qt::PlainText);
    label_->setFont(IslandPainter::font(font(), 12, QFont::Medium));
    IslandPainter::setTextColor(*label_, IslandPainter::qColor("#F1F5F9"));
    label_->setText(QString::fromStdString(text));
    label_->setAccessibleName(label_->text());
    row->addWidget(label_);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  QString text() const { return label_->text(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule = QRectF(rect()).adjusted(kShadowMargin, kShadowMargin, -kShadowMargin, -kShadowMargin);
    // The shadow: black at 35 %, blurred 12 px, 4 px down, in a few soft rings.
    for (int ring = 6; ring >= 1; --ring) {
      const double spread = ring * 2.0;
      QColor shadow(0, 0, 0, static_cast<int>(255 * 0.35 / 6));
      IslandPainter::fillCapsule(painter, capsule.translated(0, 4).adjusted(-spread, -spread, spread, spread) &
                                              QRectF(rect()), shadow);
    }
    IslandPainter::fillCapsule(painter, capsule, IslandPainter::qColor("#151A28", 0.95));
    IslandPainter::tintedCapsuleOutline(painter, capsule, "#38BDF8", 0.28, 1);
  }

 private:
  QLabel* label_;
};

// The demo controls as a sheet over the expanded island: a dimmed backdrop
// whose click, like Escape, dismisses it.
class DemoControlsSheet final : public QWidget {
 public:
  DemoControlsSheet(state::PrototypeStore& store, std::function<void()> dismiss, QWidget* parent)
      : QWidget(parent), dismiss_(std::move(dismiss)) {
    setObjectName(QStringLiteral("demoControlsSheet"));
    setFocusPolicy(Qt::StrongFocus);
    frame_ = new QWidget(this);
    auto* layout = new QVBoxLayout(frame_);
    const int pad = PrototypeControlBar::kSheetPadding;
    layout->setContentsMargins(pad, pad, pad, pad);
    auto* bar = new PrototypeControlBar(store, frame_);
    bar->setFixedSize(PrototypeControlBar::kSheetWidth, PrototypeControlBar::kSheetHeight);
    layout->addWidget(bar, 0, Qt::AlignCenter);
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    const QSize size = frame_->sizeHint();
    frame_->setGeometry((width() - size.width()) / 2, std::max(0, (height() - size.height()) / 2), size.width(),
                        size.height());
  }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor(0, 0, 0, 140));
    IslandPainter::fillRoundedRect(painter, QRectF(frame_->geometry()), 14, IslandPainter::qColor("#151A28"),
                                   QColor(255, 255, 255, 28), 1);
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (!frame_->geometry().contains(event->position().toPoint())) dismiss_();
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape) {
      dismiss_();
      return;
    }
    QWidget::keyPressEvent(event);
  }

 private:
  std::function<void()> dismiss_;
  QWidget* frame_;
};

std::string reminderKeyOf(const state::PrototypeStore& store) {
  const auto& reminder = store.reminder().get();
  return reminder ? reminder->id.text() : std::string();
}

}  // namespace

RootView::RootView(state::PrototypeStore& store, Scheduler& scheduler, Presentation presentation, Actions actions,
                   QWidget* parent)
    : QWidget(parent), store_(store), presentation_(presentation), actions_(std::move(actions)),
      scheduler_(scheduler) {
  setObjectName(presentation == Presentation::Compact ? QStringLiteral("compactRoot")
                                                      : QStringLiteral("expandedRoot"));
  setAttribute(Qt::WA_TranslucentBackground);
  setMouseTracking(true);
  noticeKey_ = store.notice().get();
  const std::string reminder = reminderKeyOf(store);
  if (!reminder.empty()) reminderKey_ = reminder;
  lastTaskStatus_ = store.task().get().status;
  lastRouting_ = store.settingsDemo().displayRouting.get();
  lastCalibrated_ = store.settingsDemo().calibratedDisplay.get();
  lastIslandWidth_ = islandWidth();

  if (presentation_ == Presentation::Compact) {
    pill_ = new CompactIsland(store, [this] {
      if (actions_.onExpand) actions_.onExpand();
    }, this);
  } else {
    buildExpanded();
  }

  watch_.watch(store.isDemoMode());
  watch_.watch(store.isLiveMode());
  watch_.watch(store.liveSessions());
  watch_.watch(store.isTaskVisible());
  watch_.watch(store.isTaskIgnored());
  watch_.watch(store.isPanelExpanded());
  watch_.watch(store.task());
  watch_.watch(store.notice());
  watch_.watch(store.reminder());
  watch_.watch(store.isLoadingReadAloud());
  watch_.watch(store.isSpeakingReadAloud());
  watch_.watch(store.isDemoControlsPresented());
  watch_.watch(store.settingsDemo().islandWidth);
  watch_.watch(store.settingsDemo().islandHeight);
  watch_.watch(store.settingsDemo().displayRouting);
  watch_.watch(store.settingsDemo().calibratedDisplay);
  refresh();
  // A notice or a reminder already shown gets its full time from now.
  restartNoticeTimer();
  restartReminderTimer();
}

RootView::~RootView() {
  *alive_ = false;
  cancelTask(hoverTask_);
  cancelTask(noticeTask_);
  cancelTask(reminderTask_);
}

double RootView::islandWidth() const { return store_.settingsDemo().islandWidth.get(); }
double RootView::islandHeight() const { return store_.settingsDemo().islandHeight.get(); }

QSize RootView::sizeHint() const {
  if (presentation_ == Presentation::Compact) return {280, 36};
  return {static_cast<int>(std::lround(islandWidth())),
          static_cast<int>(std::lround(RootViewPresenter::reportedHeight(measuredContentHeight_, islandHeight())))};
}

void RootView::buildExpanded() {
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("islandScroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setAttribute(Qt::WA_TranslucentBackground);
  // The island's own background shows through the scroll area and the column.
  QPalette clear = palette();
  for (const auto role : {QPalette::Window, QPalette::Base}) clear.setColor(role, Qt::transparent);
  scroll_->setPalette(clear);
  scroll_->viewport()->setPalette(clear);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setWidgetResizable(false);

  column_ = new QWidget;
  column_->setObjectName(QStringLiteral("islandColumn"));
  column_->setAutoFillBackground(false);
  column_->setPalette(clear);
  auto* layout = new QVBoxLayout(column_);
  layout->setContentsMargins(static_cast<int>(RootViewPresenter::kHorizontalPadding),
                             static_cast<int>(RootViewPresenter::kTopPadding),
                             static_cast<int>(RootViewPresenter::kHorizontalPadding),
                             static_cast<int>(RootViewPresenter::kBottomPadding));
  layout->setSpacing(static_cast<int>(RootViewPresenter::kSpacing));
  layout->addWidget(new IslandTopBar(store_, [this] {
    if (actions_.onOpenSettings) actions_.onOpenSettings();
  }, column_));
  cards_ = new QWidget(column_);
  cards_->setObjectName(QStringLiteral("islandCards"));
  cardsLayout_ = new QVBoxLayout(cards_);
  cardsLayout_->setContentsMargins(0, 0, 0, 0);
  cardsLayout_->setSpacing(static_cast<int>(RootViewPresenter::kCardSpacing));
  layout->addWidget(cards_);
  scroll_->setWidget(column_);
  column_->installEventFilter(this);
}

bool RootView::eventFilter(QObject* watched, QEvent* event) {
  // The measuring layer: the column asks for a new layout whenever a card's
  // height may have changed.
  if (watched == column_ && event->type() == QEvent::LayoutRequest) {
    QMetaObject::invokeMethod(this, [this] { measure(); }, Qt::QueuedConnection);
  }
  return QWidget::eventFilter(watched, event);
}

void RootView::refresh() {
  const RootViewInput input = RootViewInput::from(store_);
  model_ = RootViewPresenter::present(input);

  if (presentation_ == Presentation::Expanded) {
    rebuildCards();
    updateOverlay();
    updateSheet();
    measure();
  }

  if (store_.notice().get() != noticeKey_) {
    noticeKey_ = store_.notice().get();
    restartNoticeTimer();
  }
  const std::string reminder = reminderKeyOf(store_);
  if (reminder != reminderKey_.value_or(std::string())) {
    reminderKey_ = reminder.empty() ? std::nullopt : std::optional<std::string>(reminder);
    restartReminderTimer();
    reminderChanged();
  }
  if (input.taskStatus != lastTaskStatus_) {
    lastTaskStatus_ = input.taskStatus;
    taskStatusChanged();
  }
  routingChanged();
  islandSizeChanged();
}

void RootView::rebuildCards() {
  std::vector<std::string> rows;
  rows.reserve(model_.liveRows.size());
  for (const auto& session : model_.liveRows) rows.push_back(session.id());
  if (builtCards_ == model_.cards && builtRows_ == rows) return;
  builtCards_ = model_.cards;
  builtRows_ = rows;

  while (QLayoutItem* item = cardsLayout_->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  const auto collapse = [this] {
    if (actions_.onCollapse) actions_.onCollapse();
  };
  const auto openSettings = [this] {
    if (actions_.onOpenSettings) actions_.onOpenSettings();
  };
  const PlaceholderActions placeholder{collapse, openSettings};
  switch (model_.cards) {
    case Cards::WaitingForProvider:
      cardsLayout_->addWidget(new WaitingForProviderCard(store_, placeholder, cards_));
      break;
    case Cards::LiveRows:
      for (const auto& session : model_.liveRows) {
        auto* card = new LiveTaskCard(store_, session, collapse, openSettings, false, cards_);
        card->setObjectName(QString::fromStdString("liveCard:" + session.id()));
        cardsLayout_->addWidget(card);
      }
      break;
    case Cards::EmptyLiveSessions:
      cardsLayout_->addWidget(new EmptySessionsCard(EmptyCardModel::Kind::LiveSessions, placeholder, cards_));
      break;
    case Cards::DemoTask:
      cardsLayout_->addWidget(new LiveTaskCard(store_, std::nullopt, collapse, openSettings, false, cards_));
      break;
    case Cards::EmptyIgnoredSessions:
      cardsLayout_->addWidget(new EmptySessionsCard(EmptyCardModel::Kind::IgnoredSessions, placeholder, cards_));
      break;
    case Cards::HiddenTask:
      cardsLayout_->addWidget(new HiddenIslandCard(store_, collapse, cards_));
      break;
  }
  // Shown now, not at the event loop's next turn, so the first measurement counts them.
  for (int i = 0; i < cardsLayout_->count(); ++i) {
    if (QWidget* card = cardsLayout_->itemAt(i)->widget()) card->setVisible(true);
  }
}

void RootView::updateOverlay() {
  const auto& reminder = store_.reminder().get();
  const std::string key = model_.overlay == Overlay::ReminderToast && reminder ? "toast:" + reminder->id.text()
                          : model_.overlay == Overlay::NoticeBanner        ? "notice:" + model_.noticeText
                                                                           : std::string();
  if (key == builtToastId_) return;
  builtToastId_ = key;
  if (overlay_) {
    overlay_->hide();
    overlay_->deleteLater();
    overlay_ = nullptr;
  }
  if (model_.overlay == Overlay::ReminderToast && reminder) {
    auto* toast = new SimulatedReminderToast(*reminder, [this] { store_.dismissReminder(); }, this);
    toast->setObjectName(QStringLiteral("reminderToast"));
    overlay_ = toast;
  } else if (model_.overlay == Overlay::NoticeBanner) {
    overlay_ = new NoticeBanner(model_.noticeText, this);
  }
  if (overlay_) {
    overlay_->show();
    placeOverlays();
  }
}

void RootView::updateSheet() {
  const bool presented = store_.isDemoControlsPresented().get();
  if (presented == (demoSheet_ != nullptr)) return;
  if (!presented) {
    demoSheet_->hide();
    demoSheet_->deleteLater();
    demoSheet_ = nullptr;
    return;
  }
  demoSheet_ = new DemoControlsSheet(store_, [this] { store_.setDemoControlsPresented(false); }, this);
  demoSheet_->show();
  demoSheet_->setFocus();
  placeOverlays();
}

void RootView::measure() {
  if (!column_) return;
  const int width = static_cast<int>(std::lround(islandWidth()));
  QLayout* layout = column_->layout();
  // A card that changed or was replaced may not have told the column yet.
  cardsLayout_->invalidate();
  layout->invalidate();
  layout->activate();
  const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
  column_->resize(width, height);
  const double measured = height;
  if (measured != measuredContentHeight_) {
    measuredContentHeight_ = measured;
    updateGeometry();
  }
  resizeEvent(nullptr);
  reportHeight();
}

void RootView::reportHeight() {
  const double height = RootViewPresenter::reportedHeight(measuredContentHeight_, islandHeight());
  if (lastReportedHeight_ == height) return;
  lastReportedHeight_ = height;
  if (actions_.onExpandedHeightChange) actions_.onExpandedHeightChange(height);
}

void RootView::placeOverlays() {
  const double shown = presentation_ == Presentation::Expanded
                           ? std::min<double>(height(), RootViewPresenter::reportedHeight(measuredContentHeight_,
                                                                                           islandHeight()))
                           : height();
  if (overlay_) {
    const bool banner = overlay_->objectName() == QLatin1String("noticeBanner");
    const QSize hint = overlay_->sizeHint();
    const int w = std::min(hint.width(), width());
    const int h = overlay_->hasHeightForWidth() ? overlay_->heightForWidth(w) : hint.height();
    // The banner's widget carries its shadow's room around the capsule.
    const int below = banner ? 16 - NoticeBanner::kShadowMargin : 14;
    overlay_->setGeometry((width() - w) / 2, static_cast<int>(shown) - h - below, w, h);
    overlay_->raise();
  }
  if (demoSheet_) {
    demoSheet_->setGeometry(rect());
    demoSheet_->raise();
  }
}

void RootView::resizeEvent(QResizeEvent*) {
  if (pill_) pill_->setGeometry(rect());
  if (scroll_) {
    const int shown = static_cast<int>(
        std::lround(RootViewPresenter::reportedHeight(measuredContentHeight_, islandHeight())));
    scroll_->setGeometry(0, 0, static_cast<int>(std::lround(islandWidth())), std::min(shown, height()));
  }
  placeOverlays();
}

void RootView::paintEvent(QPaintEvent*) {
  if (presentation_ != Presentation::Expanded || !scroll_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF area(scroll_->geometry());
  const QPainterPath shape = IslandPanelShape::path(area, RootViewPresenter::kBottomRadius);
  painter.save();
  painter.setClipPath(shape);
  QLinearGradient base(area.topLeft(), area.bottomLeft());
  base.setColorAt(0, Qt::black);
  base.setColorAt(0.35, IslandPainter::qColor("#080B12"));
  base.setColorAt(1, IslandPainter::qColor("#0C101B"));
  painter.fillRect(area, base);
  QRadialGradient glow(QPointF(area.center().x(), area.top()), 320);
  glow.setColorAt(0, IslandPainter::qColor("#38BDF8", 0.08));
  glow.setColorAt(20.0 / 320, IslandPainter::qColor("#38BDF8", 0.08));
  glow.setColorAt(1, Qt::transparent);
  painter.fillRect(area, glow);
  painter.restore();
  // The 1 px edge, inside the shape.
  const QRectF edge = area.adjusted(0.5, 0.5, -0.5, -0.5);
  QPen pen(QBrush(IslandPainter::verticalGradient(
               edge, {Qt::transparent, QColor(255, 255, 255, static_cast<int>(255 * 0.11)),
                      IslandPainter::qColor("#38BDF8", 0.14)})),
           1);
  pen.setMiterLimit(10);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(IslandPanelShape::path(edge, RootViewPresenter::kBottomRadius - 0.5));
}

void RootView::enterEvent(QEnterEvent*) {
  if (presentation_ == Presentation::Expanded) return;
  cancelTask(hoverTask_);
  if (!store_.hoverExpandEnabled().get()) return;
  replaceTask(hoverTask_, store_.hoverExpandDelay().get(), [this] {
    if (actions_.onExpand) actions_.onExpand();
  });
}

void RootView::leaveEvent(QEvent*) {
  if (presentation_ == Presentation::Expanded) return;
  cancelTask(hoverTask_);
}

void RootView::hideEvent(QHideEvent*) { cancelTask(hoverTask_); }

void RootView::showEvent(QShowEvent*) {
  if (presentation_ == Presentation::Expanded) measure();
  // Reported on every appearance, so a reopened panel takes the latest height.
  lastReportedHeight_.reset();
  reportHeight();
}

void RootView::restartNoticeTimer() {
  cancelTask(noticeTask_);
  if (!store_.notice().get()) return;
  replaceTask(noticeTask_, RootViewPresenter::kNoticeMillis / 1000.0, [this] { store_.clearNotice(); });
}

void RootView::restartReminderTimer() {
  cancelTask(reminderTask_);
  if (!store_.reminder().get()) return;
  replaceTask(reminderTask_, RootViewPresenter::kReminderMillis / 1000.0, [this] { store_.dismissReminder(); });
}

void RootView::taskStatusChanged() {
  if (presentation_ != Presentation::Compact) return;
  if (RootViewPresenter::expandsOnTaskStatus(lastTaskStatus_, store_.isTaskIgnored().get()) && actions_.onExpand) {
    actions_.onExpand();
  }
}

void RootView::reminderChanged() {
  if (presentation_ != Presentation::Compact) return;
  if (RootViewPresenter::expandsOnReminder(reminderKey_.has_value(), store_.isTaskIgnored().get()) &&
      actions_.onExpand) {
    actions_.onExpand();
  }
}

void RootView::routingChanged() {
  const auto& settings = store_.settingsDemo();
  if (settings.displayRouting.get() == lastRouting_ && settings.calibratedDisplay.get() == lastCalibrated_) return;
  lastRouting_ = settings.displayRouting.get();
  lastCalibrated_ = settings.calibratedDisplay.get();
  if (actions_.onDisplayRoutingChange) actions_.onDisplayRoutingChange();
}

void RootView::islandSizeChanged() {
  if (islandWidth() != lastIslandWidth_) {
    lastIslandWidth_ = islandWidth();
    if (presentation_ == Presentation::Expanded) measure();
    // A new width reports the height even when it stays the same.
    lastReportedHeight_.reset();
  }
  reportHeight();
  resizeEvent(nullptr);
}

void RootView::replaceTask(Scheduler::TaskId& slot, double delaySeconds, std::function<void()> action) {
  cancelTask(slot);
  Scheduler::TaskId* target = &slot;
  slot = scheduler_.schedule(delaySeconds, [alive = std::weak_ptr<bool>(alive_), target, action = std::move(action)] {
    const auto held = alive.lock();
    if (!held || !*held) return;
    *target = 0;
    action();
  });
}

void RootView::cancelTask(Scheduler::TaskId& slot) {
  if (slot != 0) scheduler_.cancel(slot);
  slot = 0;
}

}  // namespace velmoran::island
