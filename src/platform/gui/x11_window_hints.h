#pragma once

class QWidget;

namespace velmoran {

// Window-manager hints Qt has no flag for, on X11 only (elsewhere nothing).
struct X11WindowHints {
  // Keeps a top-level window on every workspace, out of task bars and
  // pagers, above other windows. Call after the native window exists and
  // before it is first shown.
  static void floatOnAllWorkspaces(QWidget& window);
};

}  // namespace velmoran
