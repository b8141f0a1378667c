#pragma once

#include <cstdint>
#include <optional>

class QWidget;

namespace velmoran {

// Window-manager hints Qt has no flag for, on X11 only (elsewhere nothing).
struct X11WindowHints {
  // Keeps a top-level window on every workspace, out of task bars and
  // pagers, above other windows. Call after the native window exists and
  // before it is first shown.
  static void floatOnAllWorkspaces(QWidget& window);
  // Makes the top-level `window` a panel of the desktop (a dock, in the
  // window manager's words): above other windows, never minimised, neither
  // with the application's other windows nor on its own. Creates the native
  // window; call before it is first shown.
  static void keepAsDesktopPanel(QWidget& window);
  // Maps `window` again where something else unmapped it, as a window
  // manager that minimised it: a minimised window comes back. Qt still
  // takes `window` as shown; a window mapped already stays as it is.
  static void mapAgain(QWidget& window);
  // Unmaps `window` where something else mapped it while Qt takes it as
  // hidden. Nothing off X11.
  static void unmapAgain(QWidget& window);
  // Whether another client's window that shows lies over part of the
  // top-level `window`, while the active window is not full-screen (a film,
  // a presentation) and no override-redirect window of another client
  // covers the whole screen (a screen locker, a screen saver). Windows of
  // this application, and input-only ones, never count. False off X11.
  static bool coveredByAnotherClient(QWidget& window);
  // The window that holds the keyboard; none when it follows the pointer,
  // nothing has it, or this is not X11.
  static std::optional<std::uint32_t> keyboardWindow();
  // Hands the keyboard to `window` (from keyboardWindow()): through the
  // window manager when one runs, and directly for a bare display. A window
  // gone since is left alone.
  static void giveKeyboardTo(std::uint32_t window);
};

}  // namespace velmoran
