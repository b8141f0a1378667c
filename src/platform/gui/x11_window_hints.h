#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QtGui/QRegion>

class QWidget;
struct xcb_connection_t;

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
  // Takes the pointer for the shown top-level `window`: every press and
  // motion, beside it too, reaches it until releasePointer() or until it
  // stops showing. False where the server refuses: another program holds
  // the pointer (a menu, a drag) or keeps it frozen, or `window` does not
  // show. Off X11 it asks Qt, which tells no refusal, and is true.
  static bool grabPointer(QWidget& window);
  // Lets go of the pointer `window` holds; nothing where it holds none,
  // nor where this application's pop-up menu or another of its windows
  // took the pointer since.
  static void releasePointer(QWidget& window);
  // Whether the pointer is on the X screen of the top-level `window`: a
  // press it holds from another screen comes with no place on its own.
  // True off X11.
  static bool pointerOnScreenOf(QWidget& window);
  // Drops the workspace a window manager gave the hidden top-level
  // `window`, where it left it behind: mapped again, it goes to the
  // workspace shown then. Nothing off X11.
  static void forgetDesktop(QWidget& window);
  // What lies over the top-level `window` in the stacking order of the
  // screen it is on. Windows of this application, input-only ones and
  // those not shown never count.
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
    // What other clients' windows above `window` cover of it, whatever
    // they are (pop-ups and screen lockers too), in its own coordinates
    // (device-independent pixels). Input-only windows cover nothing, nor
    // does a compositing manager's overlay window, which the server keeps
    // out of the stack it reports.
    QRegion covered;
  };
  // Nothing over `window` off X11.
  static Over windowsOver(QWidget& window);
  // Raises the top-level `window`, shown or not, over the windows that meet
  // it, short of another client's pop-ups and a screen locker, which stay
  // over it: it goes just above the highest of the others, and stays where
  // it is when none lies over it. QWidget::raise() off X11.
  static void raiseUnderPopups(QWidget& window);
  // Lowers the top-level `window` just under another client's pop-up
  // (an override-redirect window that holds no managed window) that meets
  // it and that it lies over, where no window of this application's or
  // managed one meeting it lies over that pop-up: a window mapped or raised
  // by Qt goes back under the pop-ups that were over it. Nothing off X11.
  static void lowerUnderPopups(QWidget& window);
  // This application's X resource ids, as its windows have them:
  // `(id & ~mask) == base`. None off X11.
  struct Resources {
    std::uint32_t base = 0;
    std::uint32_t mask = 0;
  };
  static std::optional<Resources> ownResources();
  // The display this application's windows are on, as Qt opened it
  // (`-display`, else DISPLAY); empty off X11.
  static std::string displayName();
  // The window that holds the keyboard; none when it follows the pointer,
  // nothing has it, or this is not X11.
  static std::optional<std::uint32_t> keyboardWindow();
  // Gives the top-level `window` the keyboard as of the server time `time`,
  // that of the input event asking for it, unless something has moved the
  // keyboard since: the server refuses a move older than the last one. True
  // when `window` holds the keyboard then. Off X11 it activates `window`,
  // and is true.
  static bool takeKeyboard(QWidget& window, std::uint32_t time);
  // Hands the keyboard to `window` (from keyboardWindow()): through the
  // window manager when one runs, and directly for a bare display. A window
  // gone since is left alone.
  static void giveKeyboardTo(std::uint32_t window);

  // The same moves on an X connection of one's own (the keyboard watch's),
  // with the atoms they need interned once. Borrows `connection`; used on
  // the thread that uses it. A window gone meanwhile raises an error only
  // that connection sees, and is left alone.
  class KeyboardMoves {
   public:
    explicit KeyboardMoves(xcb_connection_t* connection);

    // Whether `client`'s hints let it be given the keyboard (WM_HINTS'
    // input hint; a client that gives none takes input, as window managers
    // take it).
    bool takesInput(std::uint32_t client) const;
    // Whether `client` takes the keyboard itself when asked (WM_TAKE_FOCUS).
    bool takesFocusItself(std::uint32_t client) const;
    // Moves the keyboard to `window` as of `time`: directly where it takes
    // input, else by asking it; XCB_INPUT_FOCUS_POINTER_ROOT gives it to
    // whatever lies under the pointer. `activate`: the window manager of
    // the screen whose root is `root` is told too (source 2, a pager: the
    // user's own choice, which focus-stealing prevention lets through), so
    // one that still takes the window left as active follows.
    void give(std::uint32_t root, std::uint32_t window, std::uint32_t time, bool activate) const;
    std::uint32_t activeWindowAtom() const { return activeWindow_; }

   private:
    xcb_connection_t* connection_;
    std::uint32_t wmHints_ = 0;
    std::uint32_t wmProtocols_ = 0;
    std::uint32_t takeFocus_ = 0;
    std::uint32_t activeWindow_ = 0;
  };
  // `name`'s atom on `connection`; none where the server cannot answer.
  static std::uint32_t atom(xcb_connection_t* connection, const char* name);
  // The 32-bit values of `property` on `window`, up to `most`; none for a
  // window gone meanwhile.
  static std::vector<std::uint32_t> values(xcb_connection_t* connection, std::uint32_t window,
                                           std::uint32_t property, std::uint32_t most);
};

}  // namespace velmoran
