#include "windows/settings_page_view.h"

#include <QtCore/QEvent>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "platform/gui/qt_text.h"
#include "windows/settings_pages.h"
#include "windows/settings_section.h"
#include "windows/symbol_icon.h"

namespace velmoran::windows {

SettingsPageView::SettingsPageView(SettingsPage page, const SettingsPageContext& context, QWidget* parent)
    : QWidget(parent), page_(page) {
  setObjectName(QStringLiteral("settingsPage"));
  setAccessibleName(qtText(settingsPageTitle(page)));

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  // Tab goes from control to control; the form scrolls to the focused one.
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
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
