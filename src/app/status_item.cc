#include "app/status_item.h"

#include <algorithm>
#include <numbers>

#include <QtGui/QCursor>
#include <QtGui/QGuiApplication>
#include <QtGui/QIcon>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>
#include <QtWidgets/QSystemTrayIcon>
#include <QtWidgets/QWidget>

#include "app/island_placement.h"
#include "platform/gui/panel_shape_mask.h"
#include "platform/gui/x11_window_hints.h"
#include "platform/system_log.h"

namespace velmoran::app {

namespace {

constexpr QRgb kIconInk = 0xFFF1F5F9;
constexpr QRgb kIconHalo = 0xFF1E293B;
constexpr double kIconHaloWidth = 0.9;

}  // namespace

StatusItem::StatusItem(state::AppState& store, Actions actions) : store_(store), actions_(std::move(actions)) {}

StatusItem::~StatusItem() = default;

QIcon StatusItem::icon() {
  QIcon made;
  for (const int side : {18, 36, 54}) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.scale(side / 18.0, side / 18.0);
    drawIcon(&painter, QRectF(0, 0, 18, 18));
    painter.end();
    made.addPixmap(pixmap);
  }
  return made;
}

bool StatusItem::install() {
  if (tray_) return true;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    SystemLog::error("Velmoran: no system tray on this desktop; the island alone shows the sessions");
    return false;
  }
  tray_ = std::make_unique<QSystemTrayIcon>(icon());
  tray_->setToolTip(QStringLiteral("Velmoran"));
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, tray_.get(),
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     // The second click of a double click comes as a double
                     // click alone (the first may have closed the panel
                     // through its grab, which the icon never hears).
                     if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) togglePanel();
                   });
  tray_->show();
  return true;
}

bool StatusItem::drawIcon(QPainter* painter, const QRectF& rect) {
  if (painter == nullptr || !painter->isActive()) return false;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  const QPointF centre = rect.center();
  // The ring, open at the lower left: from 122.4° clockwise round to
  // -129.6°, angles counted upward from the right as the eye sees them
  // (Qt's angles count counter-clockwise too).
  const double radius = 6.9;
  const QRectF circle(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
  const double start = 0.68 * 180;
  const double end = -0.72 * 180;
  QPainterPath arc;
  arc.arcMoveTo(circle, start);
  arc.arcTo(circle, start, -(start - end));
  QPainterPathStroker ringPen;
  ringPen.setWidth(1.65);
  ringPen.setCapStyle(Qt::RoundCap);
  QPainterPath ring = ringPen.createStroke(arc);
  ring.setFillRule(Qt::WindingFill);
  // The sparkle, centred a little down and left (y flipped for Qt's downward axis).
  const QPointF s(centre.x() - 0.3, centre.y() + 0.3);
  QPainterPath sparkle;
  sparkle.moveTo(s.x(), s.y() - 4.3);
  sparkle.quadTo(QPointF(s.x() + 1, s.y() - 1), QPointF(s.x() + 4.3, s.y()));
  sparkle.quadTo(QPointF(s.x() + 1, s.y() + 1), QPointF(s.x(), s.y() + 4.3));
  sparkle.quadTo(QPointF(s.x() - 1, s.y() + 1), QPointF(s.x() - 4.3, s.y()));
  sparkle.quadTo(QPointF(s.x() - 1, s.y() - 1), QPointF(s.x(), s.y() - 4.3));
  sparkle.closeSubpath();
  sparkle.setFillRule(Qt::WindingFill);
  // The dot at the upper right.
  QPainterPath dot;
  dot.addEllipse(QRectF(centre.x() + 3.2, centre.y() - 3.2 - 2.3, 2.3, 2.3));

  // A tray does not tint the icon for its panel as a template image is
  // tinted, and panels come dark and light. So the glyph is light inside a
  // dark halo: the ink stands 15:1 off a #202020 panel, the halo 10:1 off a
  // #DCDAD5 one and the ink 13:1 off the halo. With 0.9 px of halo the
  // ring's edge reaches 8.6 px from the centre, inside the 9 px it has.
  const QColor halo = QColor::fromRgb(kIconHalo);
  const QPen haloPen(halo, 2 * kIconHaloWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  for (const QPainterPath* part : {&ring, &sparkle, &dot}) {
    painter->strokePath(*part, haloPen);
    painter->fillPath(*part, halo);
  }
  for (const QPainterPath* part : {&ring, &sparkle, &dot}) painter->fillPath(*part, QColor::fromRgb(kIconInk));
  painter->restore();
  return true;
}

QPoint StatusItem::panelOrigin(const QRect& button, const QRect& visible, QSize panel) {
  int x = button.center().x() + 1 - panel.width() / 2;
  x = std::max(x, visible.left() + kMargin);
  x = std::min(x, visible.left() + visible.width() - panel.width() - kMargin);
  int y;
  if (button.center().y() <= visible.center().y()) {
    y = std::max(visible.top() + kMargin, button.bottom() + 1 + kMargin);
    y = std::min(y, visible.top() + visible.height() - panel.height() - kMargin);
  } else {
    y = std::min(visible.top() + visible.height() - panel.height() - kMargin, button.top() - panel.height() - kMargin);
    y = std::max(y, visible.top() + kMargin);
  }
  return {x, y};
}

int StatusItem::panelHeight(int content, const QRect& visible) {
  return std::max(0, std::min(content, visible.height() - 2 * kMargin));
}

QRect StatusItem::panelFrame(const QRect& button, const QRect& visible, int content,
                             const std::optional<QRect>& reserved) {
  QSize size(kPanelWidth, panelHeight(content, visible));
  QRect frame(panelOrigin(button, visible, size), size);
  // On a small screen the icon's corner lies under the island: the panel
  // goes where the application's windows go, the icon's side kept.
  if (!reserved || !frame.intersects(*reserved)) return frame;
  const QRect room = IslandPlacement::roomBesideIsland(visible, reserved, content + 2 * kMargin);
  size.setHeight(panelHeight(content, room));
  return {panelOrigin(button, room, size), size};
}

QWidget* StatusItem::panel() const { return panel_.get(); }

windows::TrayPanel& StatusItem::ensurePanel() {
  if (panel_) return *panel_;
  const auto hiding = [this](const std::function<void()>& action) {
    return [this, action] { run(action); };
  };
  panel_ = std::make_unique<windows::TrayPanel>(
      store_, windows::TrayPanel::Actions{hiding(actions_.openWelcome), hiding(actions_.openSettings),
                                          hiding(actions_.openDemoControls), hiding(actions_.expandIsland),
                                          hiding(actions_.openTimeline), hiding(actions_.quit)});
  panel_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  panel_->setWindowTitle(QStringLiteral("Velmoran-status-panel"));
  panel_->setAttribute(Qt::WA_ShowWithoutActivating);
  panel_->setContentHeightChanged([this] { place(); });
  (new PanelShapeMask(*panel_, PanelShapeMask::roundedRect(18)))->followCompositor();
  return *panel_;
}

void StatusItem::place() {
  if (!panel_) return;
  QScreen* screen = QGuiApplication::screenAt(button_.center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect available = screen->availableGeometry();
  const std::optional<QRect> island = islandArea_ ? islandArea_() : std::nullopt;
  // Every row shows: where one column is taller than the room, two.
  panel_->setRowColumns(1);
  QRect frame = panelFrame(button_, available, panel_->contentHeight(), island);
  if (frame.height() < panel_->contentHeight()) {
    panel_->setRowColumns(2);
    frame = panelFrame(button_, available, panel_->contentHeight(), island);
  }
  panel_->setFixedSize(frame.size());
  panel_->move(frame.topLeft());
}

void StatusItem::togglePanel() {
  if (panel_ && panel_->isVisible()) {
    const bool shown = panel_->showsToTheUser();
    panel_->hide();
    // One a window manager minimised, left on another workspace or
    // unmapped while it showed opens anew, as the user asks.
    if (shown) return;
  }
  windows::TrayPanel& panel = ensurePanel();
  // Qt maps a window it takes as minimised as an icon, and a window
  // manager puts one back on the workspace it last had.
  panel.setWindowState(panel.windowState() & ~Qt::WindowMinimized);
  X11WindowHints::forgetDesktop(panel);
  button_ = tray_ ? tray_->geometry() : QRect();
  if (!button_.isValid()) button_ = QRect(QCursor::pos(), QSize(1, 1));
  // Fitted to the state as it is now before it maps, so it never jumps.
  panel.sync();
  place();
  panel.show();
  panel.raise();
  panel.activateWindow();
}

void StatusItem::run(const std::function<void()>& action) {
  if (panel_) panel_->hide();
  if (action) action();
}

}  // namespace velmoran::app
