/*
 * Replaces QMenu's own drawing with the island's panel while leaving layout, keyboard and pointer
 * handling to Qt. The style sheet set in the constructor decides the row geometry, and paintEvent
 * reads it back through actionGeometry() to draw each row. The failure mark travels on the action
 * itself as a dynamic property.
 */
#include "island/island_menu.h"

#include <QtGui/QPaintEvent>
#include <QtGui/QPainter>

#include "island/island_painter.h"
#include "platform/gui/panel_shape_mask.h"

namespace velmoran::island {

namespace {

constexpr const char* kFailureProperty = "velmoranFailure";
constexpr double kRadius = 10;
// Shared by the style sheet's row padding and the text drawing; if the two differed, long titles
// would be cut or sit off centre.
constexpr int kTextInset = 14;

QColor hex(const char* text, double opacity = 1) { return IslandPainter::qColor(text, opacity); }

}  // namespace

IslandMenu::IslandMenu(QWidget* parent) : QMenu(parent) {
  // Rounded corners need the window behind them to be clear.
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
  // Set in the constructor, before the native window exists, because translucency is chosen when
  // that window is created.
  setAttribute(Qt::WA_TranslucentBackground);
  setFont(IslandPainter::font(font(), 13, QFont::Medium));
  // The style sheet only sizes the rows; paintEvent draws everything.
  setStyleSheet(QStringLiteral("QMenu { background: transparent; border: none; padding: 6px; }"
                               " QMenu::item { padding: 6px %1px; }"
                               " QMenu::separator { height: 9px; }")
                    .arg(kTextInset));
  // Without a compositor X shows the clear corners black: the window is
  // cut to its rounded outline then, as the island's panels are.
  (new PanelShapeMask(*this, PanelShapeMask::roundedRect(kRadius)))->followCompositor();
}

void IslandMenu::markAsFailure(QAction& action) { action.setProperty(kFailureProperty, true); }

// An unmarked action has no such property, and the invalid QVariant it returns converts to false.
bool IslandMenu::isFailure(const QAction& action) { return action.property(kFailureProperty).toBool(); }

// The base paintEvent is not called, so an action's icon, check mark or shortcut would not appear;
// just its text is drawn.
void IslandMenu::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  IslandPainter::fillRoundedRect(painter, QRectF(rect()), kRadius, hex("#151A28", 0.98), QColor(255, 255, 255, 28),
                                 1);
  painter.setFont(font());
  for (QAction* action : actions()) {
    if (!action->isVisible()) continue;
    const QRect row = actionGeometry(action);
    if (!row.isValid() || !event->rect().intersects(row)) continue;
    if (action->isSeparator()) {
      // In a 9 px separator row starting at y = 100 the centre is 104, so the line has 4 px on
      // either side.
      painter.fillRect(QRectF(row.left() + 8, row.center().y(), row.width() - 16, 1), QColor(255, 255, 255, 20));
      continue;
    }
    const bool failure = isFailure(*action);
    const bool active = action == activeAction() && action->isEnabled();
    if (active) {
      IslandPainter::fillRoundedRect(painter, QRectF(row).adjusted(0, 1, 0, -1), 7,
                                     failure ? hex("#FB7185", 0.16) : hex("#38BDF8", 0.16));
    }
    // The order decides: a disabled action is grey even when marked as a failure, and a failure
    // keeps its colour under the pointer.
    const QColor text = !action->isEnabled() ? hex("#64748B")
                        : failure            ? hex("#FB7185")
                        : active             ? hex("#F8FAFC")
                                             : hex("#E2E8F0");
    painter.setPen(text);
    painter.drawText(row.adjusted(kTextInset, 0, -kTextInset, 0),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextHideMnemonic, action->text());
  }
}

}  // namespace velmoran::island
