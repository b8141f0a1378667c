#include "windows/settings_window.h"

#include <algorithm>

#include <QtCore/QSignalBlocker>
#include <QtGui/QPainter>
#include <QtGui/QHideEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QResizeEvent>
#include <QtGui/QShowEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

#include "island/window_palette.h"
#include "platform/gui/qt_text.h"
#include "windows/escape_close.h"
#include "windows/settings_page_view.h"
#include "windows/settings_section.h"
#include "windows/symbol_icon.h"

namespace velmoran::windows {

namespace {

constexpr int kSidebarIconSide = 16;
// A notice longer than this wraps.
constexpr int kAlertMessageWidth = 400;

// The sidebar's rows: rounded, inset, highlighted in the accent colour.
// Style sheets read the palette only once, so the colours are written in.
QString pageListStyle(const island::WindowColors& colors) {
  return QStringLiteral(
             "QListWidget { background: transparent; border: none; outline: 0; }"
             "QListWidget::item { padding: 6px 8px; margin: 1px 10px; border-radius: 6px; color: %1; }"
             "QListWidget::item:selected { background: %2; color: white; }")
      .arg(colors.text.name(), colors.accent.name());
}

// The sidebar's column, in the sidebar colour with a hairline at its edge.
class Sidebar final : public QWidget {
 public:
  explicit Sidebar(QWidget* parent) : QWidget(parent) { setAutoFillBackground(true); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect().adjusted(width() - 1, 0, 0, 0), palette().color(QPalette::Mid));
  }
};

}  // namespace

SettingsWindow::SettingsWindow(SettingsPageContext context, ColorScheme system, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowMaximizeButtonHint),
      context_(std::move(context)),
      system_(system) {
  setObjectName(QStringLiteral("settingsWindow"));
  setWindowTitle(QStringLiteral("Velmoran设置"));
  setAccessibleName(QStringLiteral("Velmoran设置"));
  resize(kWidth, kHeight);
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  setAutoFillBackground(true);

  auto* split = new QHBoxLayout(this);
  split->setContentsMargins(0, 0, 0, 0);
  split->setSpacing(0);

  sidebar_ = new Sidebar(this);
  sidebar_->setObjectName(QStringLiteral("settingsSidebar"));
  auto* column = new QVBoxLayout(sidebar_);
  column->setContentsMargins(0, 16, 1, 12);
  column->setSpacing(8);
  QLabel* heading = settingsLabel("设置", 20, QFont::Bold, sidebar_);
  heading->setObjectName(QStringLiteral("navigationTitle"));
  heading->setContentsMargins(20, 0, 0, 4);
  column->addWidget(heading);
  heading_ = heading;

  pageList_ = new QListWidget(sidebar_);
  pageList_->setObjectName(QStringLiteral("pageList"));
  pageList_->setAccessibleName(QStringLiteral("设置页面"));
  pageList_->setFocusPolicy(Qt::StrongFocus);
  pageList_->setSelectionMode(QAbstractItemView::SingleSelection);
  pageList_->setIconSize(QSize(kSidebarIconSide, kSidebarIconSide));
  pageList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  for (const SettingsPage page : kSettingsPages) {
    auto* item = new QListWidgetItem(qtText(settingsPageTitle(page)), pageList_);
    item->setData(Qt::AccessibleTextRole, item->text());
  }
  column->addWidget(pageList_, 1);
  split->addWidget(sidebar_);
  sidebar_->setFixedWidth(kSidebarWidth);

  stack_ = new QStackedWidget(this);
  stack_->setObjectName(QStringLiteral("settingsDetail"));
  split->addWidget(stack_, 1);

  connect(pageList_, &QListWidget::currentRowChanged, this, [this](int row) {
    if (row >= 0 && row < static_cast<int>(kSettingsPages.size())) selectPage(kSettingsPages[row]);
  });

  watch_.watch(context_.store.settings().theme);
  watch_.watch(context_.store.settings().notice);
  applyScheme(presentSettingsWindow(context_.store.settings(), system_).colorScheme);
  selectPage(SettingsPage::General);
  setFocusProxy(pageList_);
}

void SettingsWindow::selectPage(SettingsPage page) {
  selected_ = page;
  const auto index = static_cast<std::size_t>(page);
  if (pages_[index] == nullptr) {
    // A page is built when first shown, so opening the window builds one.
    pages_[index] = new SettingsPageView(page, context_, stack_);
    stack_->addWidget(pages_[index]);
  }
  stack_->setCurrentWidget(pages_[index]);
  const QSignalBlocker block(pageList_);
  pageList_->setCurrentRow(static_cast<int>(index));
}

SettingsPageView* SettingsWindow::pageView(SettingsPage page) const { return pages_[static_cast<std::size_t>(page)]; }

QMessageBox* SettingsWindow::noticeAlert() const { return alert_ && alert_->isVisible() ? alert_ : nullptr; }

void SettingsWindow::refresh() {
  const SettingsWindowModel model = presentSettingsWindow(context_.store.settings(), system_);
  applyScheme(model.colorScheme);
  if (model.alert && isVisible()) {
    showAlert(*model.alert);
  } else {
    closeAlert();
  }
}

void SettingsWindow::applyScheme(ColorScheme scheme) {
  if (schemeApplied_ && scheme == scheme_) return;
  schemeApplied_ = true;
  scheme_ = scheme;
  const island::WindowColors& colors = windowColors(scheme);
  setPalette(windowPalette(scheme));
  QPalette sidebar = palette();
  sidebar.setColor(QPalette::Window, colors.sidebar);
  sidebar_->setPalette(sidebar);
  pageList_->setStyleSheet(pageListStyle(colors));
  if (alert_) alert_->setPalette(palette());
  for (std::size_t i = 0; i < kSettingsPages.size(); ++i) {
    pageList_->item(static_cast<int>(i))
        ->setIcon(symbolIcon(settingsPageSymbol(kSettingsPages[i]), colors.accent, kSidebarIconSide, Qt::white));
  }
}

void SettingsWindow::showAlert(const NoticeAlert& alert) {
  if (alert_ == nullptr) {
    alert_ = new QMessageBox(this);
    alert_->setObjectName(QStringLiteral("noticeAlert"));
    alert_->setTextFormat(Qt::PlainText);
    alert_->setWindowModality(Qt::WindowModal);
    // A window of its own, so the scheme is handed on by hand.
    alert_->setPalette(palette());
    alert_->setAutoFillBackground(true);
    if (auto* title = alert_->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
      QFont bold = title->font();
      bold.setWeight(QFont::DemiBold);
      title->setFont(bold);
    }
    auto* ok = alert_->addButton(QString(), QMessageBox::AcceptRole);
    ok->setObjectName(QStringLiteral("noticeOkButton"));
    // "好", Escape and the alert's own close all end in finished(); each
    // clears the notice.
    alert_->setEscapeButton(ok);
    connect(alert_, &QMessageBox::finished, this, [this] { context_.store.clearNotice(); });
  }
  alert_->setWindowTitle(QString::fromStdString(alert.title));
  alert_->setText(QString::fromStdString(alert.title));
  alert_->setInformativeText(QString::fromStdString(alert.message));
  // The notice may quote outside text; QMessageBox reads its informative
  // text as markup when it looks like markup.
  if (auto* message = alert_->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    message->setTextFormat(Qt::PlainText);
    message->setObjectName(QStringLiteral("noticeMessage"));
    // QMessageBox sizes itself by its short title and wraps the message to
    // that width; the message gets the width of its own line instead, up
    // to a width the eye still reads as one line.
    message->setMinimumWidth(
        std::min(message->fontMetrics().horizontalAdvance(message->text()) + 1, kAlertMessageWidth));
  }
  alert_->setAccessibleName(QString::fromStdString(alert.title));
  QAbstractButton* ok = alert_->buttons().front();
  ok->setText(QString::fromStdString(alert.button));
  ok->setAccessibleName(QString::fromStdString(alert.button));
  if (!alert_->isVisible()) alert_->open();
}

void SettingsWindow::closeAlert() {
  if (alert_ == nullptr || !alert_->isVisible()) return;
  const QSignalBlocker block(alert_);
  alert_->done(QMessageBox::Accepted);
}

void SettingsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refresh();
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
  // Escape is the "关闭" button's key wherever the focus is.
  if (closesOnEscape(*this, *event)) return;
  QWidget::keyPressEvent(event);
}

int SettingsWindow::sidebarWidth(int windowWidth) {
  return std::clamp(windowWidth - kLeastPageWidth, kIconSidebarWidth, kSidebarWidth);
}

void SettingsWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A window tiled narrow keeps its page: the sidebar gives way first, and
  // the page's form scrolls sideways after.
  const int side = sidebarWidth(width());
  if (sidebar_->minimumWidth() == side) return;
  sidebar_->setFixedWidth(side);
  const bool textShown = side >= kSidebarTextWidth;
  heading_->setVisible(textShown);
  for (std::size_t i = 0; i < kSettingsPages.size(); ++i) {
    QListWidgetItem* item = pageList_->item(static_cast<int>(i));
    const QString title = qtText(settingsPageTitle(kSettingsPages[i]));
    item->setText(textShown ? title : QString());
    item->setToolTip(textShown ? QString() : title);
  }
}

void SettingsWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (event->spontaneous()) return;  // minimised: the window is still open
  closeAlert();
  context_.store.clearNotice();
}

}  // namespace velmoran::windows
