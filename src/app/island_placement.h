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
};

// Where the island's panels go. Pure; main thread.
struct IslandPlacement {
  static constexpr int kCompactWidth = 280;
  static constexpr int kCompactHeight = 36;

  // The pill, centred on the screen's top edge.
  static QRect compactFrame(const QRect& screen);
  // The task panel: the island's width by min(island height, the content's
  // measured height), centred on the top edge.
  static QRect expandedFrame(const QRect& screen, double islandWidth, double islandHeight, double measuredHeight);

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
