#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QRect>
#include <QtCore/QString>

namespace velmoran::app {

// A screen as the placement rules see it.
struct ScreenInfo {
  QRect frame;     // the full frame, not the work area: the island sits on the top edge
  QString name;    // the output's connector name; empty when unknown
  QRect available{};  // the work area; empty when it is the whole frame
  QRect workArea() const { return available.isEmpty() ? frame : available; }
};

// Where the island's panels go. Pure; main thread.
struct IslandPlacement {
  static constexpr int kCompactWidth = 280;
  static constexpr int kCompactHeight = 36;

  // The pill, centred on the screen's top edge.
  static QRect compactFrame(const QRect& screen);
  // The most the expanded island takes on a screen whose work area is
  // `available` (none given: the whole screen): the work area's width, and
  // from the screen's top edge, where the island sits, down to the work
  // area's bottom. At twice the scale a 1366x768 screen leaves 683x384.
  static QSize islandRoom(const QRect& screen, const QRect& available = {});
  // The task panel: the island's width by min(island height, the content's
  // measured height), within islandRoom; centred on the top edge, and moved
  // across into the work area where a side panel takes the screen's edge.
  static QRect expandedFrame(const QRect& screen, double islandWidth, double islandHeight, double measuredHeight,
                             const QRect& available = {});

  // Room kept for a window manager's title bar and borders around a window
  // whose frame is not known yet: openbox's is 22 px at any scale.
  static constexpr int kDecorationWidth = 8;
  static constexpr int kDecorationHeight = 32;
  // Between the island and a window below it.
  static constexpr int kWindowGap = 8;
  // The frame, decoration included, of one of the application's windows
  // asking for `wanted` and no less than `minimum`, on a screen whose work
  // area is `available` and whose top the island's `reserved` area takes
  // when expanded (none: no island there): below that area when the window
  // fits there at its minimum size, else below the pill (the expanded
  // island then lies over it); centred across, shrunk to the room it has.
  static QRect windowFrame(const QRect& available, const std::optional<QRect>& reserved, QSize wanted, QSize minimum);
  // The part of the work area `available` left to a window at least
  // `leastHeight` tall beside the island's `reserved` area: below that area
  // when the window fits there, else below the pill; all of it without an
  // island.
  static QRect roomBesideIsland(const QRect& available, const std::optional<QRect>& reserved, int leastHeight);

  // A laptop's own panel: eDP, LVDS or DSI outputs.
  static bool isBuiltIn(const QString& connectorName);
  // The built-in screen, else the primary one (may be none).
  static std::optional<std::size_t> builtInScreen(const std::vector<ScreenInfo>& screens,
                                                  std::optional<std::size_t> primary);
  // The screen the settings choose: an external screen when calibrated for
  // one and one exists; else the primary for "主显示器" (or the built-in
  // one without a primary); else the built-in one.
  static std::optional<std::size_t> selectedDisplay(const std::vector<ScreenInfo>& screens,
                                                    std::optional<std::size_t> primary,
                                                    const std::string& calibratedDisplay,
                                                    const std::string& displayRouting);
};

}  // namespace velmoran::app
