/*
 * Holds one fixed colour table per scheme and expands it into a complete QPalette for ordinary
 * windows. windowPalette() reads the table through windowColors(), fills the active, inactive and
 * disabled groups alike, then mutes the disabled texts. windowScheme() goes the other way,
 * recognising the dark scheme by its page colour, so both directions depend on the same table.
 * setListPalette() takes a finished palette and puts it on a combo box's popup.
 */
#include "island/window_palette.h"

#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QComboBox>

namespace velmoran::island {

const WindowColors& windowColors(ColorScheme scheme) {
  // Both tables are filled by position, so their order must follow the fields of WindowColors:
  // page to separator in the first row, text to control in the second, the status colours in the
  // third. Being static, they outlive every returned reference to them.
  static const WindowColors light{
      QColor(0xF2, 0xF2, 0xF5), QColor(0xE6, 0xE6, 0xEB), QColor(0xFF, 0xFF, 0xFF), QColor(0xD5, 0xD5, 0xDB),
      QColor(0x1D, 0x1D, 0x1F), QColor(0x6E, 0x6E, 0x73), QColor(0x0A, 0x6C, 0xE0), QColor(0xFF, 0xFF, 0xFF),
      QColor(0x24, 0x8A, 0x3D), QColor(0xB3, 0x5C, 0x00), QColor(0x0E, 0x7F, 0xA8),
  };
  static const WindowColors dark{
      QColor(0x1E, 0x1F, 0x22), QColor(0x27, 0x28, 0x2C), QColor(0x2C, 0x2D, 0x31), QColor(0x3C, 0x3D, 0x42),
      QColor(0xF2, 0xF2, 0xF5), QColor(0x9A, 0x9A, 0xA2), QColor(0x3B, 0x8E, 0xF5), QColor(0x3A, 0x3B, 0x40),
      QColor(0x30, 0xD1, 0x58), QColor(0xFF, 0x9F, 0x0A), QColor(0x64, 0xD2, 0xFF),
  };
  return scheme == ColorScheme::Dark ? dark : light;
}

// The comparison is exact, so a palette with any other window colour, even a dark one from
// elsewhere, counts as Light.
ColorScheme windowScheme(const QPalette& palette) {
  return palette.color(QPalette::Window) == windowColors(ColorScheme::Dark).page ? ColorScheme::Dark : ColorScheme::Light;
}

QPalette windowPalette(ColorScheme scheme) {
  const WindowColors& c = windowColors(scheme);
  const bool dark = scheme == ColorScheme::Dark;
  QPalette palette;
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Window, c.page);
    palette.setColor(group, QPalette::WindowText, c.text);
    palette.setColor(group, QPalette::Base, c.control);
    palette.setColor(group, QPalette::AlternateBase, c.group);
    palette.setColor(group, QPalette::Text, c.text);
    palette.setColor(group, QPalette::Button, c.control);
    palette.setColor(group, QPalette::ButtonText, c.text);
    palette.setColor(group, QPalette::BrightText, dark ? QColor(Qt::white) : QColor(Qt::black));
    palette.setColor(group, QPalette::Highlight, c.accent);
    palette.setColor(group, QPalette::HighlightedText, Qt::white);
    palette.setColor(group, QPalette::PlaceholderText, c.secondaryText);
    palette.setColor(group, QPalette::ToolTipBase, c.group);
    palette.setColor(group, QPalette::ToolTipText, c.text);
    palette.setColor(group, QPalette::Link, c.accent);
    palette.setColor(group, QPalette::LinkVisited, c.accent);
    // The bevel shades the widget styles draw frames and handles with.
    palette.setColor(group, QPalette::Light, dark ? c.control.lighter(130) : QColor(Qt::white));
    palette.setColor(group, QPalette::Midlight, dark ? c.control.lighter(115) : c.page);
    palette.setColor(group, QPalette::Mid, c.separator);
    palette.setColor(group, QPalette::Dark, dark ? c.page.darker(140) : c.separator.darker(125));
    palette.setColor(group, QPalette::Shadow, dark ? QColor(0, 0, 0) : QColor(0x9A, 0x9A, 0xA2));
  }
  // Has to follow the loop, which gave the disabled group the normal text colour and would
  // otherwise overwrite this.
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::Disabled, role, c.secondaryText);
  }
  palette.setColor(QPalette::Inactive, QPalette::Highlight, c.accent);
  return palette;
}

void setListPalette(QComboBox& combo, QPalette palette) {
  // Marks every role as explicitly set, so that Qt fills none of them from an inherited palette.
  // The parameter is a copy, so the caller's mask stays as it was.
  palette.setResolveMask(~QPalette::ResolveMask(0));
  combo.view()->window()->setPalette(palette);
  combo.view()->setPalette(palette);
}

}  // namespace velmoran::island
