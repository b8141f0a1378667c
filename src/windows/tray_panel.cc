/*
 * Draws the tray popup from small hand-painted widgets and keeps them in step with a
 * TrayPanelModel. The constructor builds the widget tree once; later a change in the store goes
 * through refresh() and sync(), which compute a new model and hand it to apply(), and apply()
 * pushes the values into the existing widgets. When the set of visible entries changes,
 * placeRows() refills the grid. Clicks come back through trigger(), which calls a host action or
 * changes the store. The pointer grab runs beside this: holdPointer() is tried on exposure, on
 * activation and by a timer, and hideEvent() ends it.
 */
#include "windows/tray_panel.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QtCore/QMetaObject>
#include <QtCore/QTimer>
#include <QtGui/QCursor>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QWindow>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include "island/elided_label.h"
#include "island/island_buttons.h"
#include "island/island_painter.h"
#include "island/plain_label.h"
#include "island/symbol_icons.h"
#include "island/tool_icons.h"
#include "island/window_palette.h"
#include "platform/gui/qt_text.h"
#include "platform/gui/x11_press_hearing.h"
#include "platform/gui/x11_window_hints.h"
#include "state/app_state.h"
#include "windows/tools_page_presenter.h"

namespace velmoran::windows {

using island::IslandPainter;

namespace {

constexpr double kRadius = 18;
constexpr int kPadding = 12;
constexpr int kSpacing = 9;
constexpr int kRowSpacing = 3;

QColor hex(const char* text, double opacity = 1) { return IslandPainter::qColor(text, opacity); }
QColor white(double opacity) { return QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity)); }

// The rows' names for tests and assistive tools, in TrayAction order.
constexpr const char* kRowNames[] = {"expandIslandRow", "timelineRow",  "taskVisibilityRow", "settingsRow",
                                     "demoControlsRow", "resetDemoRow", "welcomeRow",        "quitRow"};

QFont sized(const QWidget& widget, double pixels, QFont::Weight weight) {
  return IslandPainter::font(widget.font(), pixels, weight);
}

}  // namespace

// A filled circle (the status dot) or, with a track, a thin bar filled to a
// share (the demo card's progress).
class TrayDot final : public QWidget {
 public:
  // The widget rounds up to whole pixels while the circle keeps its exact size: 6.5 gives a 7
  // pixel widget, so the dot's edge is not cut off.
  TrayDot(QSizeF size, QWidget* parent) : QWidget(parent), size_(size) {
    setFixedSize(static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height())));
  }
  void setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
  }
  // A fraction of the bar's width from 0 to 1. It is not clamped here, so the caller keeps the
  // range.
  void setShare(double share) {
    if (share == share_) return;
    share_ = share;
    update();
  }
  // Setting a valid track turns the circle into a bar. It asks for no repaint, so it belongs to
  // the setup before the first paint.
  void setTrack(const QColor& track) { track_ = track; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!track_.isValid()) {
      IslandPainter::fillCircle(painter, QRectF(QPointF(0, 0), size_), color_);
      return;
    }
    // Only the height comes from size_. The width is the widget's own, because the layout
    // stretches the progress bar far beyond the 1 pixel it is created with.
    const QRectF bar(0, (height() - size_.height()) / 2, width(), size_.height());
    IslandPainter::fillCapsule(painter, bar, track_);
    // A share of 0.25 on a 300 pixel bar fills 75 pixels from the left. At zero the track alone is
    // drawn.
    if (share_ > 0) IslandPainter::fillCapsule(painter, QRectF(bar.topLeft(), QSizeF(bar.width() * share_, bar.height())), color_);
  }

 private:
  QSizeF size_;
  QColor color_;
  QColor track_;
  double share_ = 0;
};

// A capsule with an optional dot before its one-line text: a tool's pill
// or the card's visibility chip.
class TrayPillView final : public QWidget {
 public:
  struct Look {
    QColor dot;  // invalid: no dot
    QColor text;
    QColor fill;
    friend bool operator==(const Look&, const Look&) = default;
  };

  TrayPillView(double pixels, QFont::Weight weight, QMarginsF padding, QWidget* parent)
      : QWidget(parent), padding_(padding) {
    setFont(sized(*this, pixels, weight));
    // With a fixed policy the layout gives the pill exactly its sizeHint(), so set() has to report
    // each change that alters the hint.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }

  void set(const std::string& text, const Look& look) {
    const QString shown = qtText(text);
    if (shown == text_ && look == look_) return;
    // The size depends on the text and on whether there is a dot, not on the colours, so a change
    // of colour alone repaints without a new layout pass.
    const bool resized = shown != text_ || look.dot.isValid() != look_.dot.isValid();
    text_ = shown;
    look_ = look;
    setAccessibleName(text_);
    if (resized) updateGeometry();
    update();
  }
  const Look& look() const { return look_; }

  QSize sizeHint() const override {
    const QFontMetricsF metrics(font());
    // With side padding of 7 and a dot, the width is the text plus 7 + 7 + 5 + 4, that is 23
    // pixels more, rounded up.
    double width = padding_.left() + metrics.horizontalAdvance(text_) + padding_.right();
    if (look_.dot.isValid()) width += kDot + kGap;
    return {static_cast<int>(std::ceil(width)),
            static_cast<int>(std::ceil(padding_.top() + metrics.height() + padding_.bottom()))};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    IslandPainter::fillCapsule(painter, QRectF(rect()), look_.fill);
    // These offsets mirror the sum in sizeHint(). If one changes without the other, the text is
    // cut off or sits off centre.
    double x = padding_.left();
    if (look_.dot.isValid()) {
      IslandPainter::fillCircle(painter, QRectF(x, (height() - kDot) / 2, kDot, kDot), look_.dot);
      x += kDot + kGap;
    }
    painter.setPen(look_.text);
    painter.setFont(font());
    painter.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     text_);
  }

 private:
  static constexpr double kDot = 5;
  static constexpr double kGap = 4;
  QMarginsF padding_;
  QString text_;
  Look look_;
};

// The box around the shown card: faintly lighter, with a faint edge.
class TrayCardBox final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    IslandPainter::fillRoundedRect(painter, QRectF(rect()), 12, white(0.055), white(0.08), 1);
  }
};

// One entry: a tinted symbol tile, the title and a chevron, on a faint
// highlight while the pointer is over it; the whole row is the click area.
class TrayRowButton final : public QAbstractButton {
 public:
  TrayRowButton(const char* name, QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QString::fromLatin1(name));
    setFont(sized(*this, 13, QFont::Medium));
    setAttribute(Qt::WA_Hover);
    // Clicking an entry or pressing Tab does not move the keyboard focus onto it.
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

  void set(const TrayRow& row) {
    if (row == row_) return;
    row_ = row;
    // setText() updates the geometry itself when the title differs, so unlike in
    // TrayPillView::set() no separate call is needed.
    setText(qtText(row.title));
    setAccessibleName(text());
    update();
  }
  const TrayRow& row() const { return row_; }
  // Without the chevron the row is narrower: two of them share a line.
  void setChevron(bool shown) {
    if (shown == chevron_) return;
    chevron_ = shown;
    updateGeometry();
    update();
  }
  bool hovered() const { return hovered_; }
  // Public because TrayPanel::hideEvent() clears the highlight too, besides the enter and leave
  // events below.
  void setHovered(bool hovered) {
    if (hovered == hovered_) return;
    hovered_ = hovered;
    update();
  }

  QSize sizeHint() const override {
    const QFontMetricsF metrics(font());
    // The taller of the tile and the text line decides the height: as long as the line fits in 24
    // pixels, the row is 24 + 2 * 4.5 = 33 pixels high.
    const double content = std::max(kTile, metrics.height());
    // Without the chevron the row needs the text plus 16 + 24 + 10 = 50 pixels; the chevron adds
    // 10 + 12, making it 72.
    const double width =
        2 * kPadX + kTile + kGap + metrics.horizontalAdvance(text()) + (chevron_ ? kGap + kChevron : 0);
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(content + 2 * kPadY))};
  }

 protected:
  void enterEvent(QEnterEvent* event) override {
    setHovered(true);
    QAbstractButton::enterEvent(event);
  }
  void leaveEvent(QEvent* event) override {
    setHovered(false);
    QAbstractButton::leaveEvent(event);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(rect());
    if (hovered_) IslandPainter::fillRoundedRect(painter, box, 9, white(0.08));
    const QColor tint = IslandPainter::qColor(row_.tint);
    const QRectF tile(kPadX, (box.height() - kTile) / 2, kTile, kTile);
    // The tile is the symbol's own tint at 14 percent opacity, so the symbol drawn over it at full
    // strength still stands out.
    QColor tileFill = tint;
    tileFill.setAlphaF(0.14F);
    IslandPainter::fillRoundedRect(painter, tile, 7, tileFill);
    const double symbol = island::SymbolIcons::side(12.5);
    island::SymbolIcons::paint(painter, row_.symbol,
                               QRectF(tile.center().x() - symbol / 2, tile.center().y() - symbol / 2, symbol, symbol),
                               tint);
    // The title may run to the right padding, or stop one gap before the chevron when there is
    // one. Text wider than that is clipped, not elided.
    double textRight = box.right() - kPadX;
    if (chevron_) {
      const double chevron = island::SymbolIcons::side(kChevronPixels);
      const QRectF chevronRect(box.right() - kPadX - chevron, (box.height() - chevron) / 2, chevron, chevron);
      island::SymbolIcons::paint(painter, "chevron.right", chevronRect, white(hovered_ ? 0.45 : 0.16));
      textRight = chevronRect.left() - kGap;
    }
    const double textLeft = tile.right() + kGap;
    painter.setFont(font());
    painter.setPen(row_.destructive ? hex("#FDA4AF") : hex("#E2E8F0"));
    painter.drawText(QRectF(textLeft, 0, textRight - textLeft, box.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
  }

 private:
  static constexpr double kPadX = 8;
  static constexpr double kPadY = 4.5;
  static constexpr double kTile = 24;
  static constexpr double kGap = 10;
  static constexpr double kChevronPixels = 10;
  static constexpr double kChevron = kChevronPixels * 1.2;
  TrayRow row_;
  bool hovered_ = false;
  bool chevron_ = true;
};

namespace {

QWidget* divider(QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setObjectName(QStringLiteral("trayDivider"));
  line->setFixedHeight(1);
  // The line has no paint code of its own: Qt fills the widget with its Window colour, and the
  // translucent white lets the panel's gradient through.
  line->setAutoFillBackground(true);
  QPalette colours = line->palette();
  colours.setColor(QPalette::Window, white(0.08));
  line->setPalette(colours);
  return line;
}

island::ElidedLabel* label(double pixels, QFont::Weight weight, const char* color, QWidget* parent) {
  auto* made = new island::ElidedLabel(parent);
  made->setFont(IslandPainter::font(made->font(), pixels, weight));
  made->setColor(hex(color));
  return made;
}

}  // namespace

TrayPanel::TrayPanel(state::AppState& store, Actions actions, QWidget* parent)
    : QWidget(parent), store_(store), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("trayPanel"));
  // Dark whatever the desktop's scheme: the tooltip and the scroll bar too.
  setPalette(island::windowPalette(island::ColorScheme::Dark));
  // paintEvent() fills only a rounded rectangle; this attribute leaves the corners outside it
  // see-through.
  setAttribute(Qt::WA_TranslucentBackground);
  pointerRetry_ = new QTimer(this);
  // Each refused grab starts the timer again, so the retries end by themselves once a grab
  // succeeds or the panel hides.
  pointerRetry_->setSingleShot(true);
  pointerRetry_->setInterval(kPointerRetry);
  connect(pointerRetry_, &QTimer::timeout, this, [this] { holdPointer(); });
  // Nothing is heard yet: holdPointer() starts the listening, and only after a refused grab.
  pressesHeard_ = std::make_unique<X11PressHearing>([this] { pressHeard(); });

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("trayScroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The content widget grows with the viewport, so spare height reaches the stretch at the end of
  // its column and the rows stay at the top.
  scroll_->setWidgetResizable(true);
  scroll_->setAttribute(Qt::WA_TranslucentBackground);
  scroll_->viewport()->setAutoFillBackground(false);
  // Only a short screen scrolls the rows: a thin light handle inside the
  // rounded edge, no arrows.
  scroll_->verticalScrollBar()->setStyleSheet(QStringLiteral(
      "QScrollBar:vertical { width: 7px; background: transparent; margin: 14px 3px 14px 0; }"
      " QScrollBar::handle:vertical { background: rgba(255, 255, 255, 46); border-radius: 2px; min-height: 24px; }"
      " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
      " QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
  outer->addWidget(scroll_);

  content_ = new QWidget(scroll_->viewport());
  content_->setObjectName(QStringLiteral("trayContent"));
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  column->setSpacing(kSpacing);

  // Header: mark, name and status, settings.
  auto* header = new QHBoxLayout();
  header->setSpacing(11);
  header->addWidget(new island::CompanionBrandIcon(32, content_), 0, Qt::AlignVCenter);
  auto* titles = new QVBoxLayout();
  titles->setSpacing(2);
  island::ElidedLabel* title = label(14.5, QFont::DemiBold, "#F8FAFC", content_);
  title->setObjectName(QStringLiteral("trayTitle"));
  // model_ is still default-constructed here, so this is the title a fresh model carries. apply()
  // does not set it again.
  title->setText(model_.title);
  titles->addWidget(title);
  auto* status = new QHBoxLayout();
  status->setSpacing(5);
  dot_ = new TrayDot(QSizeF(6.5, 6.5), content_);
  dot_->setObjectName(QStringLiteral("trayStatusDot"));
  status->addWidget(dot_, 0, Qt::AlignVCenter);
  subtitle_ = label(11.5, QFont::Medium, "#94A3B8", content_);
  subtitle_->setObjectName(QStringLiteral("trayStatus"));
  status->addWidget(subtitle_, 1);
  titles->addLayout(status);
  header->addLayout(titles, 1);
  header->addSpacing(4);
  auto* settings = new island::RoundSymbolButton(
      "gearshape.fill", TrayPanelModel::kSettingsToolTip,
      island::RoundSymbolStyle{28, 13, white(0.08), QColor(), 0, hex("#CBD5E1")}, content_);
  settings->setObjectName(QStringLiteral("traySettingsButton"));
  connect(settings, &QAbstractButton::clicked, this, [this] { trigger(TrayAction::OpenSettings); });
  header->addWidget(settings, 0, Qt::AlignVCenter);
  column->addLayout(header);

  // The shown card.
  card_ = new TrayCardBox(content_);
  card_->setObjectName(QStringLiteral("trayCurrentCard"));
  auto* box = new QVBoxLayout(card_);
  box->setContentsMargins(11, 11, 11, 11);
  box->setSpacing(8);
  auto* cardLine = new QHBoxLayout();
  cardLine->setSpacing(8);
  cardIcon_ = new island::ProviderClientIcon("codex", 18, card_);
  cardIcon_->setObjectName(QStringLiteral("trayCardIcon"));
  cardLine->addWidget(cardIcon_, 0, Qt::AlignVCenter);
  cardTitle_ = label(13, QFont::DemiBold, "#F1F5F9", card_);
  cardTitle_->setObjectName(QStringLiteral("trayCardTitle"));
  cardLine->addWidget(cardTitle_, 1);
  cardLine->addSpacing(4);
  chip_ = new TrayPillView(10.5, QFont::DemiBold, QMarginsF(7, 2.5, 7, 2.5), card_);
  chip_->setObjectName(QStringLiteral("trayCardChip"));
  cardLine->addWidget(chip_, 0, Qt::AlignVCenter);
  box->addLayout(cardLine);
  progress_ = new TrayDot(QSizeF(1, 4), card_);
  progress_->setObjectName(QStringLiteral("trayCardProgress"));
  // TrayDot's constructor fixed the size at 1 by 4. Lifting the two width limits lets the layout
  // stretch the bar while its height stays 4.
  progress_->setMinimumWidth(0);
  progress_->setMaximumWidth(QWIDGETSIZE_MAX);
  progress_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  progress_->setTrack(white(0.1));
  progress_->setColor(hex("#38BDF8"));
  box->addWidget(progress_);
  column->addWidget(card_);

  // The tools.
  auto* pills = new QHBoxLayout();
  pills->setSpacing(5);
  // The index ties three arrays together: the provider names, these widgets and the model's pills
  // that apply() reads. They have to keep the same order and length.
  for (std::size_t i = 0; i < pills_.size(); ++i) {
    pills_[i] = new TrayPillView(10, QFont::Medium, QMarginsF(7, 4, 7, 4), content_);
    pills_[i]->setObjectName(QString::fromLatin1("trayPill:") + qtText(kToolConnectorProviders[i]));
    pills->addWidget(pills_[i]);
  }
  pills->addStretch(1);
  column->addLayout(pills);

  column->addWidget(divider(content_));
  rowGrid_ = new QGridLayout();
  rowGrid_->setSpacing(kRowSpacing);
  // An entry's index is its TrayAction value, so the enum, kRowNames and rows_ form one sequence.
  // An action inserted before Quit must be added to all three, and the arrays of seven grow with
  // it.
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    rows_[i] = new TrayRowButton(kRowNames[i], content_);
    const auto action = static_cast<TrayAction>(i);
    connect(rows_[i], &QAbstractButton::clicked, this, [this, action] { trigger(action); });
  }
  column->addLayout(rowGrid_);
  // In the rows' grid too, the divider with the column's spacing around it.
  quitDivider_ = new QWidget(content_);
  auto* around = new QVBoxLayout(quitDivider_);
  // The grid already puts 3 pixels between its lines, so a margin of 9 - 3 = 6 makes the gap on
  // each side of the divider the same 9 as elsewhere in the column.
  around->setContentsMargins(0, kSpacing - kRowSpacing, 0, kSpacing - kRowSpacing);
  around->addWidget(divider(quitDivider_));
  quit_ = new TrayRowButton(kRowNames[static_cast<std::size_t>(TrayAction::Quit)], content_);
  connect(quit_, &QAbstractButton::clicked, this, [this] { trigger(TrayAction::Quit); });
  column->addStretch(1);
  // setWidget() switches the content's background filling on, so it has to be switched off after
  // this call, not before.
  scroll_->setWidget(content_);
  // The scroll area fills what it holds; the panel's own gradient shows instead.
  content_->setAutoFillBackground(false);

  // A change in one of these runs refresh(). A further store value that the model comes to depend
  // on has to be watched here as well, or an open panel would not follow it.
  watch_.watch(store_.isDemoMode());
  watch_.watch(store_.task());
  watch_.watch(store_.isTaskVisible());
  watch_.watch(store_.live().isLiveMode());
  watch_.watch(store_.live().selectedID());
  watch_.watch(store_.live().sessions());
  for (const std::string_view provider : kToolConnectorProviders) watch_.watch(store_.connections().installed(provider));
  // The first apply() also puts the entries into the grid, so it has to come before sizeHint()
  // measures the content.
  apply(presentTrayPanel(TrayPanelInput::from(store_)));
  resize(sizeHint());
}

// Defined here, where X11PressHearing is a complete type: the header only declares it, and the
// unique_ptr needs the full type to delete it.
TrayPanel::~TrayPanel() = default;

void TrayPanel::setRowColumns(int columns) {
  // Out of range values are pulled in, so 0 becomes 1 and 5 becomes 2; placeRows() divides by this
  // number.
  columns = std::clamp(columns, 1, 2);
  if (columns == rowColumns_) return;
  rowColumns_ = columns;
  // This changes the height the content wants, but neither resizes the panel nor calls
  // heightChanged_. The caller asks for the size again.
  placeRows();
}

void TrayPanel::placeRows() {
  // Removing a widget only takes it out of the layout; it stays a child of content_. On the first
  // call nothing is in the grid yet and these calls do nothing.
  for (TrayRowButton* row : rows_) rowGrid_->removeWidget(row);
  rowGrid_->removeWidget(quitDivider_);
  rowGrid_->removeWidget(quit_);
  std::vector<TrayRowButton*> shown;
  for (TrayRowButton* row : rows_) {
    // isHidden() tells the entry's own state. isVisible() would be false for every entry while the
    // panel itself is not shown.
    if (!row->isHidden()) shown.push_back(row);
  }
  const bool twoColumns = rowColumns_ == 2;
  // Side by side, quitting is the last entry of the second column; alone,
  // it comes under the divider.
  if (twoColumns) shown.push_back(quit_);
  // Down the first column, then the second, so the rows read in their order.
  const int lines = static_cast<int>((shown.size() + rowColumns_ - 1) / rowColumns_);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const int at = static_cast<int>(i);
    shown[i]->setChevron(!twoColumns);
    rowGrid_->addWidget(shown[i], at % lines, at / lines);
  }
  quitDivider_->setVisible(!twoColumns);
  if (!twoColumns) {
    rowGrid_->addWidget(quitDivider_, lines, 0);
    rowGrid_->addWidget(quit_, lines + 1, 0);
  }
  // The second column's stretch must go back to 0 when one column returns, or the empty column
  // would keep half the width.
  for (int c = 0; c < 2; ++c) rowGrid_->setColumnStretch(c, c < rowColumns_ ? 1 : 0);
}

int TrayPanel::contentHeight() const {
  // Applies pending layout changes first, so that the hint does not come from before the last
  // change of text or visibility.
  content_->layout()->activate();
  return content_->layout()->sizeHint().height();
}

QSize TrayPanel::sizeHint() const { return {kWidth, contentHeight()}; }

void TrayPanel::refresh() {
  if (!isVisible()) {
    // However many changes arrive while hidden, showEvent() catches up with a single sync().
    stale_ = true;
    return;
  }
  sync();
}

void TrayPanel::sync() {
  stale_ = false;
  const TrayPanelModel model = presentTrayPanel(TrayPanelInput::from(store_));
  if (model == model_) return;
  // Has to be measured before apply(), which changes the very layout it is compared with.
  const int before = contentHeight();
  apply(model);
  if (contentHeight() != before && heightChanged_) heightChanged_();
}

bool TrayPanel::showsToTheUser() const { return isVisible() && !isMinimized() && !unmapped_; }

void TrayPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Starts afresh on each show; from here on the exposures seen in eventFilter() decide it.
  unmapped_ = false;
  if (stale_) sync();
  QWindow* window = windowHandle();
  // Only a panel that is its own window is watched, so an embedded one gets no grab through
  // exposures. The comparison with exposing_ installs the filter once per window and again if Qt
  // creates a new one.
  if (isWindow() && window != nullptr && window != exposing_) {
    window->installEventFilter(this);
    exposing_ = window;
  }
}

bool TrayPanel::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Expose && watched == windowHandle() && isVisible()) {
    // Qt's window is unexposed only while the X window is unmapped.
    unmapped_ = !windowHandle()->isExposed();
    // Before the first frame is drawn: a press beside a panel the user can
    // see closes it, however late the keyboard reaches it. Each exposure
    // takes it again: the window may have stopped showing since (a window
    // manager reparents by unmapping), and its grab went with it.
    holdingPointer_ = false;
    // holdPointer() returns at once while the flag is set, hence the reset just above. When this
    // event reports the window unexposed, it returns as well, without starting the timer, and the
    // next exposure tries again.
    holdPointer();
  }
  return QWidget::eventFilter(watched, event);
}

void TrayPanel::holdPointer() {
  QWindow* window = windowHandle();
  // A grab of a window not yet viewable fails: its exposure tries again.
  if (holdingPointer_ || !isVisible() || window == nullptr || !window->isExposed()) return;
  // Calling this repeatedly is harmless: a timer still pending after another path got the grab
  // finds the flag set and does nothing.
  holdingPointer_ = X11WindowHints::grabPointer(*this);
  if (holdingPointer_) {
    pressesHeard_->stop();
  } else {
    pointerRetry_->start();
    // Both fallbacks run together: the timer keeps asking for the grab while the listener catches
    // presses that go elsewhere.
    pressesHeard_->hear(*window);
  }
}

void TrayPanel::pressHeard() {
  // Once the press itself has reached whatever it went to: a press on the
  // tray icon toggles the panel closed there, and must not find it hidden
  // already and open it again.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Visibility is tested again because the panel may have closed before this queued call
        // ran. The pointer's position is the one at that moment, and it says something about the
        // frame only if the pointer is on the panel's own screen.
        if (isVisible() && (!X11WindowHints::pointerOnScreenOf(*this) || !frameGeometry().contains(QCursor::pos()))) {
          hide();
        }
      },
      Qt::QueuedConnection);
}

void TrayPanel::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  pointerRetry_->stop();
  pressesHeard_->stop();
  // Release only a grab that is held, and test the flag before it is cleared.
  if (holdingPointer_) X11WindowHints::releasePointer(*this);
  holdingPointer_ = false;
  // A click hides the panel before the pointer leaves its row.
  for (TrayRowButton* row : rows_) row->setHovered(false);
  quit_->setHovered(false);
}

void TrayPanel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::ActivationChange || !isWindow()) return;
  if (isActiveWindow()) {
    // Presses beside the panel come here; ours go on to the row under them.
    holdPointer();
  } else if (isVisible()) {
    // Hiding an active window takes its activation away too, so the check above keeps that second
    // event from hiding it again.
    hide();
  }
}

void TrayPanel::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    hide();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TrayPanel::mousePressEvent(QMouseEvent* event) {
  // Only a grabbed press lands outside: one beside the panel, on the desktop,
  // another window or the tray icon, which so toggles it closed for good.
  // One on another screen of the display comes with no place of its own
  // (the server gives it the window's origin).
  if (isWindow() &&
      (!rect().contains(event->position().toPoint()) || !X11WindowHints::pointerOnScreenOf(*this))) {
    // The press is used up here and does not reach the base class. Positions are relative to the
    // panel, so x = -5 or x = 400 lies outside its 348 pixels.
    hide();
    return;
  }
  QWidget::mousePressEvent(event);
}

void TrayPanel::apply(const TrayPanelModel& model) {
  // On the first call model_ holds only defaults, and a new model equal to them would look
  // unchanged. This flag makes the comparisons below push the values anyway.
  const bool first = !applied_;
  applied_ = true;
  if (first || model.dot != model_.dot) dot_->setColor(IslandPainter::qColor(model.dot));
  if (first || model.subtitle != model_.subtitle) {
    subtitle_->setText(model.subtitle);
    subtitle_->setAccessibleName(qtText(model.subtitle));
  }
  // Without a card the box is just hidden; its widgets keep the last card's contents until the
  // next one arrives.
  card_->setVisible(model.card.has_value());
  if (model.card) {
    const TrayCurrentCard& card = *model.card;
    if (cardIcon_->provider() != card.provider) cardIcon_->setProvider(card.provider);
    cardTitle_->setText(card.title);
    cardTitle_->setAccessibleName(qtText(card.title));
    // The invalid first colour means the chip has no dot and keeps no room for one.
    chip_->set(card.chip, {QColor(), IslandPainter::qColor(card.chipColor), white(0.07)});
    progress_->setVisible(card.progress.has_value());
    progress_->setShare(card.progress.value_or(0));
  }
  for (std::size_t i = 0; i < pills_.size(); ++i) {
    const TrayPill& pill = model.pills[i];
    // Both looks have a valid dot, so connecting or disconnecting a tool recolours its pill
    // without changing its width.
    pills_[i]->set(pill.name, pill.active ? TrayPillView::Look{hex("#34D399"), hex("#E2E8F0"), white(0.07)}
                                          : TrayPillView::Look{hex("#475569"), hex("#64748B"), white(0.03)});
  }
  std::array<const TrayRow*, 7> shown{};
  // Indexes the rows by action, so an action missing from the model leaves a null. Quit would fall
  // outside these seven slots, so it must not appear in model.rows; it travels as model.quit. The
  // pointers are good only during this call.
  for (const TrayRow& row : model.rows) shown[static_cast<std::size_t>(row.action)] = &row;
  bool rowsChanged = first;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (shown[i] != nullptr) rows_[i]->set(*shown[i]);
    // Compares with the state before setVisible() on the next line changes it; the other way round
    // no change would ever be noticed.
    rowsChanged = rowsChanged || rows_[i]->isHidden() != (shown[i] == nullptr);
    rows_[i]->setVisible(shown[i] != nullptr);
  }
  // Only after the loop, because placeRows() picks its entries by the visibility just set.
  if (rowsChanged) placeRows();
  quit_->set(model.quit);
  // Stored last, since the comparisons above need the previous model.
  model_ = model;
}

void TrayPanel::trigger(TrayAction action) {
  // A host action that was left unset makes its entry do nothing.
  const auto call = [](const std::function<void()>& f) {
    if (f) f();
  };
  switch (action) {
    case TrayAction::ExpandIsland: return call(actions_.expandIsland);
    case TrayAction::OpenTimeline: return call(actions_.openTimeline);
    // This and the demo reset change the store instead of calling the host. The panel is not
    // hidden here, and the watched values bring the result back through refresh().
    case TrayAction::ToggleTaskVisibility: return store_.live().toggleVisibility();
    case TrayAction::OpenSettings: return call(actions_.openSettings);
    case TrayAction::OpenDemoControls: return call(actions_.openDemoControls);
    case TrayAction::ResetDemoTask: return store_.demo().reset();
    case TrayAction::OpenWelcome: return call(actions_.openWelcome);
    case TrayAction::Quit: return call(actions_.quit);
  }
}

void TrayPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box(rect());
  // The edge gets its own gradient, from 18 percent white at the top to 6 percent at the bottom,
  // so the upper rim looks lit.
  IslandPainter::fillRoundedRect(painter, box, kRadius,
                                 IslandPainter::verticalGradient(box, {hex("#111521"), hex("#0B0D14")}),
                                 IslandPainter::verticalGradient(box, {white(0.18), white(0.06)}), 1);
}

}  // namespace velmoran::windows
