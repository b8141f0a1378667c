#include "windows/settings_page_view.h"

#include <vector>

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include "platform/gui/qt_text.h"
#include "windows/settings_pages.h"
#include "windows/settings_section.h"
#include "windows/symbol_icon.h"

namespace velmoran::windows {

namespace {

// Keeps the form's control that has, or last had, the keyboard focus where
// it shows while lines above it change height (a status line that shows,
// wraps or shortens after a press), so what the user pressed stays under
// the pointer: the form scrolls by as much as the control moves within it.
// Only while the control shows in the viewport; Tab, the wheel and the
// scroll bar scroll as they do, and the control stays where they put it.
class FocusAnchor final : public QObject {
 public:
  explicit FocusAnchor(QScrollArea& scroll) : QObject(&scroll), scroll_(scroll) {
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
      if (now != nullptr && scroll_.widget()->isAncestorOf(now)) follow(*now);
    });
    QScrollBar* bar = scroll_.verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this] {
      if (!keeping_) remember();
    });
    // The form's range grows only after its rows moved: a scroll the old
    // range stopped short of is finished then.
    connect(bar, &QScrollBar::rangeChanged, this, [this] { keep(); });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Move) keep();
    return QObject::eventFilter(watched, event);
  }

 private:
  // Watches `control` and each widget between it and the form, whose
  // moves are the control's moves within the form.
  void follow(QWidget& control) {
    for (const QPointer<QWidget>& link : chain_) {
      if (link) link->removeEventFilter(this);
    }
    chain_.clear();
    for (QWidget* link = &control; link != nullptr && link != scroll_.widget(); link = link->parentWidget()) {
      link->installEventFilter(this);
      chain_.emplace_back(link);
    }
    anchor_ = &control;
    remember();
  }

  int topInForm(const QWidget& anchor) const { return anchor.mapTo(scroll_.widget(), QPoint()).y(); }

  // Where the control shows now is where it stays.
  void remember() {
    if (const QWidget* anchor = anchor_.data()) shownAt_ = topInForm(*anchor) - scroll_.verticalScrollBar()->value();
  }

  void keep() {
    const QWidget* anchor = anchor_.data();
    if (anchor == nullptr) return;
    if (shownAt_ + anchor->height() <= 0 || shownAt_ >= scroll_.viewport()->height()) {
      remember();  // out of view, it moves with the page
      return;
    }
    keeping_ = true;
    scroll_.verticalScrollBar()->setValue(topInForm(*anchor) - shownAt_);
    keeping_ = false;
  }

  QScrollArea& scroll_;
  QPointer<QWidget> anchor_;
  std::vector<QPointer<QWidget>> chain_;
  int shownAt_ = 0;  // the control's top edge in the viewport
  bool keeping_ = false;
};

}  // namespace

SettingsPageView::SettingsPageView(SettingsPage page, const SettingsPageContext& context, QWidget* parent)
    : QWidget(parent), page_(page) {
  setObjectName(QStringLiteral("settingsPage"));
  setAccessibleName(qtText(settingsPageTitle(page)));

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  // Tab goes from control to control; the form scrolls to the focused one.
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setWidgetResizable(true);
  // The rows wrap down to a window about 630 px wide; narrower still, the
  // form also scrolls sideways, so no control is out of reach.
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* form = new QWidget(scroll_);
  form->setObjectName(QStringLiteral("settingsForm"));
  auto* column = new QVBoxLayout(form);
  column->setContentsMargins(kSideMargin, kTopMargin, kSideMargin, kBottomMargin);
  column->setSpacing(20);
  for (const std::string_view sectionTitle : settingsPageSections(page)) {
    auto* section = new SettingsSection(sectionTitle, form);
    column->addWidget(section);
    sections_.push_back(section);
  }
  column->addStretch(1);
  scroll_->setWidget(form);
  new FocusAnchor(*scroll_);
  // The pane shows the window's colour, not the scroll area's base.
  scroll_->viewport()->setAutoFillBackground(false);
  form->setAutoFillBackground(false);

  settingsPageBuilder(page)(context, sections_);

  close_ = new QPushButton(QStringLiteral("关闭"), this);
  close_->setObjectName(QStringLiteral("closeSettingsButton"));
  close_->setAccessibleName(QStringLiteral("关闭设置"));
  close_->setIconSize(QSize(11, 11));
  tintCloseIcon();
  close_->raise();
  connect(close_, &QPushButton::clicked, this, [close = context.close] {
    if (close) close();
  });
}

void SettingsPageView::tintCloseIcon() {
  close_->setIcon(symbolIcon("xmark", palette().color(QPalette::ButtonText), 11));
}

void SettingsPageView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) tintCloseIcon();
  QWidget::changeEvent(event);
}

void SettingsPageView::resizeEvent(QResizeEvent*) {
  const QSize size = close_->sizeHint();
  close_->setGeometry(width() - kSideMargin - size.width(), kTopMargin, size.width(), size.height());
  // The form scrolls below the button's line, so the button covers no row
  // at any scroll position.
  const int formTop = close_->geometry().bottom() + 1;
  scroll_->setGeometry(0, formTop, width(), height() - formTop);
}

}  // namespace velmoran::windows
