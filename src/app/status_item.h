#pragma once

#include <functional>
#include <memory>

#include <QtCore/QRect>

class QPainter;
class QRectF;
class QSystemTrayIcon;
class QWidget;

namespace velmoran::app {

// The tray item: a small drawn icon whose click shows or hides a 348 x 448
// panel hanging beside it. Without a tray on the desktop the application
// runs on with the island alone and says so once in the log.
class StatusItem {
 public:
  static constexpr int kPanelWidth = 348;
  static constexpr int kPanelHeight = 448;
  static constexpr int kMargin = 8;

  // What the panel's entries ask for; each hides the panel first.
  struct Actions {
    std::function<void()> openWelcome;
    std::function<void()> openSettings;
    std::function<void()> openDemoControls;
    std::function<void()> expandIsland;
    std::function<void()> openTimeline;
  };

  explicit StatusItem(Actions actions);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // Shows the tray icon; false (logged once) when the desktop has no tray.
  bool install();
  // The item's click: shows the panel beside the icon, or hides it.
  void togglePanel();
  // Runs one of the panel's actions after hiding the panel.
  void run(const std::function<void()>& action);

  QSystemTrayIcon* trayIcon() const { return tray_.get(); }
  QWidget* panel() const { return panel_.get(); }
  const Actions& actions() const { return actions_; }

  // Draws the icon (a broken ring, a four-pointed sparkle and a dot) into
  // `rect`; false without a painter.
  static bool drawIcon(QPainter* painter, const QRectF& rect);
  // Where the panel goes beside the icon `button` within the work area
  // `visible`: centred on it, 8 px from it and from the work area's edges;
  // below an icon in the upper half of the screen, above one in the lower.
  static QPoint panelOrigin(const QRect& button, const QRect& visible, QSize panel);

 private:
  QWidget& ensurePanel();

  Actions actions_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QWidget> panel_;
};

}  // namespace velmoran::app
