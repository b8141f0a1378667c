/*
 * Draws the collapsed pill and tracks when the approval it names was first painted. A store change
 * runs refresh, which gets a new model from the presenter, hands texts and status to the child
 * widgets, lays them out and requests a repaint; paintEvent then draws the background and the
 * accent dot. named_ and namedDrawn_ tie the two together: a different approval or a hide clears
 * the flag, and the next paint stamps the time and sets it. shownApproval reports the time only
 * while the flag is set.
 */
#include "island/compact_island.h"

#include <cmath>

#include <QtGui/QPainter>

#include "island/elided_label.h"
#include "island/island_painter.h"
#include "island/session_status_ring.h"
#include "island/tool_icons.h"
#include "platform/clock.h"
#include "state/app_state.h"

namespace velmoran::island {

namespace {

// Across the pill these add up as padding, mark, spacing, text, minimum gap, dot, padding;
// kLineGap separates the two text lines.
constexpr double kPadding = 12;
constexpr double kSpacing = 10;
constexpr double kDot = 6.5;
constexpr double kMinGap = 6;
constexpr double kLineGap = 1.5;

}  // namespace

// The ring's provider and state here are only starting values; refresh, called at the end,
// replaces them when the model has a ring and hides the ring otherwise.
CompactIsland::CompactIsland(const state::AppState& store, std::function<void()> onExpand, QWidget* parent)
    : QAbstractButton(parent),
      store_(store),
      ring_(new SessionStatusRing("codex", ledger::AgentSessionState::Completed, 24, this)),
      brand_(new CompanionBrandIcon(22, this)),
      title_(new ElidedLabel(this)),
      subtitle_(new ElidedLabel(this)) {
  setObjectName(QStringLiteral("compactIsland"));
  ring_->setObjectName(QStringLiteral("compactRing"));
  brand_->setObjectName(QStringLiteral("compactBrand"));
  title_->setObjectName(QStringLiteral("compactTitle"));
  subtitle_->setObjectName(QStringLiteral("compactSubtitle"));
  setToolTip(QString::fromUtf8(CompactIslandModel::kToolTip));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  title_->setFont(IslandPainter::font(font(), 11.5, QFont::DemiBold));
  title_->setColor(IslandPainter::qColor("#F8FAFC"));
  subtitle_->setFont(IslandPainter::font(font(), 9.5, QFont::Medium));
  subtitle_->setColor(IslandPainter::qColor("#94A3B8"));
  for (QWidget* child : {static_cast<QWidget*>(ring_), static_cast<QWidget*>(brand_),
                         static_cast<QWidget*>(title_), static_cast<QWidget*>(subtitle_)}) {
    // The children cover much of the pill; without this they could take the mouse events that the
    // button needs for its click.
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  connect(this, &QAbstractButton::clicked, this, [onExpand = std::move(onExpand)] {
    // Calling an empty std::function throws, so a pill built without a callback ignores the click.
    if (onExpand) onExpand();
  });

  // Whatever the presenter reads from the store has to be watched here, or the pill stays stale
  // until some other watched value changes.
  watch_.watch(store.live().isLiveMode());
  watch_.watch(store.isDemoMode());
  watch_.watch(store.live().sessions());
  watch_.watch(store.interactions().live());
  watch_.watch(store.live().selectedID());
  watch_.watch(store.live().autoHiddenIDs());
  watch_.watch(store.live().ignoreOverrides());
  watch_.watch(store.isTaskVisible());
  watch_.watch(store.isTaskIgnored());
  watch_.watch(store.task());
  refresh();
}

QSize CompactIsland::sizeHint() const { return {280, static_cast<int>(CompactIslandModel::kHeight)}; }

void CompactIsland::refresh() {
  model_ = presentCompactIsland(CompactIslandInput::from(store_), store_.now());
  // `since` is left out of the comparison on purpose: a refresh that names the same request keeps
  // the time of its first frame. Once has_value agrees, testing `a` alone is enough to dereference
  // both.
  const auto same = [](const std::optional<state::ShownApproval>& a, const std::optional<state::ShownApproval>& b) {
    return a.has_value() == b.has_value() && (!a || (a->session == b->session && a->requestID == b->requestID));
  };
  if (!same(named_, model_.approval)) {
    named_ = model_.approval;
    namedDrawn_ = false;
  }
  const CompactLeadingMark& mark = model_.leadingMark;
  ring_->setVisible(mark.ring.has_value());
  brand_->setVisible(!mark.ring.has_value());
  if (mark.ring) ring_->setSession(mark.ring->provider, mark.ring->state);
  title_->setText(model_.title);
  subtitle_->setText(model_.subtitle);
  // The new model may swap ring and brand, which differ in size, so the text column has to be
  // placed again even though the pill's width is unchanged.
  layoutChildren();
  update();
}

void CompactIsland::resizeEvent(QResizeEvent* event) {
  QAbstractButton::resizeEvent(event);
  layoutChildren();
}

void CompactIsland::layoutChildren() {
  const double height = CompactIslandModel::kHeight;
  QWidget* mark = model_.leadingMark.ring ? static_cast<QWidget*>(ring_) : static_cast<QWidget*>(brand_);
  // The ring's widget reaches beyond the ring itself, where its arc glows.
  const int overhang = model_.leadingMark.ring ? SessionStatusRing::kOverhang : 0;
  const double markSide = mark->width() - 2 * overhang;
  // Subtracting the overhang puts the ring itself, not its larger widget, at the padding and in
  // the vertical middle.
  mark->move(static_cast<int>(kPadding) - overhang,
             static_cast<int>(std::lround((height - markSide) / 2)) - overhang);

  const double textLeft = kPadding + markSide + kSpacing;
  const double textRight = width() - kPadding - kDot - kMinGap;
  // In a pill 280 wide with a mark of 22, text runs from 12 + 22 + 10 = 44 to 280 - 12 - 6.5 - 6 =
  // 255.5, so the width is 211. The floor keeps text out of the gap before the dot, and the max
  // stops a very narrow pill from giving a negative width.
  const int textWidth = std::max(0, static_cast<int>(std::floor(textRight - textLeft)));
  const int titleHeight = title_->sizeHint().height();
  const int subtitleHeight = subtitle_->sizeHint().height();
  const double block = titleHeight + kLineGap + subtitleHeight;
  const double top = (height - block) / 2;
  // Both lines are rounded from the same unrounded top. With heights 14 and 12 in a pill of 34,
  // top is 3.25: the title goes to 3 and the subtitle to 19.
  title_->setGeometry(static_cast<int>(textLeft), static_cast<int>(std::lround(top)), textWidth, titleHeight);
  subtitle_->setGeometry(static_cast<int>(textLeft), static_cast<int>(std::lround(top + titleHeight + kLineGap)),
                         textWidth, subtitleHeight);
}

QPainterPath CompactIsland::outline(double width) {
  return IslandPanelShape::path(QRectF(0, 0, width, CompactIslandModel::kHeight), 16);
}

std::optional<state::ShownApproval> CompactIsland::shownApproval() const {
  if (!named_ || !isVisible()) return std::nullopt;
  state::ShownApproval shown = *named_;
  // After a hide, named_ still holds the time of the earlier showing, which must not be reported
  // as current.
  if (!namedDrawn_) shown.since.reset();
  return shown;
}

void CompactIsland::hideEvent(QHideEvent* event) {
  // Shown again, the pill is new to the user.
  namedDrawn_ = false;
  QAbstractButton::hideEvent(event);
}

void CompactIsland::paintEvent(QPaintEvent*) {
  // Only the first frame stamps the time; later repaints leave it alone.
  if (named_ && !namedDrawn_) {
    named_->since = store_.clock().continuousNow();
    namedDrawn_ = true;
  }
  QPainter painter(this);
  const QSizeF pillSize(width(), CompactIslandModel::kHeight);
  IslandPainter::drawCached(painter, QStringLiteral("pill"), QPointF(0, 0), pillSize, [&](QPainter& pill) {
    const QRectF box(QPointF(0, 0), pillSize);
    const QPainterPath shape = outline(width());
    pill.fillPath(shape, IslandPainter::verticalGradient(box, {Qt::black, IslandPainter::qColor("#080B13")}));
    // The rim's white runs from alpha 0 to 41 of 255, about 16 %.
    QPen stroke(QBrush(IslandPainter::verticalGradient(box, {QColor(255, 255, 255, 0), QColor(255, 255, 255, 41)})), 1);
    stroke.setMiterLimit(10);
    pill.strokePath(shape, stroke);
  });

  // The dot with its glow reaching 4 px beyond it.
  const QColor accent = IslandPainter::qColor(model_.accent);
  // The reach is 3.25 + 4 = 7.25. At width 280 the centre is at 264.75, so the glow starts at
  // 257.5, 2 px past the end of the text column.
  const double reach = kDot / 2 + 4;
  const QPointF centre(width() - kPadding - kDot / 2, CompactIslandModel::kHeight / 2);
  // The accent is part of the cache key because the dot's picture depends on it; the pill's
  // background has no such variant.
  IslandPainter::drawCached(painter, QStringLiteral("dot:") + QString::number(accent.rgba(), 16),
                            centre - QPointF(reach, reach), QSizeF(2 * reach, 2 * reach), [&](QPainter& dot) {
                              IslandPainter::glowDot(dot, QPointF(reach, reach), kDot, accent, 0.75, 4);
                            });
}

}  // namespace velmoran::island
