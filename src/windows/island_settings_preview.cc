/*
 * Paints a small picture of the island from an IslandPreviewModel. setModel stores the model and
 * schedules a repaint; paintEvent then draws from back to front: band, capsule, outline, icon, dot
 * and two lines of text. The capsule's box comes from capsuleRect, and the icon and dot are placed
 * first because the text gets the room left between them.
 */
#include "windows/island_settings_preview.h"

#include <algorithm>

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "island/island_painter.h"
#include "island/tool_icons.h"
#include "platform/gui/qt_text.h"

namespace velmoran::windows {

namespace {

using island::IslandPainter;

constexpr double kContentMargin = 14;
constexpr double kIconSize = 24;
constexpr double kSpacing = 10;
constexpr double kDotSize = 7;

}  // namespace

IslandSettingsPreview::IslandSettingsPreview(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("islandSettingsPreview"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The default model has width 0 and empty texts, so this one differs from it and passes the
  // equality check in setModel, giving the widget a label and a 244.8 wide capsule from the start.
  setModel(presentIslandPreview(680, false));
}

void IslandSettingsPreview::setModel(const IslandPreviewModel& model) {
  if (model == model_) return;
  model_ = model;
  setAccessibleName(qtText(model_.accessibleLabel));
  update();
}

// Centred horizontally: in a widget 320 wide, a capsule of 244.8 starts at x = 37.6.
QRectF IslandSettingsPreview::capsuleRect() const {
  const double capsuleWidth = model_.capsuleWidth;
  return {(width() - capsuleWidth) / 2, static_cast<double>(kBandMargin), capsuleWidth,
          static_cast<double>(kCapsuleHeight)};
}

QSize IslandSettingsPreview::sizeHint() const { return {320, kCapsuleHeight + 2 * kBandMargin}; }
// The width of 280 equals the upper limit presentIslandPreview sets on the capsule, so the widest
// capsule still fits at the minimum size.
QSize IslandSettingsPreview::minimumSizeHint() const { return {280, kCapsuleHeight + 2 * kBandMargin}; }

void IslandSettingsPreview::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);

  QColor band = palette().color(QPalette::WindowText);
  // The band tints the palette's text colour, so it follows a light or dark scheme, while the
  // capsule keeps its fixed dark colours.
  band.setAlphaF(0.035f);
  painter.setPen(Qt::NoPen);
  painter.setBrush(band);
  painter.drawRoundedRect(QRectF(rect()), 12, 12);

  const QRectF capsule = capsuleRect();
  const double radius = capsule.height() / 2;
  painter.setBrush(IslandPainter::verticalGradient(capsule, {IslandPainter::qColor("#0D111C"),
                                                             IslandPainter::qColor("#151B2C")}));
  painter.drawRoundedRect(capsule, radius, radius);
  // The outline lies inside the capsule's edge.
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(IslandPainter::qColor("#FFFFFF", 0.14), 1));
  // A pen one unit wide paints half a unit to each side of its path, so the box and the radius
  // both shrink by 0.5 and the corners stay concentric.
  painter.drawRoundedRect(capsule.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);

  const QRectF content = capsule.adjusted(kContentMargin, 0, -kContentMargin, 0);
  const double middle = content.center().y();
  island::CompanionBrandIcon::paint(painter, QRectF(content.left(), middle - kIconSize / 2, kIconSize, kIconSize));

  const QRectF dot(content.right() - kDotSize, middle - kDotSize / 2, kDotSize, kDotSize);
  painter.setPen(Qt::NoPen);
  painter.setBrush(IslandPainter::qColor(model_.dotColor.c_str()));
  painter.drawEllipse(dot);

  const QFont statusFont = IslandPainter::font(font(), 12, QFont::DemiBold);
  const QFont nameFont = IslandPainter::font(font(), 11, QFont::Normal);
  const QFontMetricsF statusMetrics(statusFont);
  const QFontMetricsF nameMetrics(nameFont);
  const double textLeft = content.left() + kIconSize + kSpacing;
  // A capsule of 244.8 leaves 216.8 inside its margins; the icon with its gap takes 34 and the dot
  // with its gap 17, so the text gets 165.8. The lower limit of 0 keeps a very narrow capsule from
  // giving a negative width.
  const double textWidth = std::max(0.0, dot.left() - kSpacing - textLeft);
  const double textHeight = statusMetrics.height() + 2 + nameMetrics.height();
  const double top = middle - textHeight / 2;

  painter.setFont(statusFont);
  painter.setPen(IslandPainter::qColor("#F8FAFC"));
  painter.drawText(QRectF(textLeft, top, textWidth, statusMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   statusMetrics.elidedText(qtText(model_.statusText), Qt::ElideRight, textWidth));
  painter.setFont(nameFont);
  painter.setPen(IslandPainter::qColor("#94A3B8"));
  painter.drawText(QRectF(textLeft, top + statusMetrics.height() + 2, textWidth, nameMetrics.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, nameMetrics.elidedText(QStringLiteral("Velmoran"), Qt::ElideRight, textWidth));
}

}  // namespace velmoran::windows
