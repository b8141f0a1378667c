#include "app/panel_keyboard.h"

#include <QtCore/QMetaObject>
#include <QtGui/QMouseEvent>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include "platform/gui/x11_outside_focus_watch.h"
#include "platform/gui/x11_window_hints.h"

namespace velmoran::app {

PanelKeyboard::PanelKeyboard(QWidget& panel) : QObject(&panel), panel_(panel) {
  if (const auto own = X11WindowHints::ownResources()) {
    elsewhere_ = std::make_unique<X11OutsideFocusWatch>(
        X11WindowHints::displayName(), *own,
        [this](std::uint64_t arming, std::uint32_t) {
          // On the watch's thread, the keyboard moved already.
          QMetaObject::invokeMethod(this, [this, arming] { turnedAway(arming); }, Qt::QueuedConnection);
        });
  }
  panel.winId();  // creates the native window, which a press reaches first
  QWindow* window = panel.windowHandle();
  window->installEventFilter(this);
  connect(window, &QWindow::visibleChanged, this, [this](bool visible) {
    if (!visible) giveBack(true);
  });
  connect(window, &QWindow::activeChanged, this, [this, window] {
    if (!holding_) return;
    if (window->isActive()) {
      activated_ = true;
    } else if (activated_) {
      giveBack(false);  // the user went to another window
    }
  });
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    // Only while the panel is the active window: a deactivation clears the
    // focus too, and the keyboard has gone elsewhere then.
    if (holding_ && panel_.isActiveWindow() && !isTextField(now)) giveBack(true);
  });
}

PanelKeyboard::~PanelKeyboard() {
  // Its thread ends before this object stops taking its reports.
  elsewhere_.reset();
}

bool PanelKeyboard::eventFilter(QObject* watched, QEvent* event) {
  if (watched == panel_.windowHandle() && event->type() == QEvent::MouseButtonPress) {
    const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
    if (isTextField(panel_.childAt(at))) {
      // On X11, the press's own server time.
      take(static_cast<std::uint32_t>(static_cast<QMouseEvent*>(event)->timestamp()));
    } else {
      giveBack(true);
    }
  }
  return false;
}

bool PanelKeyboard::isTextField(QWidget* widget) const {
  // An editable text widget takes input-method text; its viewport is the
  // child a press lands on.
  for (; widget != nullptr && widget != &panel_; widget = widget->parentWidget()) {
    if (widget->testAttribute(Qt::WA_InputMethodEnabled) && widget->isEnabled()) return widget->window() == &panel_;
  }
  return false;
}

void PanelKeyboard::take(std::uint32_t pressTime) {
  if (holding_) return;
  const auto own = static_cast<std::uint32_t>(panel_.winId());
  std::optional<std::uint32_t> previous = X11WindowHints::keyboardWindow();
  if (previous == own) previous.reset();
  panel_.windowHandle()->setFlag(Qt::WindowDoesNotAcceptFocus, false);
  // As of the press: one this thread comes to only after the user has
  // pressed again (elsewhere, as the watch heard, in the same millisecond
  // too) or the keyboard has moved on takes nothing, and nothing is armed.
  const bool pressedAfter = elsewhere_ && elsewhere_->pressedAfter(pressTime);
  if (pressedAfter || !X11WindowHints::takeKeyboard(panel_, pressTime)) {
    panel_.windowHandle()->setFlag(Qt::WindowDoesNotAcceptFocus, true);
    return;
  }
  holding_ = true;
  activated_ = false;
  previous_ = previous;
  if (elsewhere_) arming_ = elsewhere_->arm(own, previous_);
}

void PanelKeyboard::giveBack(bool returnFocus) {
  if (!holding_) return;
  holding_ = false;
  if (elsewhere_) elsewhere_->disarm();
  panel_.windowHandle()->setFlag(Qt::WindowDoesNotAcceptFocus, true);
  if (returnFocus && previous_) X11WindowHints::giveKeyboardTo(*previous_);
  previous_.reset();
}

void PanelKeyboard::turnedAway(std::uint64_t arming) {
  // A report of an earlier arming comes after the field was left.
  if (arming == arming_) giveBack(false);
}

}  // namespace velmoran::app
