#include "windows/welcome_view.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtGui/QShortcut>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QGraphicsDropShadowEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include "island/filled_shape.h"
#include "island/island_painter.h"
#include "island/plain_label.h"
#include "island/store_watch.h"
#include "island/symbol_icons.h"
#include "island/tool_icons.h"
#include "island/wrapped_label.h"
#include "platform/gui/qt_text.h"
#include "state/app_state.h"
#include "windows/welcome_presenter.h"

namespace velmoran::windows {

namespace {

using island::IslandPainter;

QColor hex(const char* text, double opacity = 1) { return IslandPainter::qColor(text, opacity); }
QColor white(double opacity) { return QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity)); }

// How a guide button is drawn: its title on a rounded rectangle filled from
// `from` at the leading edge to `to` at the trailing one, edged inside by a
// 1 px line in `border` unless that is transparent.
struct ButtonLook {
  double titlePixels;
  QColor title;
  QColor from;
  QColor to;
  QColor border;
  double radius;
  int paddingX;
  int paddingY;
};

ButtonLook connectLook() { return {12.5, Qt::white, hex("#0284C7"), hex("#4F46E5"), Qt::transparent, 8, 14, 7}; }
ButtonLook connectRestingLook() { return {12.5, hex("#94A3B8"), white(0.07), white(0.07), Qt::transparent, 8, 14, 7}; }
ButtonLook laterLook() { return {14, hex("#CBD5E1"), white(0.07), white(0.07), white(0.10), 11, 14, 0}; }
ButtonLook finishLook() { return {14, Qt::white, hex("#0EA5E9"), hex("#4F46E5"), Qt::transparent, 11, 14, 0}; }

// A button without the platform's bezel, in one look while enabled and
// another while disabled. Lighter under the pointer, darker while held;
// Tab reaches it and draws a ring, a click does not take the focus.
class GuideButton final : public QAbstractButton {
 public:
  GuideButton(const std::string& title, const ButtonLook& look, const ButtonLook& disabled, QWidget* parent)
      : QAbstractButton(parent), look_(look), disabled_(disabled) {
    setText(qtText(title));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }

  void setTitle(const std::string& title) {
    const QString text = qtText(title);
    if (text == this->text()) return;
    setText(text);
    updateGeometry();
  }

  QSize sizeHint() const override {
    const QFontMetricsF metrics(titleFont(look_));
    const double width =
        std::max(metrics.horizontalAdvance(text()), QFontMetricsF(titleFont(disabled_)).horizontalAdvance(text()));
    return {static_cast<int>(std::ceil(width)) + 2 * look_.paddingX,
            static_cast<int>(std::ceil(metrics.height())) + 2 * look_.paddingY};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ButtonLook& look = isEnabled() ? look_ : disabled_;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(rect());
    const QBrush fill = look.from == look.to ? QBrush(look.from)
                                             : QBrush(IslandPainter::horizontalGradient(box, {look.from, look.to}));
    const bool edged = look.border.alpha() > 0;
    IslandPainter::fillRoundedRect(painter, box, look.radius, fill, edged ? QBrush(look.border) : QBrush(Qt::NoBrush),
                                   edged ? 1 : 0);
    if (isEnabled() && (isDown() || underMouse())) {
      IslandPainter::fillRoundedRect(painter, box, look.radius, isDown() ? QColor(0, 0, 0, 36) : white(0.08));
    }
    if (hasFocus()) {
      IslandPainter::fillRoundedRect(painter, box, look.radius, Qt::NoBrush, hex("#7DD3FC"), 1.5);
    }
    painter.setPen(look.title);
    painter.setFont(titleFont(look));
    painter.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, text());
  }

  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::EnabledChange) setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QAbstractButton::changeEvent(event);
  }

 private:
  QFont titleFont(const ButtonLook& look) const { return IslandPainter::font(font(), look.titlePixels, QFont::DemiBold); }

  ButtonLook look_;
  ButtonLook disabled_;
};

island::PlainLabel* label(const std::string& text, double pixels, QFont::Weight weight, const char* color,
                          QWidget* parent) {
  auto* made = new island::PlainLabel(parent);
  made->setFont(IslandPainter::font(made->font(), pixels, weight));
  made->setText(text);
  made->setColor(hex(color));
  return made;
}

island::WrappedLabel* wrapped(const std::string& text, double pixels, const char* color, double extraSpacing,
                              QWidget* parent) {
  auto* made = new island::WrappedLabel(parent);
  made->setFont(IslandPainter::font(made->font(), pixels, QFont::Normal));
  made->setExtraLineSpacing(extraSpacing);
  made->setText(text);
  made->setColor(hex(color));
  return made;
}

// A card's rounded box: white at `fillOpacity`, edged inside by a 1 px line
// of white at `edgeOpacity`.
island::FilledShape* roundedBox(double fillOpacity, double edgeOpacity, QWidget* parent) {
  auto* made = new island::FilledShape(16, white(fillOpacity), parent);
  made->setBorder(white(edgeOpacity), 1);
  return made;
}

// The badge: a dot and a word in the badge's colour on a capsule of it.
class Badge final : public QWidget {
 public:
  static constexpr double kDot = 6.5;

  explicit Badge(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    // 10 px of padding, the dot and 5 px before the word.
    row->setContentsMargins(10 + static_cast<int>(std::ceil(kDot)) + 5, 4, 10, 4);
    text_ = label("", 11.5, QFont::DemiBold, "#94A3B8", this);
    row->addWidget(text_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }

  island::PlainLabel* text() const { return text_; }

  void setBadge(const std::string& word, const QColor& color) {
    text_->setText(word);
    text_->setColor(color);
    color_ = color;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor tint = color_;
    tint.setAlphaF(0.12F);
    IslandPainter::fillCapsule(painter, QRectF(rect()), tint);
    IslandPainter::fillCircle(painter, QRectF(10, (height() - kDot) / 2, kDot, kDot), color_);
  }

 private:
  island::PlainLabel* text_;
  QColor color_;
};

// One tool's card: icon, title and badge; what connecting touches; the
// footnote and the connect button.
class ConnectorCard {
 public:
  ConnectorCard(state::AppState& state, const WelcomeCardModel& model, QWidget* parent) {
    const QString id = qtText(model.provider);
    frame_ = roundedBox(0.05, 0.09, parent);
    frame_->setObjectName(id + QStringLiteral("Card"));
    auto* column = new QVBoxLayout(frame_);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);

    auto* header = new QHBoxLayout();
    header->setSpacing(10);
    auto* icon = new island::ProviderClientIcon(model.provider, 28, frame_);
    icon->setCornerRadius(7);
    header->addWidget(icon);
    island::PlainLabel* title = label(model.title, 15.5, QFont::DemiBold, "#F8FAFC", frame_);
    title->setObjectName(id + QStringLiteral("Title"));
    header->addWidget(title);
    header->addStretch(1);
    badge_ = new Badge(frame_);
    badge_->text()->setObjectName(id + QStringLiteral("Badge"));
    header->addWidget(badge_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    column->addWidget(wrapped(model.description, 13, "#CBD5E1", 3, frame_));

    auto* footer = new QHBoxLayout();
    footer->setSpacing(12);
    footer->addWidget(wrapped(model.footnote, 11.5, "#64748B", 0, frame_), 1, Qt::AlignVCenter);
    footer->addSpacing(8);
    button_ = new GuideButton(model.buttonTitle, connectLook(), connectRestingLook(), frame_);
    button_->setObjectName(id + QStringLiteral("ConnectButton"));
    footer->addWidget(button_, 0, Qt::AlignVCenter);
    column->addLayout(footer);

    QObject::connect(button_, &QAbstractButton::clicked, frame_,
                     [&state, provider = model.provider] { state.connections().connect(provider); });
    show(model);
  }

  QWidget* frame() const { return frame_; }

  void show(const WelcomeCardModel& model) {
    if (model == shown_) return;
    shown_ = model;
    badge_->setBadge(model.badge, IslandPainter::qColor(model.badgeColor));
    button_->setTitle(model.buttonTitle);
    button_->setEnabled(model.buttonEnabled);
  }

 private:
  island::FilledShape* frame_;
  Badge* badge_;
  GuideButton* button_;
  WelcomeCardModel shown_;
};

// "本地优先与更多连接器": the lock tile and the two lines.
QWidget* noteBox(const WelcomeModel& model, QWidget* parent) {
  island::FilledShape* frame = roundedBox(0.04, 0.08, parent);
  frame->setObjectName(QStringLiteral("welcomeNote"));
  auto* row = new QHBoxLayout(frame);
  row->setContentsMargins(16, 16, 16, 16);
  row->setSpacing(14);
  auto* tile = new island::FilledShape(10, hex("#38BDF8", 0.14), frame);
  tile->setFixedSize(38, 38);
  auto* tileLayout = new QVBoxLayout(tile);
  tileLayout->setContentsMargins(0, 0, 0, 0);
  tileLayout->addWidget(new island::SymbolView("lock.shield.fill", 20, hex("#38BDF8"), tile), 0, Qt::AlignCenter);
  row->addWidget(tile, 0, Qt::AlignTop);
  auto* lines = new QVBoxLayout();
  lines->setSpacing(5);
  lines->addWidget(label(model.noteTitle, 14.5, QFont::DemiBold, "#F1F5F9", frame));
  lines->addWidget(wrapped(model.noteBody, 13, "#94A3B8", 3, frame));
  row->addLayout(lines, 1);
  return frame;
}

// The application's mark over its name and line.
QWidget* headerView(const WelcomeModel& model, QWidget* parent) {
  auto* made = new QWidget(parent);
  auto* column = new QVBoxLayout(made);
  column->setContentsMargins(0, 30, 0, 22);
  column->setSpacing(12);
  auto* mark = new island::CompanionBrandIcon(68, made);
  auto* glow = new QGraphicsDropShadowEffect(mark);
  glow->setColor(hex("#38BDF8", 0.28));
  glow->setBlurRadius(20);
  glow->setOffset(0, 8);
  mark->setGraphicsEffect(glow);
  column->addWidget(mark, 0, Qt::AlignHCenter);
  island::PlainLabel* heading = label(model.heading, 27, QFont::Bold, "#F8FAFC", made);
  heading->setObjectName(QStringLiteral("welcomeHeading"));
  column->addWidget(heading, 0, Qt::AlignHCenter);
  // One line where the guide has its width; a narrower window wraps it.
  island::WrappedLabel* tagline = wrapped(model.tagline, 14, "#94A3B8", 0, made);
  tagline->setAlignment(Qt::AlignHCenter);
  column->addWidget(tagline, 0, Qt::AlignHCenter);
  return made;
}

// The guide's column: kWidth wide where the window has the room, narrower
// where it has less, down to what its cards and buttons need.
class GuideColumn final : public QWidget {
 public:
  explicit GuideColumn(QWidget* parent) : QWidget(parent) {
    setMaximumSize(WelcomeView::kWidth, WelcomeView::kHeight);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  }

  QSize sizeHint() const override { return {WelcomeView::kWidth, QWidget::sizeHint().height()}; }
};

// The cards and what they show, refreshed when a tool's flags change or a
// first or last session of one of the guide's tools comes or goes.
class CardsWatch final : public QObject {
 public:
  CardsWatch(state::AppState& state, std::vector<ConnectorCard> cards, QObject* parent)
      : QObject(parent), state_(state), cards_(std::move(cards)) {
    const state::ToolConnections& connections = state_.connections();
    for (const std::string_view provider : kWelcomeProviders) {
      watch_.watch(connections.installed(provider));
      watch_.watch(connections.connecting(provider));
    }
    // Every event rewrites the sessions; few change a badge.
    watch_.watch(state_.live().sessions(), [this] { return present().cards != shown_; });
    refresh();
  }

 private:
  WelcomeModel present() const {
    return presentWelcome(welcomeFacts(state_.connections(), state_.live().sessions().get()));
  }

  void refresh() {
    shown_ = present().cards;
    for (std::size_t i = 0; i < cards_.size() && i < shown_.size(); ++i) cards_[i].show(shown_[i]);
  }

  state::AppState& state_;
  std::vector<ConnectorCard> cards_;
  std::vector<WelcomeCardModel> shown_;
  island::StoreWatch watch_{*this, [this] { refresh(); }};
};

constexpr int kScrollBarWidth = 10;
constexpr int kLeastListHeight = 120;
// The band of the two buttons under the list: the gap above them, their
// height and the margin below.
constexpr int kListGap = 14, kButtonHeight = 40, kButtonsBottom = 26;
constexpr int kButtonsBand = kListGap + kButtonHeight + kButtonsBottom;
// Faint white handles without arrows on a clear track, as thin as the
// list's margin allows.
const char* kScrollBarStyle =
    "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px 2px 2px 0px; }"
    "QScrollBar:horizontal { background: transparent; height: 10px; margin: 0px 2px 2px 2px; }"
    "QScrollBar::handle { background: rgba(255, 255, 255, 46); border-radius: 4px; }"
    "QScrollBar::handle:vertical { min-height: 32px; }"
    "QScrollBar::handle:horizontal { min-width: 32px; }"
    "QScrollBar::handle:hover { background: rgba(255, 255, 255, 72); }"
    "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }"
    "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }";

}  // namespace

WelcomeView::WelcomeView(state::AppState& state, std::function<void()> onLater, std::function<void()> onFinish,
                         QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("welcomeView"));
  const WelcomeModel model = presentWelcome(welcomeFacts(state.connections(), state.live().sessions().get()));

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* content = new GuideColumn(this);
  content->setObjectName(QStringLiteral("welcomeContent"));
  outer->addWidget(content, 0, Qt::AlignHCenter);

  column_ = new QVBoxLayout(content);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  header_ = headerView(model, content);
  column_->addWidget(header_);

  auto* scroll = new QScrollArea(content);
  scroll->setObjectName(QStringLiteral("welcomeScroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The list is always taller than its room here; a bar that always shows
  // keeps the cards' edge in line with the buttons below, inside its margin.
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  styleScrollBars(*scroll);
  scroll->setMinimumHeight(kLeastListHeight);
  list_ = new QWidget(scroll);
  items_ = new QVBoxLayout(list_);
  items_->setContentsMargins(38, 4, 38 - kScrollBarWidth, 4);
  items_->setSpacing(14);
  std::vector<ConnectorCard> cards;
  for (const WelcomeCardModel& card : model.cards) {
    cards.emplace_back(state, card, list_);
    items_->addWidget(cards.back().frame());
  }
  items_->addWidget(noteBox(model, list_));
  items_->addStretch(1);
  scroll->setWidget(list_);
  // The backdrop shows through the list.
  scroll->setAutoFillBackground(false);
  scroll->viewport()->setAutoFillBackground(false);
  list_->setAutoFillBackground(false);
  column_->addWidget(scroll, 1);
  column_->addSpacing(kListGap);

  auto* buttons = new QHBoxLayout();
  buttons->setContentsMargins(38, 0, 38, kButtonsBottom);
  buttons->setSpacing(14);
  auto* later = new GuideButton(model.laterTitle, laterLook(), laterLook(), content);
  auto* finish = new GuideButton(model.finishTitle, finishLook(), finishLook(), content);
  later->setObjectName(QStringLiteral("welcomeLaterButton"));
  finish->setObjectName(QStringLiteral("welcomeFinishButton"));
  for (GuideButton* button : {later, finish}) {
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setFixedHeight(kButtonHeight);
    buttons->addWidget(button, 1);
  }
  column_->addLayout(buttons);
  connect(later, &QAbstractButton::clicked, this, [onLater = std::move(onLater)] {
    if (onLater) onLater();
  });
  connect(finish, &QAbstractButton::clicked, this, [onFinish = std::move(onFinish)] {
    if (onFinish) onFinish();
  });
  // The default button: Return presses it wherever the focus is.
  for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, finish, &QAbstractButton::click);
  }

  new CardsWatch(state, std::move(cards), this);
}

QSize WelcomeView::minimumSizeHint() const {
  // The list's width is what its cards need; the scroll area around it
  // would report none of it.
  const int width = std::max(layout()->totalMinimumSize().width(), list_->minimumSizeHint().width() + kScrollBarWidth);
  // The header may scroll with the list, so the least height is the
  // list's least and the buttons' band.
  return {width, kLeastListHeight + kButtonsBand};
}

void WelcomeView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeHeader();
}

void WelcomeView::placeHeader() {
  // Over the list while the list keeps its least height below it; where
  // the window is lower the header scrolls away with the cards, so the
  // buttons stay in the window.
  const int columnWidth = std::min(width(), kWidth);
  const int headerHeight =
      header_->hasHeightForWidth() ? header_->heightForWidth(columnWidth) : header_->sizeHint().height();
  const bool overList = std::min(height(), kHeight) >= headerHeight + kLeastListHeight + kButtonsBand;
  QVBoxLayout* wanted = overList ? column_ : items_;
  if (wanted->indexOf(header_) >= 0) return;
  (overList ? items_ : column_)->removeWidget(header_);
  wanted->insertWidget(0, header_);
}

void WelcomeView::styleScrollBars(QAbstractScrollArea& area) {
  for (QScrollBar* bar : {area.verticalScrollBar(), area.horizontalScrollBar()}) {
    bar->setStyleSheet(QString::fromLatin1(kScrollBarStyle));
  }
  // The square where both bars meet, in the backdrop's lower colour.
  auto* corner = new QWidget(&area);
  QPalette dark = corner->palette();
  dark.setColor(QPalette::Window, hex("#080B12"));
  corner->setPalette(dark);
  corner->setAutoFillBackground(true);
  area.setCornerWidget(corner);
}

void WelcomeView::paintEvent(QPaintEvent*) {
  // Drawn within the event's region only: a badge's change repaints a few
  // hundred pixels of it, not the window.
  QPainter painter(this);
  const QRectF area(rect());
  painter.fillRect(area, IslandPainter::verticalGradient(area, {hex("#0E1322"), hex("#080B12")}));
  // A soft sky light from the middle of the top edge.
  constexpr double kReach = 380;
  QRadialGradient light(QPointF(area.width() / 2, 0), kReach);
  light.setColorAt(10 / kReach, hex("#38BDF8", 0.14));
  light.setColorAt(1, hex("#38BDF8", 0));
  painter.fillRect(area, light);
}

}  // namespace velmoran::windows
