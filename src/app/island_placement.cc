/*
 * Computes where the pill, the expanded island and the application's own windows go on a screen,
 * and picks the screen to use. The functions keep no state and work on plain rectangles and
 * connector names. The room the island may take bounds its expanded frame, and the room left
 * beside the island bounds a window's frame. An empty work area stands for the whole screen where
 * the island is placed.
 */
#include "app/island_placement.h"

#include <algorithm>
#include <cmath>

namespace velmoran::app {

QRect IslandPlacement::compactFrame(const QRect& screen) {
  const int centre = screen.x() + screen.width() / 2;
  return {centre - kCompactWidth / 2, screen.y(), kCompactWidth, kCompactHeight};
}

QSize IslandPlacement::islandRoom(const QRect& screen, const QRect& available) {
  const QRect area = available.isEmpty() ? screen : available;
  // QRect::bottom() is the last row inside the rectangle, hence the + 1. On a screen from row 0
  // whose work area covers rows 30 to 1039, the height is 1040: a bar at the top takes nothing
  // off, one at the bottom does.
  return {area.width(), std::max(0, area.bottom() + 1 - screen.top())};
}

QRect IslandPlacement::expandedFrame(const QRect& screen, double islandWidth, double islandHeight,
                                     double measuredHeight, const QRect& available) {
  const QRect area = available.isEmpty() ? screen : available;
  const QSize room = islandRoom(screen, available);
  const int width = std::min(static_cast<int>(std::lround(islandWidth)), room.width());
  const int height = std::min(static_cast<int>(std::lround(std::min(islandHeight, measuredHeight))), room.height());
  const int centre = screen.x() + screen.width() / 2;
  // The width was cut to the area's width above, so the upper bound cannot fall below the lower
  // one, which std::clamp requires. On a 1000 px screen with a work area from 300 to 999, a 600 px
  // island would start at 200 and is moved to 300.
  const int left = std::clamp(centre - width / 2, area.left(), area.left() + area.width() - width);
  return {left, screen.y(), width, height};
}

QRect IslandPlacement::windowFrame(const QRect& available, const std::optional<QRect>& reserved, QSize wanted,
                                   QSize minimum) {
  const QSize decoration(kDecorationWidth, kDecorationHeight);
  const QSize want = wanted + decoration;
  // A negative minimum counts as 0, so the least size is at least the decoration.
  const QSize least = minimum.expandedTo(QSize(0, 0)) + decoration;
  const QRect room = roomBesideIsland(available, reserved, least.height());
  QRect frame(QPoint(), want.boundedTo(room.size()));
  frame.moveTop(room.top());
  frame.moveLeft(room.left() + (room.width() - frame.width()) / 2);
  return frame;
}

QRect IslandPlacement::roomBesideIsland(const QRect& available, const std::optional<QRect>& reserved,
                                        int leastHeight) {
  const auto roomBelow = [&](int bottom) {
    // The top stays within the work area even when the island ends above it, and the height stops
    // at 0 instead of going negative.
    const int top = std::max(available.top(), bottom + kWindowGap);
    return QRect(available.left(), top, available.width(), std::max(0, available.bottom() + 1 - top));
  };
  if (!reserved) return available;
  // With a work area of rows 0 to 767 and an island 376 rows high from row 0, the room starts at
  // 384 and is 384 high. A window needing 400 rows goes below the pill instead, from row 44 with
  // 724 rows.
  if (const QRect below = roomBelow(reserved->bottom() + 1); leastHeight <= below.height()) return below;
  return roomBelow(reserved->top() + kCompactHeight);
}

bool IslandPlacement::isBuiltIn(const QString& connectorName) {
  for (const char* prefix : {"eDP", "LVDS", "DSI"}) {
    if (connectorName.startsWith(QLatin1String(prefix), Qt::CaseInsensitive)) return true;
  }
  return false;
}

std::optional<std::size_t> IslandPlacement::builtInScreen(const std::vector<ScreenInfo>& screens,
                                                          std::optional<std::size_t> primary) {
  for (std::size_t i = 0; i < screens.size(); ++i) {
    if (!screens[i].name.isEmpty() && isBuiltIn(screens[i].name)) return i;
  }
  return primary;
}

std::optional<std::size_t> IslandPlacement::selectedDisplay(const std::vector<ScreenInfo>& screens,
                                                            std::optional<std::size_t> primary,
                                                            const std::string& calibratedDisplay,
                                                            const std::string& displayRouting) {
  std::optional<std::size_t> external;
  for (std::size_t i = 0; i < screens.size() && !external; ++i) {
    // Screens whose output is unknown are skipped, as are built-in ones.
    if (!screens[i].name.isEmpty() && !isBuiltIn(screens[i].name)) external = i;
  }
  // Tested before the routing, so this calibration wins even over "主显示器"; without an external
  // screen the routing decides.
  if (calibratedDisplay == "外接显示器" && external) return external;
  if (displayRouting == "主显示器") return primary ? primary : builtInScreen(screens, primary);
  return builtInScreen(screens, primary);
}

}  // namespace velmoran::app
