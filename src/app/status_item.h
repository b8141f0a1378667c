#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QtCore/QRect>

#include "windows/tray_panel.h"

class QIcon;
class QPainter;
class QRectF;
class QSystemTrayIcon;
class QWidget;

namespace velmoran::state {
class AppState;
}

namespace velmoran::app {

// The tray item: a small drawn icon whose click shows or hides the panel
// (windows::TrayPanel) hanging beside it, 348 px wide and as tall as its
// content within the screen's work area, its entries in two columns where
// one column would not fit there. The panel is made on the first
// click and kept; it closes as a tray popup does, on Escape, on a click
// outside it or on the icon, and when another window takes the keyboard.
// Without a tray on the desktop the application runs on with the island
// alone, whose menus offer the same entries, and says so once in the log.
// Main thread; the state outlives the item.
class StatusItem {
 public:
  static constexpr int kPanelWidth = 348;
  static constexpr int kMargin = 8;

  // What the panel's entries ask for; each hides the panel first.
  using Actions = windows::TrayPanel::Actions;

  StatusItem(state::AppState& store, Actions actions);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // Shows the tray icon; false (logged once) when the desktop has no tray.
  bool install();
  // The item's click: hides the panel where the user sees it; else shows
  // it beside the icon, not minimised and on the workspace shown, whatever
  // a window manager did to it while it showed. Each click of a double
  // click is one.
  void togglePanel();
  // Runs one of the panel's actions after hiding the panel.
  void run(const std::function<void()>& action);

  QSystemTrayIcon* trayIcon() const { return tray_.get(); }
  QWidget* panel() const;
  const Actions& actions() const { return actions_; }

  // Draws the icon (a broken ring, a four-pointed sparkle and a dot), light
  // within a dark halo so that it reads on dark and light panels alike,
  // into `rect`; false without a painter.
  static bool drawIcon(QPainter* painter, const QRectF& rect);
  // The tray's icon: drawIcon at 18, 36 and 54 px.
  static QIcon icon();
  // Where the panel goes beside the icon `button` within the work area
  // `visible`: centred on it, 8 px from it and from the work area's edges;
  // below an icon in the upper half of the screen, above one in the lower.
  static QPoint panelOrigin(const QRect& button, const QRect& visible, QSize panel);
  // The panel's height for content of `content` px in the work area
  // `visible`: all of it, or what fits between the two margins.
  static int panelHeight(int content, const QRect& visible);
  // The panel's frame for content of `content` px beside the icon `button`
  // in the work area `visible`, clear of the island's `reserved` area (see
  // IslandPlacement::roomBesideIsland) where it would lie under it.
  static QRect panelFrame(const QRect& button, const QRect& visible, int content,
                          const std::optional<QRect>& reserved);
  // The area the expanded island may take; read at each placement.
  void setIslandArea(std::function<std::optional<QRect>()> area) { islandArea_ = std::move(area); }

 private:
  windows::TrayPanel& ensurePanel();
  // Sizes and places the shown panel beside the icon (last known place).
  void place();

  state::AppState& store_;
  Actions actions_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<windows::TrayPanel> panel_;
  QRect button_;
  std::function<std::optional<QRect>()> islandArea_;
};

}  // namespace velmoran::app
