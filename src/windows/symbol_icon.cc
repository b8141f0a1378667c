/*
 * Paints a named symbol into transparent pixmaps, one for each pixel ratio and icon mode, and
 * gathers them in a single QIcon.
 */
#include "windows/symbol_icon.h"

#include <QtGui/QPainter>
#include <QtGui/QPixmap>

#include "island/symbol_icons.h"

namespace velmoran::windows {

namespace {

QPixmap tinted(std::string_view name, const QColor& color, int side, int ratio) {
  QPixmap pixmap(side * ratio, side * ratio);
  // Set before the painter starts, so painting uses logical units: side 16 at ratio 2 fills 32
  // pixels through a 16 by 16 rectangle.
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  island::SymbolIcons::paint(painter, name, QRectF(0, 0, side, side), color);
  return pixmap;
}

}  // namespace

QIcon symbolIcon(std::string_view name, const QColor& color, int side, const QColor& selected) {
  QIcon icon;
  for (const int ratio : {1, 2}) {
    icon.addPixmap(tinted(name, color, side, ratio), QIcon::Normal);
    if (selected.isValid()) icon.addPixmap(tinted(name, selected, side, ratio), QIcon::Selected);
  }
  return icon;
}

}  // namespace velmoran::windows
