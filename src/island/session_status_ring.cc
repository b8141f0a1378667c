#include "island/session_status_ring.h"

#include <cmath>

#include <QtGui/QPainter>

#include "island/island_painter.h"
#include "island/symbol_icons.h"
#include "island/tool_icons.h"
#include "platform/gui/application_icon_lookup.h"
#include "state/session_status_ring_mapper.h"

namespace velmoran::island {

SessionStatusRing::SessionStatusRing(const std::string& provider, ledger::AgentSessionState state, double size,
                                     QWidget* parent)
    : QWidget(parent), provider_(provider), state_(state), size_(size),
      applicationIcon_(ApplicationIconLookup::shared().icon(ProviderClientIcon::desktopIDs(provider))) {
  const int side = static_cast<int>(std::ceil(size));
  setFixedSize(side, side);
}

QSize SessionStatusRing::sizeHint() const {
  const int side = static_cast<int>(std::ceil(size_));
  return {side, side};
}

void SessionStatusRing::setSession(const std::string& provider, ledger::AgentSessionState state) {
  if (provider != provider_) {
    provider_ = provider;
    applicationIcon_ = ApplicationIconLookup::shared().icon(ProviderClientIcon::desktopIDs(provider));
    update();
  }
  if (state != state_) {
    state_ = state;
    update();
  }
}

void SessionStatusRing::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // A found application icon is not part of the key, so only the drawn
  // tiles are cached; those are what most machines show.
  if (!applicationIcon_.isNull()) {
    paintRing(painter);
    return;
  }
  const QString key = QStringLiteral("ring:") + QString::fromStdString(provider_) + QLatin1Char(':') +
                      QString::number(static_cast<int>(state_));
  IslandPainter::drawCached(painter, key, QPointF(0, 0), QSizeF(size_, size_), [this](QPainter& p) { paintRing(p); });
}

void SessionStatusRing::paintRing(QPainter& painter) const {
  painter.setRenderHint(QPainter::Antialiasing);
  const state::SessionStatusRingStyle style = state::SessionStatusRingMapper::style(state_, true);
  const QRectF frame(0, 0, size_, size_);
  IslandPainter::fillCircle(painter, frame.adjusted(2, 2, -2, -2), IslandPainter::qColor("#0D1018"));

  const double line = 2.2;
  const QRectF ring = frame.adjusted(line / 2, line / 2, -line / 2, -line / 2);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(IslandPainter::qColor(style.trackColorHex.c_str(), style.trackOpacity), line));
  painter.drawEllipse(ring);
  if (style.arcColorHex) {
    // A quarter-turn arc from the top stands for the spinning one.
    QPen arc(IslandPainter::qColor(style.arcColorHex->c_str()), line, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(arc);
    painter.drawArc(ring, 90 * 16, -100 * 16);
  }
  const double iconSide = size_ * 0.64;
  const QRectF iconRect((size_ - iconSide) / 2, (size_ - iconSide) / 2, iconSide, iconSide);
  painter.save();
  QPainterPath clip;
  clip.addRoundedRect(iconRect, size_ * 0.17, size_ * 0.17);
  painter.setClipPath(clip);
  ProviderClientIcon::paint(painter, provider_, iconRect, applicationIcon_);
  painter.restore();
  if (style.badge) {
    const bool done = *style.badge == state::SessionStatusRingBadge::Checkmark;
    const QRectF badge(size_ - 14, size_ - 14, 14, 14);
    IslandPainter::fillCircle(painter, badge, IslandPainter::qColor(done ? "#10B981" : "#EF4444"));
    painter.setPen(QPen(IslandPainter::qColor("#141824"), 2));
    painter.drawEllipse(badge);
    const double side = SymbolIcons::side(8);
    SymbolIcons::paint(painter, done ? "checkmark" : "xmark",
                       QRectF(badge.center().x() - side / 2, badge.center().y() - side / 2, side, side), Qt::white);
  }
}

}  // namespace velmoran::island
