#include "app/shell_windows.h"

#include <QtCore/QEvent>
#include <QtCore/QLocale>
#include <QtCore/QTimeZone>
#include <QtGui/QGuiApplication>
#include <QtDBus/QDBusConnection>
#include <QtGui/QScreen>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include "platform/gui/desktop_color_scheme.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "windows/settings_window.h"
#include "windows/welcome_view.h"
#include "windows/work_timeline_window.h"

namespace velmoran::app {

namespace {

void centreOnPrimaryScreen(QWidget& window) {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(), window.size());
    frame.moveCenter(screen->availableGeometry().center());
    window.move(frame.topLeft());
  }
}

// A titled window around an empty page of `pageName`, centred on the primary screen.
std::unique_ptr<QWidget> makeWindow(const QString& title, QSize size, Qt::WindowFlags flags, const char* pageName) {
  auto window = std::make_unique<QWidget>(nullptr, flags);
  window->setWindowTitle(title);
  window->resize(size);
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  auto* page = new QWidget(window.get());
  page->setObjectName(QString::fromUtf8(pageName));
  layout->addWidget(page);
  centreOnPrimaryScreen(*window);
  return window;
}

void bringForward(QWidget& window) {
  window.show();
  window.raise();
  window.activateWindow();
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

void ShellWindows::setPlayCompletionSound(std::function<void()> play) { playCompletionSound_ = std::move(play); }

QWidget* ShellWindows::settingsWindow() const { return settings_.get(); }

void ShellWindows::showSettings() {
  if (island_.showExpanded) island_.showExpanded();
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
    centreOnPrimaryScreen(*settings_);
    settings_->installEventFilter(this);
  }
  bringForward(*settings_);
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
  welcome_->setFixedSize(840, 700);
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

void ShellWindows::followTimelineFlag() {
  const bool presented = store_.isTimelinePresented().get();
  if (presented && !timeline_) {
    // A fresh window per presentation: today, the day scope, a new read.
    const auto scheme = desktopScheme_->prefersDark() ? windows::ColorScheme::Dark : windows::ColorScheme::Light;
    timeline_ = std::make_unique<windows::WorkTimelineWindow>(
        store_, windows::timelineEnvironment(QLocale::system(), QTimeZone::systemTimeZone()), scheme);
    centreOnPrimaryScreen(*timeline_);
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
