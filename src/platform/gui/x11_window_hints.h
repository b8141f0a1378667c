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
  // The window that holds the keyboard; none when it follows the pointer,
  // nothing has it, or this is not X11.
  static std::optional<std::uint32_t> keyboardWindow();
  // Hands the keyboard to `window` (from keyboardWindow()): through the
  // window manager when one runs, and directly for a bare display. A window
  // gone since is left alone.
  static void giveKeyboardTo(std::uint32_t window);
};

}  // namespace velmoran
