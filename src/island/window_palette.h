#pragma once

#include <QtGui/QColor>
#include <QtGui/QPalette>

#include "island/color_scheme.h"

class QComboBox;

namespace velmoran::island {

// Our own light and dark colours for ordinary windows, so a forced scheme
// looks the same on every desktop whatever its widget theme. Main thread (GUI).
struct WindowColors {
  QColor page;       // the window and the detail pane behind the groups
  QColor sidebar;
  QColor group;      // a section's rounded box
  QColor separator;  // group outlines and the sidebar's edge
  QColor text;
  QColor secondaryText;
  QColor accent;     // selection and the focus ring
  QColor control;    // buttons and fields
  // Status texts: working or allowed, what needs the user, and working
  // without our hook. Darker in the light scheme so a caption stays
  // readable on a white group.
  QColor green;
  QColor orange;
  QColor cyan;
};
const WindowColors& windowColors(ColorScheme scheme);

// A full palette of `scheme`'s colours, every colour group filled.
QPalette windowPalette(ColorScheme scheme);
// The scheme a widget under windowPalette() is drawn in, by its window colour.
ColorScheme windowScheme(const QPalette& palette);
// Gives a combo box's list every colour of `palette`. The list is a window
// of its own, which takes the application's palette and not its parent's,
// and its items resolve theirs against the application's menu colours: in
// a dark window it would drop a light list.
void setListPalette(QComboBox& combo, QPalette palette);

}  // namespace velmoran::island
