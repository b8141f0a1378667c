#include "island/root_view.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <ranges>

#include <QtGui/QContextMenuEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLayoutItem>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include "island/compact_interaction.h"
#include "island/compact_island.h"
#include "island/hidden_task_card.h"
#include "island/island_app_menu.h"
#include "island/island_menu.h"
#include "island/island_painter.h"
#include "island/island_top_bar.h"
#include "island/live_task_card.h"
#include "island/placeholder_cards.h"
#include "island/demo_control_bar.h"
#include "island/reminder_toast.h"
#include "island/symbol_icons.h"
#include "island/wrapped_label.h"
#include "ledger/session_reducer.h"
#include "platform/clock.h"
#include "state/app_state.h"
#include "state/compact_session_selector.h"

namespace velmoran::island {

namespace {

using Cards = RootViewModel::Cards;
using Overlay = RootViewModel::Overlay;

// The notice banner: a sparkle and the text on a dark capsule with a thin
// accent edge and a soft shadow below. A text wider than the island wraps
// within the banner, whose ends stay as round as a one-line capsule's, so
// the whole notice can be read.
class NoticeBanner final : public QWidget {
 public:
  static constexpr int kShadowMargin = 16;
  static constexpr int kPaddingX = 14, kPaddingY = 8;
  // A text longer than this many lines is cut with "…": an outside text
  // never takes the island.
  static constexpr int kMaxLines = 6;

  NoticeBanner(const std::string& text, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("noticeBanner"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kShadowMargin + kPaddingX, kShadowMargin + kPaddingY, kShadowMargin + kPaddingX,
                            kShadowMargin + kPaddingY);
    row->setSpacing(7);
    // The symbol centred beside the text's lines; the text takes the banner's
    // whole height, which its lines decide.
    auto* symbol = new SymbolView("sparkles", 11, IslandPainter::qColor("#38BDF8"), this);
    row->addWidget(symbol, 0, Qt::AlignVCenter);
    label_ = new WrappedLabel(this);
    label_->setObjectName(QStringLiteral("noticeText"));
    label_->setFont(IslandPainter::font(font(), 12, QFont::Medium));
    label_->setMaximumLineCount(kMaxLines);
    IslandPainter::setTextColor(*label_, IslandPainter::qColor("#F1F5F9"));
    label_->setText(text);
    label_->setAccessibleName(label_->text());
    row->addWidget(label_, 1);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  QString text() const { return label_->text(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule = QRectF(rect()).adjusted(kShadowMargin, kShadowMargin, -kShadowMargin, -kShadowMargin);
    const double radius = (QFontMetricsF(label_->font()).height() + 2 * kPaddingY) / 2;
    // The shadow: black at 35 %, blurred 12 px, 4 px down, in a few soft rings.
    for (int ring = 6; ring >= 1; --ring) {
      const double spread = ring * 2.0;
      QColor shadow(0, 0, 0, static_cast<int>(255 * 0.35 / 6));
      IslandPainter::fillRoundedRect(
          painter, capsule.translated(0, 4).adjusted(-spread, -spread, spread, spread) & QRectF(rect()),
          radius + spread, shadow);
    }
    IslandPainter::fillRoundedRect(painter, capsule, radius, IslandPainter::qColor("#151A28", 0.95),
                                   IslandPainter::qColor("#38BDF8", 0.28), 1);
  }

 private:
  WrappedLabel* label_;
};

// The demo controls as a sheet over the expanded island: a dimmed backdrop
// whose click, like Escape, dismisses it, and the control bar whole (its
// controls and padding) near the island's top, where it stays while the
// island's height changes: its buttons never move under the pointer.
class DemoControlsSheet final : public QWidget {
 public:
  // Between the island's edges and the bar.
  static constexpr int kMargin = 12;
  // The least the island takes while the sheet shows: the bar and its margin.
  static constexpr QSize kLeastIsland{DemoControlBar::kSheetWidth + 2 * DemoControlBar::kSheetPadding + 2 * kMargin,
                                      DemoControlBar::kSheetHeight + 2 * DemoControlBar::kSheetPadding + 2 * kMargin};

  DemoControlsSheet(state::AppState& store, std::function<void()> dismiss, QWidget* parent)
      : QWidget(parent), dismiss_(std::move(dismiss)) {
    setObjectName(QStringLiteral("demoControlsSheet"));
    setFocusPolicy(Qt::StrongFocus);
    bar_ = new DemoControlBar(store, this);
    // The sheet's rounded frame shows behind its controls.
    bar_->setAutoFillBackground(false);
  }

 protected:
  void resizeEvent(QResizeEvent*) override { bar_->move((width() - bar_->width()) / 2, kMargin); }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor(0, 0, 0, 140));
    IslandPainter::fillRoundedRect(painter, QRectF(bar_->geometry()), 14, IslandPainter::qColor("#151A28"),
                                   QColor(255, 255, 255, 28), 1);
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (!bar_->geometry().contains(event->position().toPoint())) dismiss_();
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
  DemoControlBar* bar_;
};

// The room below the toast's or the banner's body, and between the card
// list's end and the body.
constexpr int kBannerBelow = 16;
constexpr int kToastBelow = 14;
constexpr int kOverlayGap = 8;

bool isBanner(const QWidget* overlay) { return overlay->objectName() == QLatin1String("noticeBanner"); }
int belowOverlay(const QWidget* overlay) { return isBanner(overlay) ? kBannerBelow : kToastBelow; }

std::string reminderKeyOf(const state::AppState& store) {
  const auto& reminder = store.reminders().shown().get();
  return reminder ? reminder->id.text() : std::string();
}

}  // namespace

RootView::RootView(state::AppState& store, Scheduler& scheduler, Presentation presentation, Actions actions,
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
  lastRouting_ = store.preferences().settings().displayRouting.get();
  lastCalibrated_ = store.preferences().settings().calibratedDisplay.get();
  lastIslandWidth_ = islandWidth();
  lastIslandHeight_ = islandHeight();

  if (presentation_ == Presentation::Compact) {
    pill_ = new CompactIsland(store, [this] {
      if (actions_.onExpand) actions_.onExpand();
    }, this);
  } else {
    buildExpanded();
  }

  watch_.watch(store.isDemoMode());
  watch_.watch(store.live().isLiveMode());
  watch_.watch(store.live().sessions());
  watch_.watch(store.isTaskVisible());
  watch_.watch(store.isTaskIgnored());
  watch_.watch(store.isPanelExpanded());
  watch_.watch(store.task());
  watch_.watch(store.notice());
  watch_.watch(store.shortcutNotice());
  watch_.watch(store.reminders().shown());
  watch_.watch(store.isLoadingReadAloud());
  watch_.watch(store.isSpeakingReadAloud());
  watch_.watch(store.isDemoControlsPresented());
  watch_.watch(store.preferences().settings().islandWidth);
  watch_.watch(store.preferences().settings().islandHeight);
  watch_.watch(store.preferences().settings().displayRouting);
  watch_.watch(store.preferences().settings().calibratedDisplay);
  refresh();
  // A notice or a reminder already shown gets its full time from now.
  restartNoticeTimer();
  restartReminderTimer();
}

RootView::~RootView() {
  *alive_ = false;
  // The cards go while the view can still take their last signals.
  column_ = nullptr;
  topBar_ = nullptr;
  builtCards_.clear();
  delete scroll_;
  scroll_ = nullptr;
  cancelTask(hoverTask_);
  cancelTask(noticeTask_);
  cancelTask(reminderTask_);
}

double RootView::islandWidth() const {
  double wanted = store_.preferences().settings().islandWidth.get();
  if (demoSheet_) wanted = std::max<double>(wanted, DemoControlsSheet::kLeastIsland.width());
  return room_ ? std::min<double>(wanted, room_->width()) : wanted;
}

double RootView::islandHeight() const {
  const double wanted = store_.preferences().settings().islandHeight.get();
  return room_ ? std::min<double>(wanted, room_->height()) : wanted;
}

void RootView::setRoom(QSize room) {
  if (room_ == room) return;
  room_ = room;
  islandSizeChanged();
}

QSize RootView::sizeHint() const {
  if (presentation_ == Presentation::Compact) return {280, 36};
  return {static_cast<int>(std::lround(islandWidth())), static_cast<int>(std::lround(wantedHeight()))};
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

  // The column has no layout: the rows are placed by measure(), which
  // knows the heights of the rows that have no card.
  column_ = new QWidget;
  column_->setObjectName(QStringLiteral("islandColumn"));
  column_->setAutoFillBackground(false);
  column_->setPalette(clear);
  topBar_ = new IslandTopBar(store_, [this] {
    if (actions_.onOpenSettings) actions_.onOpenSettings();
  }, column_);
  topBar_->installEventFilter(this);
  scroll_->setWidget(column_);
  QScrollBar* bar = scroll_->verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, [this] {
    if (measuring_) return;
    // The user's own scrolling ends the following of a reminder's card.
    if (!ownScroll_) reminderReleased_ = true;
    anchorKey_.clear();
    measure();
  });
}

bool RootView::eventFilter(QObject* watched, QEvent* event) {
  // Unmapped (a screen locker covers it), the island shows nothing: what it
  // drew is new again, from the first frame after it maps.
  if (event->type() == QEvent::Expose && watched == window()->windowHandle()) {
    if (!window()->windowHandle()->isExposed()) {
      wholeSince_.clear();
      if (pill_) pill_->forgetDrawn();
    } else {
      noteWholeApprovals();
    }
  }
  // The panel moved on the screen: so did every card in it.
  if (event->type() == QEvent::Move && watched == window()) noteWholeApprovals();
  // The panel's window sees every press before the widget under it does.
  if (event->type() == QEvent::MouseButtonPress && watched == window()->windowHandle()) {
    notePress(mapFrom(window(), static_cast<QMouseEvent*>(event)->position().toPoint()));
    return false;
  }
  // A card whose approval came into whole view is seen from the frame that paints it.
  if (event->type() == QEvent::Paint) {
    for (const auto& [key, card] : builtCards_) {
      if (card != watched) continue;
      notePainted(key, *card);
      break;
    }
  }
  // A card or the top bar whose own layout changed may have a new height;
  // the column itself is never watched, so laying it out asks for nothing.
  if (event->type() == QEvent::LayoutRequest && watched != column_) queueMeasure();
  return QWidget::eventFilter(watched, event);
}

void RootView::refresh() {
  const RootViewInput input = RootViewInput::from(store_);
  model_ = RootViewPresenter::present(input);

  if (presentation_ == Presentation::Expanded) {
    const bool rowsChanged = updateRows();
    const bool overlayChanged = updateOverlay();
    updateSheet();
    if (rowsChanged || overlayChanged) measure();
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
    // The new reminder's card comes into view.
    if (presentation_ == Presentation::Expanded && !measuring_) measure();
  }
  if (input.taskStatus != lastTaskStatus_) {
    lastTaskStatus_ = input.taskStatus;
    taskStatusChanged();
  }
  routingChanged();
  islandSizeChanged();
}

bool RootView::updateRows() {
  std::vector<std::string> keys;
  switch (model_.cards) {
    case Cards::WaitingForProvider: keys = {"waiting"}; break;
    case Cards::LiveRows:
      keys.reserve(model_.liveRows.size());
      for (const auto& session : model_.liveRows) keys.push_back("live:" + session.id());
      break;
    case Cards::EmptyLiveSessions: keys = {"empty-live"}; break;
    case Cards::DemoTask: keys = {"demo"}; break;
    case Cards::EmptyIgnoredSessions: keys = {"empty-ignored"}; break;
    case Cards::HiddenTask: keys = {"hidden"}; break;
  }
  // A card follows its own session's changes; only a new list of rows is ours.
  if (keys == rowKeys_) return false;
  rowKeys_ = std::move(keys);
  rowIndex_.clear();
  rowIndex_.reserve(rowKeys_.size());
  for (std::size_t i = 0; i < rowKeys_.size(); ++i) rowIndex_.emplace(rowKeys_[i], i);
  std::erase_if(measuredHeights_, [this](const auto& entry) { return !rowIndex_.contains(entry.first); });
  // A card hidden, ignored or gone takes its pick with it.
  if (picked_ && !rowIndex_.contains(picked_->key)) picked_.reset();
  return true;
}

QMenu* RootView::makeContextMenu() {
  auto* menu = new IslandMenu(this);
  menu->setObjectName(QStringLiteral("islandContextMenu"));
  const bool compact = presentation_ == Presentation::Compact;
  if (compact) {
    menu->addAction(QStringLiteral("展开灵动岛面板"), menu, [expand = actions_.onExpand] {
      if (expand) expand();
    });
  }
  IslandAppMenu::addEntries(*menu, store_,
                            {compact ? actions_.onExpand : std::function<void()>(), actions_.onOpenSettings,
                             actions_.onOpenWelcome});
  IslandAppMenu::addQuit(*menu);
  return menu;
}

void RootView::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = makeContextMenu();
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

QWidget* RootView::makeCard(std::size_t row) {
  const auto collapse = [this] {
    if (actions_.onCollapse) actions_.onCollapse();
  };
  const auto openSettings = [this] {
    if (actions_.onOpenSettings) actions_.onOpenSettings();
  };
  const PlaceholderActions placeholder{collapse, openSettings};
  switch (model_.cards) {
    case Cards::WaitingForProvider: return new WaitingForProviderCard(store_, placeholder, column_);
    case Cards::LiveRows: {
      const ledger::AgentSession& session = model_.liveRows[row];
      auto* card = new LiveTaskCard(store_, session, collapse, openSettings, false, column_);
      card->setObjectName(QString::fromStdString("liveCard:" + session.id()));
      return card;
    }
    case Cards::EmptyLiveSessions:
      return new EmptySessionsCard(EmptyCardModel::Kind::LiveSessions, placeholder, column_);
    case Cards::DemoTask: return new LiveTaskCard(store_, std::nullopt, collapse, openSettings, false, column_);
    case Cards::EmptyIgnoredSessions:
      return new EmptySessionsCard(EmptyCardModel::Kind::IgnoredSessions, placeholder, column_);
    case Cards::HiddenTask: return new HiddenTaskCard(store_, collapse, column_);
  }
  return nullptr;
}

bool RootView::updateOverlay() {
  const auto& reminder = store_.reminders().shown().get();
  const std::string key = model_.overlay == Overlay::ReminderToast && reminder ? "toast:" + reminder->id.text()
                          : model_.overlay == Overlay::NoticeBanner        ? "notice:" + model_.noticeText
                                                                           : std::string();
  if (key == builtToastId_) return false;
  builtToastId_ = key;
  if (overlay_) {
    overlay_->hide();
    overlay_->deleteLater();
    overlay_ = nullptr;
  }
  if (model_.overlay == Overlay::ReminderToast && reminder) {
    auto* toast = new ReminderToast(*reminder, [this] { store_.reminders().dismiss(); }, this);
    toast->setObjectName(QStringLiteral("reminderToast"));
    overlay_ = toast;
  } else if (model_.overlay == Overlay::NoticeBanner) {
    overlay_ = new NoticeBanner(model_.noticeText, this);
  }
  if (overlay_) overlay_->show();
  return true;
}

void RootView::updateSheet() {
  const bool presented = store_.isDemoControlsPresented().get();
  if (presented == (demoSheet_ != nullptr)) return;
  if (!presented) {
    demoSheet_->hide();
    demoSheet_->deleteLater();
    demoSheet_ = nullptr;
    islandSizeChanged();
    return;
  }
  demoSheet_ = new DemoControlsSheet(store_, [this] { store_.setDemoControlsPresented(false); }, this);
  // The island grows to hold the sheet whole, and back as it goes.
  islandSizeChanged();
  demoSheet_->show();
  demoSheet_->setFocus();
  placeOverlays();
}

namespace {

// The height a layout would give `widget` at `width`.
int heightAt(QWidget& widget, int width) {
  const QWidgetItem item(&widget);
  return std::max(0, item.hasHeightForWidth() ? item.heightForWidth(width) : item.sizeHint().height());
}

// How far beyond the viewport cards are kept, so a short scroll finds them built.
constexpr int kBuildMargin = 240;
// A row's height before any card has been measured.
constexpr int kFirstEstimate = 96;

}  // namespace

void RootView::queueMeasure() {
  if (measureQueued_ || !column_) return;
  measureQueued_ = true;
  QMetaObject::invokeMethod(this, [this] {
    if (measureQueued_) measure();
  }, Qt::QueuedConnection);
}

void RootView::measure() {
  measureQueued_ = false;
  if (!column_ || measuring_) return;
  measuring_ = true;
  ++measurePasses_;
  const int width = static_cast<int>(std::lround(islandWidth()));
  const int pad = static_cast<int>(RootViewPresenter::kHorizontalPadding);
  const int inner = std::max(0, width - 2 * pad);
  const int topBarHeight = heightAt(*topBar_, inner);
  topBar_->setGeometry(pad, static_cast<int>(RootViewPresenter::kTopPadding), inner, topBarHeight);
  const int firstTop =
      static_cast<int>(RootViewPresenter::kTopPadding + RootViewPresenter::kSpacing) + topBarHeight;
  const int spacing = static_cast<int>(RootViewPresenter::kCardSpacing);
  const int span = std::max(1, static_cast<int>(std::lround(islandHeight() - overlayRoom())));
  QScrollBar* bar = scroll_->verticalScrollBar();
  // A card no longer followed (its request answered) is no longer held.
  if (!anchoredFollow_.empty() && followedKey() != anchoredFollow_) anchoredFollow_.clear();

  int height = 0;
  // Each round measures the cards just built; a round that builds none is the last.
  for (int round = 0; round < 8; ++round) {
    int smallest = 0;
    for (const auto& [key, card] : builtCards_) {
      const int measured = heightAt(*card, inner);
      measuredHeights_[key] = measured;
      if (smallest == 0 || measured < smallest) smallest = measured;
    }
    if (smallest > 0) estimatedRowHeight_ = smallest;
    const int estimate = estimatedRowHeight_ > 0 ? estimatedRowHeight_ : kFirstEstimate;
    rowTops_.resize(rowKeys_.size());
    rowHeights_.resize(rowKeys_.size());
    int y = firstTop;
    for (std::size_t i = 0; i < rowKeys_.size(); ++i) {
      const auto known = measuredHeights_.find(rowKeys_[i]);
      rowTops_[i] = y;
      rowHeights_[i] = known != measuredHeights_.end() ? known->second : estimate;
      y += rowHeights_[i] + spacing;
    }
    if (!rowKeys_.empty()) y -= spacing;
    height = y + static_cast<int>(RootViewPresenter::kBottomPadding);
    column_->resize(width, height);
    // The row at the top of the viewport stays put while rows above it
    // change height or order; a followed card stays put wherever it lies.
    if (const auto anchor = rowIndex_.find(anchorKey_);
        anchor != rowIndex_.end() && (bar->value() > 0 || anchorKey_ == anchoredFollow_)) {
      bar->setValue(rowTops_[anchor->second] + anchorOffset_);
    }
    if (!buildVisibleRows(span)) break;
  }
  for (const auto& [key, card] : builtCards_) {
    const std::size_t row = rowIndex_.at(key);
    card->setGeometry(pad, rowTops_[row], inner, rowHeights_[row]);
  }
  // Remember the row at the viewport's top for the next pass, or the card
  // followed where it shows: agents' events reorder the list around it
  // while the user reads its request, and it stays where they read it.
  const auto top = std::partition_point(rowTops_.begin(), rowTops_.end(),
                                        [value = bar->value()](int rowTop) { return rowTop <= value; });
  const auto followed = followedInView();
  anchoredFollow_ = followed.value_or(std::string());
  if (followed) {
    anchorKey_ = *followed;
    anchorOffset_ = bar->value() - rowTops_[rowIndex_.at(*followed)];
  } else if (top != rowTops_.begin()) {
    const auto row = static_cast<std::size_t>(top - rowTops_.begin()) - 1;
    anchorKey_ = rowKeys_[row];
    anchorOffset_ = bar->value() - rowTops_[row];
  } else {
    anchorKey_.clear();
  }

  const double measured = height;
  if (measured != measuredContentHeight_) {
    measuredContentHeight_ = measured;
    updateGeometry();
  }
  measuring_ = false;
  resizeEvent(nullptr);
  reportHeight();
  revealAnswerControls();
  noteWholeApprovals();
}

void RootView::revealAnswerControls() {
  if (!scroll_ || !isVisible() || scroll_->height() <= 0) return;
  std::vector<std::pair<std::size_t, QWidget*>> built;
  for (const auto& [key, card] : builtCards_) built.emplace_back(rowIndex_.at(key), card);
  std::ranges::sort(built);
  QScrollBar* bar = scroll_->verticalScrollBar();
  const int top = bar->value();
  const int bottom = top + scroll_->height();
  const int margin = static_cast<int>(RootViewPresenter::kBottomPadding);
  // While a reminder lasts its card is the one kept in view; the controls
  // shown meanwhile count as followed.
  const std::optional<int> reminderTarget = reminderScrollTarget();
  std::optional<int> target = reminderTarget;
  for (const auto& [row, card] : built) {
    const std::string& key = rowKeys_[row];
    const auto* controls = card->findChild<CompactInteraction*>();
    // Only a request that waits for the user is brought into view; an
    // answer's outcome is left where the list has it.
    if (controls == nullptr || !controls->isVisibleTo(card) ||
        controls->interaction().delivery != state::DeliveryState::Idle) {
      answering_.erase(key);
      continue;
    }
    // Only a card the user sees is followed; one built beyond the viewport
    // waits to be scrolled to.
    const bool inView = rowTops_[row] < bottom && rowTops_[row] + rowHeights_[row] > top;
    if (!inView || !answering_.insert(key).second || target || reminderTarget) continue;
    if (QLayout* layout = card->layout()) layout->activate();
    const QRect box(controls->mapTo(column_, QPoint()), controls->size());
    if (box.top() >= top && box.bottom() < bottom) continue;
    const int span = bottom - top;
    const int lowerEnd = box.bottom() + 1 + margin - span;
    if (box.height() + 2 * margin > span) {
      target = lowerEnd;
    } else {
      target = box.top() < top ? box.top() - margin : std::min(box.top() - margin, lowerEnd);
    }
  }
  if (target && *target != top) scrollTo(*target);
}

void RootView::scrollTo(int value) {
  QScrollBar* bar = scroll_->verticalScrollBar();
  ownScroll_ = true;
  bar->setValue(std::clamp(value, 0, bar->maximum()));
  ownScroll_ = false;
}

std::optional<RootView::Follow> RootView::follow() const {
  const auto& reminder = store_.reminders().shown().get();
  // Only a waiting session's reminder asks the user for something on its
  // card; without one, the status that expanded the island does.
  Follow follow;
  if (reminder && reminder->sessionID && reminder->kind != state::IslandReminderKind::Completion &&
      reminder->kind != state::IslandReminderKind::Failure) {
    follow = {reminder->id.text(), "live:" + *reminder->sessionID};
  } else if (!followedTask_.empty()) {
    follow = {"task:" + followedTask_, followedTask_};
  } else if (const auto waiting = reminder ? waitingRow() : std::nullopt) {
    // A reminder that asks nothing (a finished or failed session) never
    // takes the request that waits for the user out of view: the island it
    // opens keeps the one the pill names.
    follow = {reminder->id.text() + "/" + *waiting, *waiting};
  } else {
    return std::nullopt;
  }
  // A new request on the card is a new reason; the one followed ends once
  // it is answered.
  const auto interaction = interactionOfRow(follow.key);
  if (interaction && interaction->requestID) follow.reason += "/" + *interaction->requestID;
  follow.answered = interaction && interaction->delivery != state::DeliveryState::Idle;
  return follow;
}

std::optional<std::string> RootView::followedKey() const {
  const auto current = follow();
  if (!current || current->answered || (current->reason == followedReminder_ && reminderReleased_)) {
    return std::nullopt;
  }
  return current->key;
}

std::optional<std::string> RootView::followedInView() const {
  const auto key = followedKey();
  if (!key) return std::nullopt;
  const auto row = rowIndex_.find(*key);
  if (row == rowIndex_.end() || !builtCards_.contains(*key)) return std::nullopt;
  const int top = scroll_->verticalScrollBar()->value();
  const int rowTop = rowTops_[row->second];
  if (rowTop >= top + scroll_->height() || rowTop + rowHeights_[row->second] <= top) return std::nullopt;
  return key;
}

std::optional<std::string> RootView::waitingRow() const {
  if (model_.cards != Cards::LiveRows) return std::nullopt;
  const auto latest = state::CompactSessionSelector::latest(model_.liveRows, store_.interactions().answeredSessionIDs());
  if (!latest || !ledger::SessionReducer::isWaiting(latest->state)) return std::nullopt;
  std::string key = "live:" + latest->id();
  const auto interaction = interactionOfRow(key);
  if (!interaction || interaction->delivery != state::DeliveryState::Idle) return std::nullopt;
  return key;
}

void RootView::endFollowing() {
  const auto current = follow();
  if (!current) return;
  followedReminder_ = current->reason;
  reminderReleased_ = true;
}

std::optional<int> RootView::reminderScrollTarget() {
  const auto current = follow();
  if (!current) return std::nullopt;
  if (current->reason != followedReminder_) {
    followedReminder_ = current->reason;
    reminderReleased_ = false;
  }
  if (current->answered) reminderReleased_ = true;
  if (reminderReleased_) return std::nullopt;
  const std::string& key = current->key;
  const auto row = rowIndex_.find(key);
  if (row == rowIndex_.end()) return std::nullopt;
  const int margin = static_cast<int>(RootViewPresenter::kBottomPadding);
  const auto built = builtCards_.find(key);
  // Not built yet: scrolled near, the next pass builds and places it.
  if (built == builtCards_.end()) return rowTops_[row->second] - margin;
  QWidget* card = built->second;
  if (QLayout* layout = card->layout()) layout->activate();
  // From the card's top (its title) to the end of its answer controls.
  QRect box(card->geometry().topLeft(), card->size());
  if (const auto* controls = card->findChild<CompactInteraction*>(); controls && controls->isVisibleTo(card)) {
    box.setBottom(controls->mapTo(column_, QPoint(0, controls->height())).y() - 1);
  }
  const int top = scroll_->verticalScrollBar()->value();
  const int span = scroll_->height();
  const int lowerEnd = box.bottom() + 1 + margin - span;
  if (box.height() + 2 * margin > span) return lowerEnd;
  if (box.top() - margin >= top && box.bottom() + margin < top + span) return top;
  return box.top() < top ? box.top() - margin : std::min(box.top() - margin, lowerEnd);
}

std::optional<state::CardInteraction> RootView::interactionOfRow(const std::string& key) const {
  constexpr std::string_view kLive = "live:";
  if (!key.starts_with(kLive)) return store_.task().get().interaction;
  const auto& held = store_.interactions().live().get();
  const auto it = held.find(key.substr(kLive.size()));
  if (it == held.end()) return std::nullopt;
  return it->second;
}

std::string RootView::sessionOfRow(const std::string& key) {
  constexpr std::string_view kLive = "live:";
  return key.starts_with(kLive) ? key.substr(kLive.size()) : std::string(state::IslandView::kDemoCard);
}

QRect RootView::visibleArea() const {
  const QWidget* viewport = scroll_->viewport();
  QRect visible = QRect(viewport->mapTo(this, QPoint()), viewport->size()) & rect();
  if (const QScreen* display = screen()) {
    visible &= QRect(mapFromGlobal(display->geometry().topLeft()), display->geometry().size());
  }
  return visible;
}

std::optional<RootView::ApprovalBoxes> RootView::approvalBoxes(const QWidget& card) const {
  const auto* controls = card.findChild<CompactInteraction*>();
  if (controls == nullptr || !controls->isVisibleTo(this)) return std::nullopt;
  const QRect box = controls->approvalChoicesBox();
  if (box.isEmpty()) return std::nullopt;
  const QRect choices(controls->mapTo(this, box.topLeft()), box.size());
  const QPoint cardTop = card.mapTo(this, QPoint());
  return ApprovalBoxes{choices, QRect(cardTop, QPoint(cardTop.x() + card.width() - 1, choices.bottom()))};
}

void RootView::noteWholeApprovals() {
  if (!scroll_ || demoSheet_ || !isVisible()) {
    wholeSince_.clear();
    return;
  }
  const QRect visible = visibleArea();
  std::erase_if(wholeSince_, [this](const auto& entry) { return !builtCards_.contains(entry.first); });
  for (const auto& [key, card] : builtCards_) {
    const auto boxes = approvalBoxes(*card);
    const auto seen = wholeSince_.find(key);
    if (!boxes || coveredBox(boxes->card & visible)) {
      if (seen != wholeSince_.end()) wholeSince_.erase(seen);
      continue;
    }
    // Where it was seen it keeps its time, whatever layouts no frame drew.
    if (seen != wholeSince_.end() && seen->second.at == card->mapToGlobal(QPoint())) continue;
    // Painted again, so its next frame stamps it.
    if (visible.contains(boxes->card)) card->update();
  }
}

void RootView::notePainted(const std::string& key, const QWidget& card) {
  const QWindow* handle = window()->windowHandle();
  if (!scroll_ || demoSheet_ || handle == nullptr || !handle->isExposed()) return;
  const auto boxes = approvalBoxes(card);
  if (!boxes) return;
  const QPoint at = card.mapToGlobal(QPoint());
  const auto seen = wholeSince_.find(key);
  if (!visibleArea().contains(boxes->card) || coveredBox(boxes->card)) {
    // Drawn in part elsewhere, it moved in the user's sight; in part where
    // it was (a banner taking room a moment), it did not.
    if (seen != wholeSince_.end() && seen->second.at != at) wholeSince_.erase(seen);
    return;
  }
  if (seen == wholeSince_.end() || !seen->second.since || seen->second.at != at) {
    wholeSince_[key] = {at, scheduler_.clock().continuousNow()};
  }
}

void RootView::setCoveredArea(const QRegion& area) {
  if (area == covered_) return;
  covered_ = area;
  if (pill_) {
    // Covered or uncovered, what the pill names counts from its next frame.
    const bool under = covered_.intersects(pill_->geometry());
    if (under != pillCovered_) {
      pillCovered_ = under;
      pill_->forgetDrawn();
      pill_->update();
    }
  }
  noteWholeApprovals();
}

void RootView::forgetSeenUnder(const QRegion& area) {
  if (area.isEmpty()) return;
  if (pill_ && area.intersects(pill_->geometry())) {
    pill_->forgetDrawn();
    pill_->update();
  }
  for (const auto& [key, card] : builtCards_) {
    const auto boxes = approvalBoxes(*card);
    if (!boxes || !area.intersects(boxes->card) || !wholeSince_.erase(key)) continue;
    card->update();
  }
}

state::IslandView RootView::islandView() const {
  state::IslandView view;
  if (presentation_ == Presentation::Compact) {
    if (auto named = pill_ ? pill_->shownApproval() : std::nullopt) {
      if (pillCovered_) {
        named->covered = true;
        named->since.reset();
      }
      view.approvals.push_back(*named);
    }
    return view;
  }
  view.form = state::IslandForm::Expanded;
  view.picked = pickedCard();
  if (picked_) view.pickedRequest = picked_->request;
  if (!scroll_ || demoSheet_ || !isVisible()) return view;
  const QRect visible = visibleArea();
  std::vector<std::pair<std::size_t, state::ShownApproval>> whole;
  std::vector<std::pair<std::size_t, state::ShownApproval>> partly;
  for (const auto& [key, card] : builtCards_) {
    const auto boxes = approvalBoxes(*card);
    if (!boxes || !visible.intersects(boxes->choices)) continue;
    const auto* controls = card->findChild<CompactInteraction*>();
    const bool isWhole = visible.contains(boxes->card);
    const bool under = coveredBox(boxes->card & visible);
    // Seen since the later of the frame that drew its request and the one
    // that drew it whole where it lies now; not drawn so yet, not seen.
    std::optional<std::chrono::milliseconds> since = controls->paintedSince();
    if (isWhole) {
      const auto seen = wholeSince_.find(key);
      const bool stamped = seen != wholeSince_.end() && seen->second.since &&
                           seen->second.at == card->mapToGlobal(QPoint());
      since = stamped && since ? std::optional(std::max(*since, *seen->second.since)) : std::nullopt;
    }
    if (under) since.reset();
    state::ShownApproval shown{sessionOfRow(key), controls->interaction().requestID, since, under};
    (isWhole ? whole : partly).emplace_back(rowIndex_.at(key), std::move(shown));
  }
  std::ranges::sort(whole, {}, &decltype(whole)::value_type::first);
  std::ranges::sort(partly, {}, &decltype(partly)::value_type::first);
  for (auto& [row, shown] : whole) view.approvals.push_back(std::move(shown));
  for (auto& [row, shown] : partly) view.partlyShown.push_back(std::move(shown));
  return view;
}

std::optional<std::string> RootView::pickedCard() const {
  if (!picked_) return std::nullopt;
  return sessionOfRow(picked_->key);
}

void RootView::notePress(QPoint at) {
  if (!scroll_ || demoSheet_ || !scroll_->geometry().contains(at)) return;
  const QPoint inColumn = column_->mapFrom(this, at);
  for (const auto& [key, card] : builtCards_) {
    if (card->geometry().contains(inColumn)) {
      // The press comes before the click it makes: the request is the one
      // the user clicked for.
      const auto* controls = card->findChild<CompactInteraction*>();
      const bool waits = controls != nullptr && controls->isVisibleTo(card) &&
                         controls->interaction().delivery == state::DeliveryState::Idle;
      picked_ = Pick{key, waits ? controls->interaction().requestID : std::nullopt};
      return;
    }
  }
}

bool RootView::buildVisibleRows(int span) {
  const int value = scroll_->verticalScrollBar()->value();
  const int top = value - kBuildMargin;
  const int bottom = value + span + kBuildMargin;
  // The rows lie in order, each below the one before.
  const auto rows = std::views::iota(std::size_t{0}, rowKeys_.size());
  const auto firstRow =
      std::ranges::partition_point(rows, [&](std::size_t row) { return rowTops_[row] + rowHeights_[row] <= top; });
  const auto lastRow = std::ranges::partition_point(firstRow, rows.end(),
                                                    [&](std::size_t row) { return rowTops_[row] < bottom; });
  const auto first = static_cast<std::size_t>(firstRow - rows.begin());
  const auto last = static_cast<std::size_t>(lastRow - rows.begin());

  for (auto it = builtCards_.begin(); it != builtCards_.end();) {
    const auto row = rowIndex_.find(it->first);
    if (row != rowIndex_.end() && row->second >= first && row->second < last) {
      ++it;
      continue;
    }
    it->second->hide();
    it->second->deleteLater();
    it = builtCards_.erase(it);
  }
  bool built = false;
  for (std::size_t row = first; row < last; ++row) {
    if (builtCards_.contains(rowKeys_[row])) continue;
    QWidget* card = makeCard(row);
    card->installEventFilter(this);
    // Shown now, not at the event loop's next turn, so the measurement counts it.
    card->setVisible(true);
    builtCards_.emplace(rowKeys_[row], card);
    built = true;
  }
  return built;
}

QSize RootView::overlayBody() const {
  if (!overlay_) return {};
  const int islandW = static_cast<int>(std::lround(islandWidth()));
  const QSize hint = overlay_->sizeHint();
  if (isBanner(overlay_)) {
    // Past the island's width the text wraps, and the banner grows downwards.
    const int margins = 2 * NoticeBanner::kShadowMargin;
    const int w = std::min(hint.width(), islandW);
    return {w - margins, overlay_->heightForWidth(w) - margins};
  }
  const int w = std::min(hint.width(), islandW);
  return {w, overlay_->hasHeightForWidth() ? overlay_->heightForWidth(w) : hint.height()};
}

double RootView::overlayRoom() const {
  if (!overlay_) return 0;
  return overlayBody().height() + belowOverlay(overlay_) + kOverlayGap;
}

double RootView::shownHeight() const {
  if (presentation_ != Presentation::Expanded) return height();
  return std::min<double>(height(), wantedHeight());
}

QRect RootView::overlayRect() const {
  if (!overlay_) return {};
  const QSize body = overlayBody();
  const int islandW = static_cast<int>(std::lround(islandWidth()));
  const int bottom = static_cast<int>(shownHeight()) - belowOverlay(overlay_);
  return {(islandW - body.width()) / 2, bottom - body.height(), body.width(), body.height()};
}

double RootView::wantedHeight() const {
  const double content = RootViewPresenter::reportedHeight(measuredContentHeight_, islandHeight(), overlayRoom());
  // The demo controls show whole, however little the cards take.
  if (!demoSheet_) return content;
  return std::max(content, std::min<double>(DemoControlsSheet::kLeastIsland.height(), islandHeight()));
}

void RootView::reportHeight() {
  const double height = wantedHeight();
  if (lastReportedHeight_ == height) return;
  lastReportedHeight_ = height;
  if (actions_.onExpandedHeightChange) actions_.onExpandedHeightChange(height);
}

void RootView::placeOverlays() {
  if (overlay_) {
    const QRect body = overlayRect();
    const int margin = isBanner(overlay_) ? NoticeBanner::kShadowMargin : 0;
    overlay_->setGeometry(body.adjusted(-margin, -margin, margin, margin));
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
    // The card list ends above the toast or banner, so neither covers a card.
    const int shown = static_cast<int>(std::lround(shownHeight()));
    const int room = static_cast<int>(std::lround(overlayRoom()));
    scroll_->setGeometry(0, 0, static_cast<int>(std::lround(islandWidth())), std::max(0, shown - room));
    noteWholeApprovals();
  }
  placeOverlays();
}

void RootView::paintEvent(QPaintEvent*) {
  if (presentation_ != Presentation::Expanded || !scroll_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF area(0, 0, std::lround(islandWidth()), shownHeight());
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
  if (!store_.preferences().hoverExpandEnabled().get()) return;
  replaceTask(hoverTask_, store_.preferences().hoverExpandDelay().get(), [this] {
    if (actions_.onExpand) actions_.onExpand();
  });
}

void RootView::leaveEvent(QEvent*) {
  if (presentation_ == Presentation::Expanded) return;
  cancelTask(hoverTask_);
}

void RootView::hideEvent(QHideEvent*) {
  cancelTask(hoverTask_);
  picked_.reset();
  wholeSince_.clear();
  // What this expansion followed ends with it.
  followedTask_.clear();
  if (presentation_ == Presentation::Expanded) endFollowing();
  // The hidden island keeps the cards it shows first, and no others.
  if (presentation_ == Presentation::Expanded) scrollToTop();
}

void RootView::showEvent(QShowEvent*) {
  picked_.reset();
  // The island changed form: nothing in it has been seen yet.
  wholeSince_.clear();
  if (QWindow* handle = window()->windowHandle()) handle->installEventFilter(this);
  if (window() != this) window()->installEventFilter(this);
  if (presentation_ == Presentation::Expanded) scrollToTop();
  // Reported on every appearance, so a reopened panel takes the latest height.
  lastReportedHeight_.reset();
  reportHeight();
}

void RootView::scrollToTop() {
  // Every expansion starts at the top of the list, then follows the answer
  // controls shown in it.
  anchorKey_.clear();
  answering_.clear();
  measuring_ = true;
  scroll_->verticalScrollBar()->setValue(0);
  measuring_ = false;
  measure();
}

void RootView::restartNoticeTimer() {
  cancelTask(noticeTask_);
  if (!store_.notice().get()) return;
  replaceTask(noticeTask_, RootViewPresenter::noticeMillis(*store_.notice().get()) / 1000.0, [this] { store_.clearNotice(); });
}

void RootView::restartReminderTimer() {
  cancelTask(reminderTask_);
  if (!store_.reminders().shown().get()) return;
  replaceTask(reminderTask_, RootViewPresenter::kReminderMillis / 1000.0, [this] { store_.reminders().dismiss(); });
}

void RootView::taskStatusChanged() {
  const bool expands = RootViewPresenter::expandsOnTaskStatus(lastTaskStatus_, store_.isTaskIgnored().get());
  if (presentation_ == Presentation::Expanded) {
    // The expansion this status asks for is for the selected card's request.
    std::string key;
    if (expands && !store_.live().isLiveMode().get()) {
      key = "demo";
    } else if (const auto selected = expands ? store_.live().selectedSession() : std::nullopt) {
      key = "live:" + selected->id();
    }
    followedTask_ = key;
    if (!key.empty() && isVisible() && !measuring_) measure();
    return;
  }
  if (expands && actions_.onExpand) actions_.onExpand();
}

void RootView::reminderChanged() {
  if (presentation_ != Presentation::Compact) return;
  if (RootViewPresenter::expandsOnReminder(reminderKey_.has_value(), store_.isTaskIgnored().get()) &&
      actions_.onExpand) {
    actions_.onExpand();
  }
}

void RootView::routingChanged() {
  const auto& settings = store_.preferences().settings();
  if (settings.displayRouting.get() == lastRouting_ && settings.calibratedDisplay.get() == lastCalibrated_) return;
  lastRouting_ = settings.displayRouting.get();
  lastCalibrated_ = settings.calibratedDisplay.get();
  if (actions_.onDisplayRoutingChange) actions_.onDisplayRoutingChange();
}

void RootView::islandSizeChanged() {
  if (islandWidth() != lastIslandWidth_) {
    lastIslandWidth_ = islandWidth();
    // Heights measured at the old width no longer hold.
    measuredHeights_.clear();
    lastIslandHeight_ = islandHeight();
    if (presentation_ == Presentation::Expanded) measure();
    // A new width reports the height even when it stays the same.
    lastReportedHeight_.reset();
  } else if (islandHeight() != lastIslandHeight_) {
    // A taller island may show rows that have no card yet.
    lastIslandHeight_ = islandHeight();
    if (presentation_ == Presentation::Expanded) measure();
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
