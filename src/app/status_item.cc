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

#include "app/panel_shape_mask.h"
#include "platform/gui/x11_compositor_watch.h"
#include "platform/system_log.h"

namespace velmoran::app {

namespace {

QIcon drawnTrayIcon() {
  QIcon icon;
  for (const int side : {18, 36, 54}) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.scale(side / 18.0, side / 18.0);
    StatusItem::drawIcon(&painter, QRectF(0, 0, 18, 18));
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

StatusItem::StatusItem(state::AppState& store, Actions actions) : store_(store), actions_(std::move(actions)) {}

StatusItem::~StatusItem() = default;

bool StatusItem::install() {
  if (tray_) return true;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    SystemLog::error("Velmoran: no system tray on this desktop; the island alone shows the sessions");
    return false;
  }
  tray_ = std::make_unique<QSystemTrayIcon>(drawnTrayIcon());
  tray_->setToolTip(QStringLiteral("Velmoran"));
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, tray_.get(),
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger) togglePanel();
                   });
  tray_->show();
  return true;
}

bool StatusItem::drawIcon(QPainter* painter, const QRectF& rect) {
  if (painter == nullptr || !painter->isActive()) return false;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  // Drawn light: desktop trays are dark far more often than light.
  const QColor ink(0xF1, 0xF5, 0xF9);
  const QPointF centre = rect.center();
  // The ring, open at the lower left: from 122.4° clockwise round to
  // -129.6°, angles counted upward from the right as the eye sees them.
  QPen pen(ink, 1.65, Qt::SolidLine, Qt::RoundCap);
  painter->setPen(pen);
  painter->setBrush(Qt::NoBrush);
  const double radius = 6.9;
  const QRectF circle(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
  const double start = 0.68 * 180;   // degrees, counter-clockwise positive in Qt too
  const double end = -0.72 * 180;
  // Clockwise from start to end: a negative sweep of (start - end) degrees.
  painter->drawArc(circle, static_cast<int>(start * 16), static_cast<int>(-(start - end) * 16));

  // The sparkle, centred a little up and left (y flipped for Qt's downward axis).
  const QPointF s(centre.x() - 0.3, centre.y() + 0.3);
  QPainterPath sparkle;
  sparkle.moveTo(s.x(), s.y() - 4.3);
  sparkle.quadTo(QPointF(s.x() + 1, s.y() - 1), QPointF(s.x() + 4.3, s.y()));
  sparkle.quadTo(QPointF(s.x() + 1, s.y() + 1), QPointF(s.x(), s.y() + 4.3));
  sparkle.quadTo(QPointF(s.x() - 1, s.y() + 1), QPointF(s.x() - 4.3, s.y()));
  sparkle.quadTo(QPointF(s.x() - 1, s.y() - 1), QPointF(s.x(), s.y() - 4.3));
  sparkle.closeSubpath();
  sparkle.setFillRule(Qt::WindingFill);
  painter->setPen(Qt::NoPen);
  painter->setBrush(ink);
  painter->drawPath(sparkle);
  // The dot at the upper right.
  painter->drawEllipse(QRectF(centre.x() + 3.2, centre.y() - 3.2 - 2.3, 2.3, 2.3));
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
  auto* mask = new PanelShapeMask(*panel_, [](QSize size) {
    QPainterPath outline;
    outline.addRoundedRect(QRectF(QPointF(), size), 18, 18);
    return outline;
  });
  compositor_ = std::make_unique<X11CompositorWatch>([mask](bool composited) { mask->setComposited(composited); });
  mask->setComposited(compositor_->composited());
  return *panel_;
}

void StatusItem::place() {
  if (!panel_) return;
  QScreen* screen = QGuiApplication::screenAt(button_.center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect visible = screen->availableGeometry();
  const QSize size(kPanelWidth, panelHeight(panel_->contentHeight(), visible));
  panel_->setFixedSize(size);
  panel_->move(panelOrigin(button_, visible, size));
}

void StatusItem::togglePanel() {
  if (panel_ && panel_->isVisible()) {
    panel_->hide();
    return;
  }
  windows::TrayPanel& panel = ensurePanel();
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
