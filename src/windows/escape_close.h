#pragma once

class QKeyEvent;
class QWidget;

namespace velmoran::windows {

// Escape is the close key of the application's own windows (settings, the
// work timeline, the first-run guide) wherever their focus is: a key event
// that reaches `window` unused, plain Escape, closes it, as its close
// button does. An open popup or alert takes the key first. True when the
// window closed; main thread (GUI).
bool closesOnEscape(QWidget& window, const QKeyEvent& event);

}  // namespace velmoran::windows
