#pragma once

#include <string_view>

#include <QtGui/QColor>
#include <QtGui/QIcon>

namespace velmoran::windows {

// One of our symbols as an icon of `side` logical pixels in `color`, with
// pixmaps for pixel ratios 1 and 2; `selected`, when valid, is the colour
// of the icon's selected mode. Main thread (GUI).
QIcon symbolIcon(std::string_view name, const QColor& color, int side, const QColor& selected = QColor());

}  // namespace velmoran::windows
