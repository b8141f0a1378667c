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
  // What lies over the top-level `window` in the stacking order. Windows of
  // this application, input-only ones and those not shown never count.
  struct Over {
    // Another client's override-redirect window over the whole screen that
    // holds no managed window (a screen locker or a screen saver) lies over
    // `window`, or over every other client's managed window while `window`,
    // made later, lies over it.
    bool screenLocker = false;
    // Another client's managed window (a window manager's frame holding a
    // client, or a client) over part of `window`, while no screen locker
    // covers the screen and the active window is not full-screen (a film, a
    // presentation). Another client's override-redirect pop-ups (menus,
    // tool tips, input method candidates, drag icons) never count.
    bool anotherClient = false;
  };
  // Nothing over `window` off X11.
  static Over windowsOver(QWidget& window);
  // Raises the top-level `window`, shown or not, over the windows that meet
  // it, short of another client's pop-ups and a screen locker, which stay
  // over it: it goes just above the highest of the others, and stays where
  // it is when none lies over it. QWidget::raise() off X11.
  static void raiseUnderPopups(QWidget& window);
  // This application's X resource ids, as its windows have them:
  // `(id & ~mask) == base`. None off X11.
  struct Resources {
    std::uint32_t base = 0;
    std::uint32_t mask = 0;
  };
  static std::optional<Resources> ownResources();
  // The window that holds the keyboard; none when it follows the pointer,
  // nothing has it, or this is not X11.
  static std::optional<std::uint32_t> keyboardWindow();
  // Hands the keyboard to `window` (from keyboardWindow()): through the
  // window manager when one runs, and directly for a bare display. A window
  // gone since is left alone.
  static void giveKeyboardTo(std::uint32_t window);
};

}  // namespace velmoran
