/*
 * Builds the expanded island's header once and afterwards only updates its contents. The
 * constructor creates each widget, including those that start out hidden, then registers the store
 * values with the watch and calls refresh(). From then on refresh() is the single path from store
 * to screen: it takes a snapshot of the store, has the presenter turn it into a model and copies
 * that model into the widgets. Decisions on wording, colours and visibility rest with the
 * presenter, and the widgets are owned by their Qt parents.
 */
#include "island/island_top_bar.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

#include "island/elided_label.h"
#include "island/filled_shape.h"
#include "island/island_buttons.h"
#include "island/island_painter.h"
#include "island/tool_icons.h"
#include "state/app_state.h"

namespace velmoran::island {

IslandTopBar::IslandTopBar(const state::AppState& store, std::function<void()> onOpenSettings, QWidget* parent)
    : QWidget(parent), store_(store) {
  setObjectName(QStringLiteral("islandTopBar"));
  setFixedHeight(static_cast<int>(IslandTopBarModel::kHeight));
  // The width may grow with the island while the height stays put.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 0, 6, 0);
  row->setSpacing(10);

  // Branding: at most 300 px, leading.
  auto* branding = new QWidget(this);
  branding->setObjectName(QStringLiteral("branding"));
  branding->setMaximumWidth(300);
  auto* brandRow = new QHBoxLayout(branding);
  brandRow->setContentsMargins(0, 0, 0, 0);
  brandRow->setSpacing(10);
  brandRow->addWidget(new CompanionBrandIcon(24, branding));
  auto* name = new QLabel(QStringLiteral("Velmoran"), branding);
  name->setObjectName(QStringLiteral("appName"));
  // Plain text keeps QLabel from guessing at rich text in what it is given.
  name->setTextFormat(Qt::PlainText);
  QFont nameFont = IslandPainter::font(font(), 15.5, QFont::DemiBold);
  nameFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.2);
  name->setFont(nameFont);
  IslandPainter::setTextColor(*name, IslandPainter::qColor("#F8FAFC"));
  brandRow->addWidget(name);
  activePill_ = new FilledShape(FilledShape::kRound, IslandPainter::qColor("#38BDF8", 0.14), branding);
  activePill_->setObjectName(QStringLiteral("activePill"));
  activePill_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* pillRow = new QHBoxLayout(activePill_);
  pillRow->setContentsMargins(8, 3, 8, 3);
  activeText_ = new QLabel(activePill_);
  activeText_->setObjectName(QStringLiteral("activeText"));
  activeText_->setTextFormat(Qt::PlainText);
  activeText_->setFont(IslandPainter::font(font(), 11, QFont::DemiBold));
  IslandPainter::setTextColor(*activeText_, IslandPainter::qColor("#38BDF8"));
  pillRow->addWidget(activeText_);
  brandRow->addWidget(activePill_);
  row->addWidget(branding);
  // Adds 2 px to the row's 10 px spacing, so branding and quota stay at least 12 px apart. The
  // stretch after it takes up the spare width and pushes the quota and settings to the right.
  row->addSpacing(12 - 10);
  row->addStretch(1);

  // Quota: a 30 px capsule with 11 px of padding.
  auto* quota = new FilledShape(FilledShape::kRound, QColor(255, 255, 255, 15), this);
  quota->setQuietOutline();
  quota->setObjectName(QStringLiteral("quotaColumn"));
  quota->setFixedHeight(30);
  auto* quotaRow = new QHBoxLayout(quota);
  quotaRow->setContentsMargins(11, 0, 11, 0);
  quotaRow->setSpacing(8);
  quotaIcon_ = new ProviderClientIcon("codex", 17, quota);
  quotaIcon_->setObjectName(QStringLiteral("quotaProviderIcon"));
  quotaIcon_->setCornerRadius(4);
  quotaRow->addWidget(quotaIcon_);
  // Index 0 is the five-hour window and 1 the seven-day one, the same order as the model's chips,
  // which refresh() copies over by index.
  for (std::size_t i = 0; i < 2; ++i) {
    auto* chip = new QWidget(quota);
    chip->setObjectName(i == 0 ? QStringLiteral("quotaChip5h") : QStringLiteral("quotaChip7d"));
    auto* chipRow = new QHBoxLayout(chip);
    chipRow->setContentsMargins(0, 0, 0, 0);
    chipRow->setSpacing(4);
    chipWindows_[i] = new ElidedLabel(chip);
    chipWindows_[i]->setFont(IslandPainter::font(font(), 11.5, QFont::Medium));
    chipWindows_[i]->setColor(IslandPainter::qColor("#94A3B8"));
    chipWindows_[i]->setMinimumScaleFactor(0.85);
    chipValues_[i] = new ElidedLabel(chip);
    chipValues_[i]->setObjectName(QStringLiteral("quotaValue"));
    chipValues_[i]->setFont(IslandPainter::font(font(), 12, QFont::DemiBold));
    chipValues_[i]->setMinimumScaleFactor(0.85);
    chipRow->addWidget(chipWindows_[i]);
    chipRow->addWidget(chipValues_[i]);
    quotaRow->addWidget(chip);
    // The divider is made in the first round only, after the first chip is added, which places it
    // between the two.
    if (i == 0) {
      chipDivider_ = new FilledShape(0, QColor(255, 255, 255, 31), quota);
      chipDivider_->setFixedSize(1, 12);
      quotaRow->addWidget(chipDivider_);
    }
  }
  // Shares the capsule with the chips; refresh() shows either this text or the chips with their
  // divider.
  quotaOff_ = new ElidedLabel(quota);
  quotaOff_->setObjectName(QStringLiteral("quotaOff"));
  quotaOff_->setText(IslandTopBarModel::kQuotaOffText);
  quotaOff_->setFont(IslandPainter::font(font(), 12, QFont::Medium));
  quotaOff_->setColor(IslandPainter::qColor("#64748B"));
  quotaOff_->setMinimumScaleFactor(0.85);
  quotaRow->addWidget(quotaOff_);
  row->addWidget(quota);

  auto* settings = new RoundSymbolButton(
      "gearshape.fill", IslandTopBarModel::kSettingsLabel,
      {30, 13, QColor(255, 255, 255, 15), QColor(255, 255, 255, 20), 0.8, IslandPainter::qColor("#94A3B8")}, this);
  settings->setObjectName(QStringLiteral("settingsButton"));
  // The callback is moved into the connection, so the constructor's parameter must not be used
  // after this. An empty callback makes the click do nothing.
  connect(settings, &QAbstractButton::clicked, this, [onOpenSettings = std::move(onOpenSettings)] {
    if (onOpenSettings) onOpenSettings();
  });
  row->addWidget(settings);

  // Watching starts after the widgets are built, because refresh() dereferences their pointers and
  // these hold no value before. When the header comes to depend on another store value, add it
  // here, or a change to it would not show until something else triggers a refresh.
  watch_.watch(store.live().isLiveMode());
  watch_.watch(store.live().sessions());
  watch_.watch(store.live().autoHiddenIDs());
  watch_.watch(store.live().ignoreOverrides());
  watch_.watch(store.quota().enabled());
  watch_.watch(store.quota().chips());
  watch_.watch(store.quota().primary());
  watch_.watch(store.quota().secondary());
  watch_.watch(store.quota().primaryWindowMinutes());
  watch_.watch(store.quota().secondaryWindowMinutes());
  watch_.watch(store.quota().primaryResetAt());
  watch_.watch(store.quota().secondaryResetAt());
  watch_.watch(store.quota().observedAt());
  // Fills the widgets for the first time; until here the texts, chip values and visibility have
  // not been set from the store.
  refresh();
}

QSize IslandTopBar::sizeHint() const { return {560, static_cast<int>(IslandTopBarModel::kHeight)}; }
// Equal to the size hint, so a layout is told not to squeeze the header below 560 px.
QSize IslandTopBar::minimumSizeHint() const { return {560, static_cast<int>(IslandTopBarModel::kHeight)}; }

// May be called at any time after construction, as it rebuilds the whole model and keeps nothing
// from the previous one.
void IslandTopBar::refresh() {
  model_ = presentIslandTopBar(IslandTopBarInput::from(store_));
  activePill_->setVisible(model_.activePill.has_value());
  // Without a pill the old text stays in the label, which is hidden along with its parent.
  if (model_.activePill) activeText_->setText(QString::fromStdString(*model_.activePill));
  // The icon is touched only when the provider differs, since most refreshes leave it as it is.
  if (model_.quotaProvider != quotaIcon_->provider()) quotaIcon_->setProvider(model_.quotaProvider);
  for (std::size_t i = 0; i < 2; ++i) {
    // The label's parent is the chip, so hiding it takes the window name and the value away
    // together.
    chipWindows_[i]->parentWidget()->setVisible(model_.quotaEnabled);
    chipWindows_[i]->setText(model_.chips[i].window);
    chipValues_[i]->setText(model_.chips[i].label);
    chipValues_[i]->setColor(IslandPainter::qColor(model_.chips[i].color));
  }
  chipDivider_->setVisible(model_.quotaEnabled);
  quotaOff_->setVisible(!model_.quotaEnabled);
}

}  // namespace velmoran::island
