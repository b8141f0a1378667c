/*
 * Paints a session's ring and runs its motion from three sources: two animations of its own, for
 * breathing and for the badge, and a clock shared with other rings for the arc. State changes,
 * showing, hiding and the reduced motion observer set these going or stop them, and painting reads
 * the values they leave. The state last animated is kept apart from the current one, so a change
 * made while hidden is played when the ring is next shown.
 */
#include "island/session_status_ring.h"

#include <cmath>

#include <QtCore/QVariantAnimation>
#include <QtGui/QPainter>

#include "island/island_painter.h"
#include "island/spinning_status_arc.h"
#include "island/symbol_icons.h"
#include "island/tool_icons.h"
#include "platform/clock.h"
#include "platform/gui/application_icon_lookup.h"
#include "ledger/agent_session.h"
#include "state/session_status_ring_mapper.h"
#include "state/task_status_line_builder.h"

namespace velmoran::island {

namespace {

using state::SessionStatusRingAnimation;
using state::SessionStatusRingStyle;

constexpr double kLine = 2.2;
constexpr double kBreatheFrom = 0.45;
constexpr int kBreatheMillis = 800;
constexpr double kBadgeFrom = 0.6;
constexpr int kPopMillis = 450;

// The style depends on the reduced motion setting as well as the state, so it is asked for at each
// use and never stored.
SessionStatusRingStyle styleFor(ledger::AgentSessionState state) {
  return state::SessionStatusRingMapper::style(state, ReduceMotion::enabled());
}

}  // namespace

SessionStatusRing::SessionStatusRing(const std::string& provider, ledger::AgentSessionState state, double size,
                                     QWidget* parent)
    : QWidget(parent), provider_(provider), state_(state), size_(size),
      applicationIcon_(ApplicationIconLookup::shared().icon(ProviderClientIcon::desktopIDs(provider))),
      breathe_(new QVariantAnimation(this)), pop_(new QVariantAnimation(this)) {
  // Rounded up so that a fractional ring is not cut off: a size of 38.2 gives 39 plus 6 of
  // overhang, 45 in all.
  const int side = static_cast<int>(std::ceil(size)) + 2 * kOverhang;
  setFixedSize(side, side);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  breathe_->setDuration(kBreatheMillis);
  breathe_->setEasingCurve(QEasingCurve::InOutQuad);
  // No loop count is set, so each start runs once and the opacity then stays at 1 until the next
  // state change.
  breathe_->setStartValue(kBreatheFrom);
  breathe_->setEndValue(1.0);
  connect(breathe_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    breatheOpacity_ = value.toDouble();
    update();
  });
  // A spring that overshoots a little and settles, like a badge popping in.
  pop_->setDuration(kPopMillis);
  QEasingCurve spring(QEasingCurve::OutBack);
  spring.setOvershoot(1.9);
  pop_->setEasingCurve(spring);
  pop_->setStartValue(kBadgeFrom);
  pop_->setEndValue(1.0);
  connect(pop_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    badgeScale_ = value.toDouble();
    update();
  });
  // The observer captures this widget, so the destructor has to unregister it.
  motionObserver_ = ReduceMotion::observe([this] { motionChanged(); });
  updateAccessibleName();
}

SessionStatusRing::~SessionStatusRing() {
  ReduceMotion::unobserve(motionObserver_);
  // Leaving the clock here also lets its timer stop at once when this was the last ring.
  SpinningArcClock::shared().remove(this);
}

QSize SessionStatusRing::sizeHint() const {
  const int side = static_cast<int>(std::ceil(size_)) + 2 * kOverhang;
  return {side, side};
}

void SessionStatusRing::setSession(const std::string& provider, ledger::AgentSessionState state) {
  // Provider and state are compared separately, so calling again with the same values restarts no
  // animation and a new provider alone only repaints.
  if (provider != provider_) {
    provider_ = provider;
    applicationIcon_ = ApplicationIconLookup::shared().icon(ProviderClientIcon::desktopIDs(provider));
    updateAccessibleName();
    update();
  }
  if (state != state_) {
    const ledger::AgentSessionState previous = state_;
    // Assigned before stateChanged(), which reads the new state from the field.
    state_ = state;
    updateAccessibleName();
    // Skipped while hidden, which leaves lastState_ at the older state for firstAppearance() to
    // notice.
    if (isVisible()) stateChanged(previous);
    syncSpin();
    update();
  }
}

// Asks the clock instead of keeping a flag, so the answer cannot drift from the actual
// registration.
bool SessionStatusRing::isSpinning() const { return SpinningArcClock::shared().contains(this); }

void SessionStatusRing::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  firstAppearance();
  syncSpin();
}

void SessionStatusRing::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  syncSpin();
}

void SessionStatusRing::firstAppearance() {
  // A state that changed and changed back while hidden equals lastState_, so nothing is replayed.
  if (lastState_) {
    // Shown again: a state that changed while hidden animates now.
    if (*lastState_ != state_) stateChanged(lastState_);
    return;
  }
  // Recorded before the reduced motion test, so a first showing without motion still counts and is
  // not played later.
  lastState_ = state_;
  if (ReduceMotion::enabled()) return;
  startStatusAnimation();
  badgeScale_ = 1.0;
  if (styleFor(state_).badge) popBadge();
}

void SessionStatusRing::stateChanged(std::optional<ledger::AgentSessionState> previous) {
  if (lastState_ && *lastState_ == state_) return;
  // Recorded under reduced motion too, so turning motion back on does not replay an old change.
  lastState_ = state_;
  if (ReduceMotion::enabled()) {
    breathe_->stop();
    pop_->stop();
    breatheOpacity_ = kBreatheFrom;
    badgeScale_ = 1.0;
    return;
  }
  startStatusAnimation();
  if (styleFor(state_).badge && (!previous || *previous != state_)) {
    popBadge();
  } else {
    pop_->stop();
    badgeScale_ = 1.0;
  }
}

void SessionStatusRing::startStatusAnimation() {
  // Starting a running animation does nothing in Qt, so it is stopped first to begin again from
  // the low opacity.
  breathe_->stop();
  breatheOpacity_ = kBreatheFrom;
  if (styleFor(state_).animation == SessionStatusRingAnimation::Breathe) breathe_->start();
}

void SessionStatusRing::popBadge() {
  pop_->stop();
  // Set by hand so that a paint before the animation's first value does not show the badge at full
  // size.
  badgeScale_ = kBadgeFrom;
  pop_->start();
}

void SessionStatusRing::syncSpin() {
  // A style with an arc colour is what marks a turning ring. The clock ignores a second add and a
  // remove of an unknown widget, so this can be called after any change.
  const bool spins = isVisible() && !ReduceMotion::enabled() && styleFor(state_).arcColorHex.has_value();
  if (spins) {
    SpinningArcClock::shared().add(this, size_);
  } else {
    SpinningArcClock::shared().remove(this);
  }
}

void SessionStatusRing::motionChanged() {
  if (ReduceMotion::enabled()) {
    // Everything comes to rest at once.
    breathe_->stop();
    pop_->stop();
    breatheOpacity_ = kBreatheFrom;
    badgeScale_ = 1.0;
  }
  // Turning reduced motion off brings back only the arc here; breathing and the badge wait for the
  // next state change.
  syncSpin();
  update();
}

void SessionStatusRing::updateAccessibleName() {
  state::TaskStatusFacts facts;
  facts.state = state_;
  facts.now = SystemClock::shared().now();
  const std::string name = ledger::ProviderDisplayName::name(provider_) + "，" + state::TaskStatusLineBuilder::make(facts).stateText;
  setAccessibleName(QString::fromStdString(name));
}

void SessionStatusRing::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // From here the ring's square runs from 0 to size_, with the overhang around it left for the
  // glow.
  painter.translate(kOverhang, kOverhang);
  const SessionStatusRingStyle style = styleFor(state_);
  const bool breathes = style.animation == SessionStatusRingAnimation::Breathe;
  // The resting layers are the same for every ring of a provider and state,
  // so they come from a cached pixmap unless a found application icon (not
  // part of the key) is drawn or the ring is breathing.
  if (!applicationIcon_.isNull() || breathes) {
    paintLayers(painter);
  } else {
    // Size is in the key because rings of one provider and state can differ in it, and a shared
    // pixmap would be scaled or cut.
    const QString key = QStringLiteral("ring:") + QString::fromStdString(provider_) + QLatin1Char(':') +
                        QString::number(static_cast<int>(state_)) + QLatin1Char(':') + QString::number(size_);
    IslandPainter::drawCached(painter, key, QPointF(0, 0), QSizeF(size_, size_),
                              [this](QPainter& p) { paintLayers(p); });
  }
  if (style.arcColorHex) {
    // The arc is painted outside the cached layers because it turns. It rests at 0 degrees when
    // the ring is off the clock.
    arcDegrees_ = isSpinning() ? SpinningStatusArc::currentDegrees(size_) : 0;
    SpinningStatusArc::paint(painter, *style.arcColorHex, size_, QPointF(size_ / 2, size_ / 2), arcDegrees_);
  }
  if (style.badge) {
    painter.setRenderHint(QPainter::Antialiasing);
    const bool done = *style.badge == state::SessionStatusRingBadge::Checkmark;
    // The bottom right corner: in a ring of 38 the badge starts at 24. Its outline reaches 1
    // beyond this square, within the overhang.
    const QRectF badge(size_ - 14, size_ - 14, 14, 14);
    painter.save();
    // Scaling happens about the badge's centre; without the two moves it would slide towards the
    // ring's top left corner as it grows.
    painter.translate(badge.center());
    painter.scale(badgeScale_, badgeScale_);
    painter.translate(-badge.center());
    IslandPainter::fillCircle(painter, badge, IslandPainter::qColor(done ? "#10B981" : "#EF4444"));
    painter.setPen(QPen(IslandPainter::qColor("#141824"), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(badge);
    const double side = SymbolIcons::side(8);
    SymbolIcons::paint(painter, done ? "checkmark" : "xmark",
                       QRectF(badge.center().x() - side / 2, badge.center().y() - side / 2, side, side), Qt::white);
    painter.restore();
  }
}

void SessionStatusRing::paintLayers(QPainter& painter) const {
  painter.setRenderHint(QPainter::Antialiasing);
  const SessionStatusRingStyle style = styleFor(state_);
  const bool breathes = style.animation == SessionStatusRingAnimation::Breathe;
  const QRectF frame(0, 0, size_, size_);
  IslandPainter::fillCircle(painter, frame.adjusted(2, 2, -2, -2), IslandPainter::qColor("#0D1018"));

  // Inset by half the line, so the stroke's outer edge meets the frame. It covers 0 to 2.2 and so
  // overlaps the rim of the disc, which starts at 2.
  const QRectF ring = frame.adjusted(kLine / 2, kLine / 2, -kLine / 2, -kLine / 2);
  painter.setBrush(Qt::NoBrush);
  // A breathing ring gets a faint track, so the circle drawn over it carries the change in
  // brightness.
  painter.setPen(QPen(IslandPainter::qColor(style.trackColorHex.c_str(), breathes ? 0.22 : style.trackOpacity), kLine));
  painter.drawEllipse(ring);
  // A style with an arc leaves this circle out. A still ring without one gets its track twice,
  // which looks denser: an opacity of 0.5 would come out as 0.75.
  if (!style.arcColorHex) {
    // The second circle over the track, brightening while a ring breathes.
    const double opacity = breathes ? breatheOpacity_ : style.trackOpacity;
    painter.setPen(QPen(IslandPainter::qColor(style.trackColorHex.c_str(), opacity), kLine));
    painter.drawEllipse(ring);
  }
  const double iconSide = size_ * 0.64;
  const QRectF iconRect((size_ - iconSide) / 2, (size_ - iconSide) / 2, iconSide, iconSide);
  // The saved state ends the clip after the icon; otherwise it would also cut the arc and badge
  // painted later with the same painter.
  painter.save();
  QPainterPath clip;
  clip.addRoundedRect(iconRect, size_ * 0.17, size_ * 0.17);
  painter.setClipPath(clip);
  ProviderClientIcon::paint(painter, provider_, iconRect, applicationIcon_);
  painter.restore();
}

}  // namespace velmoran::island
