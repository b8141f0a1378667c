/*
 * Matches Escape with no modifier held, closes the window through QWidget::close() and reports
 * whether the key matched.
 */
#include "windows/escape_close.h"

#include <QtGui/QKeyEvent>
#include <QtWidgets/QWidget>

namespace velmoran::windows {

bool closesOnEscape(QWidget& window, const QKeyEvent& event) {
  if (event.key() != Qt::Key_Escape || event.modifiers() != Qt::NoModifier) return false;
  window.close();
  return true;
}

}  // namespace velmoran::windows
