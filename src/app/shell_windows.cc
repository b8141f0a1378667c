#include "app/shell_windows.h"

#include <QtCore/QEvent>
#include <QtCore/QLocale>
#include <QtCore/QTimeZone>
#include <QtGui/QKeyEvent>
#include <QtGui/QGuiApplication>
#include <QtDBus/QDBusConnection>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include "app/island_placement.h"
#include "platform/gui/desktop_color_scheme.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "windows/escape_close.h"
#include "windows/settings_window.h"
#include "windows/welcome_view.h"
#include "windows/work_timeline_window.h"

namespace velmoran::app {

namespace {

// A titled window of `size` around an empty page of `pageName`; placing it
// may make it smaller, and the page then scrolls.
std::unique_ptr<QWidget> makeWindow(const QString& title, QSize size, Qt::WindowFlags flags, const char* pageName) {
  auto window = std::make_unique<QWidget>(nullptr, flags);
  window->setWindowTitle(title);
  window->setFixedSize(size);
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(window.get());
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* page = new QWidget(scroll);
  page->setObjectName(QString::fromUtf8(pageName));
  scroll->setWidget(page);
  layout->addWidget(scroll);
  return window;
}

}  // namespace

ShellWindows::ShellWindows(state::AppState& store, UserDefaults& defaults, IslandActions island)
    : store_(store),
      defaults_(defaults),
      island_(std::move(island)),
      desktopScheme_(new DesktopColorScheme(QDBusConnection::sessionBus(), {}, this)) {
  timelineWatch_.watch(store_.isTimelinePresented());
}

ShellWindows::~ShellWindows() {
  if (settings_) settings_->removeEventFilter(this);
  if (welcome_) welcome_->removeEventFilter(this);
  for (const QPointer<QWidget>& window : closing_) delete window.data();
  if (timeline_) timeline_->removeEventFilter(this);
}

void ShellWindows::setExportDiagnostics(std::function<void()> exportDiagnostics) {
  exportDiagnostics_ = std::move(exportDiagnostics);
}

void ShellWindows::setIslandArea(IslandArea area) { islandArea_ = std::move(area); }

void ShellWindows::setPlayCompletionSound(std::function<void()> play) { playCompletionSound_ = std::move(play); }

QWidget* ShellWindows::settingsWindow() const { return settings_.get(); }

void ShellWindows::showSettings() {
  store_.setSettingsPresented(true);
  if (!settings_) {
    windows::SettingsPageContext context{windows::SettingsStore(store_), [this] { closeSettings(); },
                                         [this] {
                                           if (exportDiagnostics_) exportDiagnostics_();
                                         },
                                         [this] {
                                           if (playCompletionSound_) playCompletionSound_();
                                         }};
    const auto scheme = desktopScheme_->prefersDark() ? windows::ColorScheme::Dark : windows::ColorScheme::Light;
    settings_ = std::make_unique<windows::SettingsWindow>(std::move(context), scheme);
    settings_->installEventFilter(this);
  }
  // Shown again, it goes where the island's area leaves room now.
  if (!settings_->isVisible()) {
    using windows::SettingsWindow;
    place(*settings_, {SettingsWindow::kWidth, SettingsWindow::kHeight},
          {SettingsWindow::kMinimumWidth, SettingsWindow::kMinimumHeight});
  }
  bringForward(*settings_);
  // The island expands above the window, where it leaves it clear.
  const std::optional<QRect> area = islandArea_ ? islandArea_() : std::nullopt;
  if (island_.showExpanded && (!area || !settings_->frameGeometry().intersects(*area))) island_.showExpanded();
}

void ShellWindows::closeSettings() {
  store_.setSettingsPresented(false);
  if (settings_) settings_->hide();
  if (island_.showCompact) island_.showCompact();
}

void ShellWindows::settingsClosed() {
  store_.setSettingsPresented(false);
  if (island_.showCompact) island_.showCompact();
}

void ShellWindows::showWelcome() {
  if (welcome_ && welcome_->isVisible()) {
    bringForward(*welcome_);
    return;
  }
  if (welcome_) {
    welcome_->removeEventFilter(this);
    welcome_.reset();
  }
  welcome_ = makeWindow(QStringLiteral("欢迎使用Velmoran"), {840, 700},
                        Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint, "welcomePage");
  windows::WelcomeView::styleScrollBars(*welcome_->findChild<QScrollArea*>());
  place(*welcome_, welcome_->size(), welcome_->minimumSize());
  QWidget* page = welcome_->findChild<QWidget*>(QStringLiteral("welcomePage"));
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  pageLayout->addWidget(new windows::WelcomeView(store_, [this] { finishWelcome(); }, [this] { finishWelcome(); }, page));
  welcome_->installEventFilter(this);
  bringForward(*welcome_);
}

void ShellWindows::finishWelcome() {
  defaults_.setBool(kWelcomeCompletedKey, true);
  if (welcome_) welcome_->close();
  if (welcome_) {
    welcome_->removeEventFilter(this);
    deleteLater(welcome_.release());
  }
}

QWidget* ShellWindows::timelineWindow() const { return timeline_.get(); }

void ShellWindows::showTimeline() {
  // Opens one through the flag's watch when none shows; the flag is already
  // set while one does, so that one is fronted here.
  store_.setTimelinePresented(true);
  if (timeline_) bringForward(*timeline_);
}

bool ShellWindows::windowsIn(const QRect& area) const {
  for (const QWidget* window : {static_cast<QWidget*>(settings_.get()), welcome_.get(),
                                static_cast<QWidget*>(timeline_.get())}) {
    if (window && window->isVisible() && !window->isMinimized() && window->frameGeometry().intersects(area)) {
      return true;
    }
  }
  return false;
}

void ShellWindows::bringForward(QWidget& window) {
  window.show();
  window.raise();
  window.activateWindow();
  // The window just asked for comes first: an island expanded over it goes.
  if (island_.keepOff) island_.keepOff(window.frameGeometry());
}

void ShellWindows::place(QWidget& window, QSize wanted, QSize minimum) const {
  const std::optional<QRect> area = islandArea_ ? islandArea_() : std::nullopt;
  QScreen* screen = area ? QGuiApplication::screenAt(area->center()) : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect available = screen->availableGeometry();
  const QRect frame = IslandPlacement::windowFrame(available, area, wanted, minimum);
  const QSize inner =
      frame.size() - QSize(IslandPlacement::kDecorationWidth, IslandPlacement::kDecorationHeight);
  // A window shown before lets go of its X window first, as closing it by
  // Escape or the window manager does: while it is hidden the window
  // manager takes its frame away, and the frame Qt then holds for it is
  // wrong, so a move would put the window itself where its frame goes, the
  // title bar above that spot. A new X window is placed by its frame.
  if (QWindow* handle = window.windowHandle(); handle && handle->handle()) handle->destroy();
  window.setMinimumSize(minimum.boundedTo(inner));
  window.resize(wanted.boundedTo(inner));
  window.move(frame.topLeft());
}

void ShellWindows::followTimelineFlag() {
  const bool presented = store_.isTimelinePresented().get();
  if (presented && !timeline_) {
    // A fresh window per presentation: today, the day scope, a new read.
    const auto scheme = desktopScheme_->prefersDark() ? windows::ColorScheme::Dark : windows::ColorScheme::Light;
    timeline_ = std::make_unique<windows::WorkTimelineWindow>(
        store_, windows::timelineEnvironment(QLocale::system(), QTimeZone::systemTimeZone()), scheme);
    place(*timeline_, timeline_->size(), timeline_->minimumSize());
    timeline_->installEventFilter(this);
    bringForward(*timeline_);
  } else if (!presented && timeline_) {
    timeline_->close();
  }
}

void ShellWindows::deleteLater(QWidget* window) {
  std::erase_if(closing_, [](const QPointer<QWidget>& closed) { return closed.isNull(); });
  closing_.emplace_back(window);
  window->deleteLater();
}

bool ShellWindows::welcomeCompleted() const { return defaults_.boolValue(kWelcomeCompletedKey); }

bool ShellWindows::eventFilter(QObject* watched, QEvent* event) {
  // The guide's window is a plain one: its Escape is handled here, as the
  // settings window and the timeline handle theirs.
  if (event->type() == QEvent::KeyPress && welcome_ && watched == welcome_.get() &&
      windows::closesOnEscape(*welcome_, *static_cast<QKeyEvent*>(event))) {
    return true;
  }
  if (event->type() == QEvent::Close) {
    if (settings_ && watched == settings_.get()) {
      settingsClosed();
    } else if (welcome_ && watched == welcome_.get()) {
      // Closing the guide by its close button counts as completing it.
      defaults_.setBool(kWelcomeCompletedKey, true);
    } else if (timeline_ && watched == timeline_.get()) {
      timeline_->removeEventFilter(this);
      // Deleted once its close event has been handled.
      deleteLater(timeline_.release());
      store_.setTimelinePresented(false);
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace velmoran::app
