/*
 * Lays out the demo sheet and keeps it in step with the store. Clicks go straight to store
 * operations and change no label here; the watched values bring control back to refresh, which
 * reads the store, builds a fresh model and applies it. The fixed controls are made once in the
 * constructor, while the outcome row is rebuilt when its list of buttons changes. Widgets belong
 * to the sheet as their Qt parent, so the member pointers own nothing.
 */
#include "island/demo_control_bar.h"

#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "island/island_painter.h"
#include "island/window_palette.h"
#include "platform/gui/qt_text.h"
#include "state/app_state.h"

namespace velmoran::island {

namespace {

// A small bordered button: a whole row of them fits the sheet's width. The
// style sheet sits on the button alone, because a widget under a style sheet
// no longer inherits its parent's palette; the button is handed it instead.
QPushButton* compactButton(const QString& title, QWidget* parent) {
  // The parent's palette is read once, at this call, so the sheet must have its dark palette
  // before it makes a button.
  auto* button = new QPushButton(title, parent);
  button->setStyleSheet(QStringLiteral("QPushButton { padding: 3px 9px; min-width: 0px; }"));
  button->setPalette(parent->palette());
  return button;
}

// Gives each outcome button a fixed object name that does not depend on its title. An outcome
// added to the enum needs a case here and in runOutcome.
QString outcomeObjectName(DemoControlsModel::Outcome outcome) {
  switch (outcome) {
    case DemoControlsModel::Outcome::Confirm: return QStringLiteral("confirmOutcomeButton");
    case DemoControlsModel::Outcome::Unconfirmed: return QStringLiteral("unconfirmedOutcomeButton");
    case DemoControlsModel::Outcome::Reject: return QStringLiteral("rejectOutcomeButton");
    case DemoControlsModel::Outcome::Expire: return QStringLiteral("expireOutcomeButton");
  }
  return {};
}

// Runs the demo operation for one outcome. The button row is left alone here; it changes only
// through refresh.
void runOutcome(state::AppState& store, DemoControlsModel::Outcome outcome) {
  switch (outcome) {
    case DemoControlsModel::Outcome::Confirm: store.demo().confirmInteraction(); break;
    case DemoControlsModel::Outcome::Unconfirmed: store.demo().markUnconfirmed(); break;
    case DemoControlsModel::Outcome::Reject: store.demo().rejectInteraction(); break;
    case DemoControlsModel::Outcome::Expire: store.demo().expireInteraction(); break;
  }
}

}  // namespace

DemoControlBar::DemoControlBar(state::AppState& store, QWidget* parent)
    : QWidget(parent), store_(store) {
  setObjectName(QStringLiteral("demoControlBar"));
  // The caption font throughout.
  setFont(IslandPainter::font(font(), 12, QFont::Normal));
  // The sheet: 620 by 150 of controls with 24 of padding all round, on the
  // window's own colour.
  setAutoFillBackground(true);
  // Default widgets would take the desktop's light theme inside the dark island.
  setPalette(windowPalette(ColorScheme::Dark));
  // Padding counts on both sides: 620 + 2 * 24 = 668 wide and 150 + 2 * 24 = 198 high.
  setFixedSize(kSheetWidth + 2 * kSheetPadding, kSheetHeight + 2 * kSheetPadding);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kSheetPadding, kSheetPadding, kSheetPadding, kSheetPadding);
  column->setSpacing(14);
  // Used only for buttons that live as long as the sheet. The outcome buttons come and go, and
  // refresh makes them itself.
  const auto button = [this](const char* title, const char* name) {
    auto* made = compactButton(QString::fromUtf8(title), this);
    made->setObjectName(QString::fromUtf8(name));
    return made;
  };

  auto* header = new QHBoxLayout();
  auto* heading = new QLabel(QStringLiteral("演示控制"), this);
  heading->setFont(IslandPainter::font(font(), 13, QFont::DemiBold));
  header->addWidget(heading);
  header->addStretch(1);
  QPushButton* close = button("关闭控制", "closeControlsButton");
  close->setAccessibleName(QStringLiteral("关闭演示控制"));
  connect(close, &QPushButton::clicked, this, [this] { store_.setDemoControlsPresented(false); });
  header->addWidget(close);
  column->addLayout(header);

  auto* controls = new QHBoxLayout();
  controls->setSpacing(12);
  auto* caption = new QLabel(QStringLiteral("模拟场景"), this);
  caption->setFont(IslandPainter::font(font(), 12, QFont::DemiBold));
  IslandPainter::setTextColor(*caption, QColor(0x8E, 0x8E, 0x93));
  controls->addWidget(caption);
  scenario_ = new QComboBox(this);
  scenario_->setObjectName(QStringLiteral("scenarioPicker"));
  scenario_->setAccessibleName(QStringLiteral("场景"));
  scenario_->setFixedWidth(125);
  setListPalette(*scenario_, palette());
  for (const state::SimulationScenario scenario : state::SimulationScenarioInfo::kAllCases) {
    // The enum value travels as item data, so neither the click handler nor refresh depends on the
    // order of the list.
    scenario_->addItem(qtText(state::SimulationScenarioInfo::rawValue(scenario)), static_cast<int>(scenario));
  }
  // `activated` fires for the user's choice only, not for setCurrentIndex, so refresh can move the
  // selection without writing back to the store.
  connect(scenario_, &QComboBox::activated, this, [this](int index) {
    store_.demo().setSelectedScenario(static_cast<state::SimulationScenario>(scenario_->itemData(index).toInt()));
  });
  controls->addWidget(scenario_);
  QPushButton* start = button("开始场景", "startScenarioButton");
  connect(start, &QPushButton::clicked, this, [this] { store_.demo().startScenario(); });
  controls->addWidget(start);
  QPushButton* advance = button("推进事件", "advanceButton");
  connect(advance, &QPushButton::clicked, this, [this] { store_.demo().advanceSimulation(); });
  controls->addWidget(advance);
  // Made without a title, as is the visibility button below; refresh fills in both.
  autoPlay_ = button("", "autoPlayButton");
  connect(autoPlay_, &QPushButton::clicked, this, [this] { store_.demo().toggleAutoPlayback(); });
  controls->addWidget(autoPlay_);
  controls->addStretch(1);
  visibility_ = button("", "visibilityButton");
  connect(visibility_, &QPushButton::clicked, this, [this] { store_.live().toggleVisibility(); });
  controls->addWidget(visibility_);
  QPushButton* reset = button("重置", "resetButton");
  connect(reset, &QPushButton::clicked, this, [this] { store_.demo().reset(); });
  controls->addWidget(reset);
  column->addLayout(controls);

  outcomeRow_ = new QHBoxLayout();
  outcomeRow_->setSpacing(12);
  // This stretch stays last in the row: refresh inserts the outcome buttons from index 0, ahead of
  // it, which keeps them to the left.
  outcomeRow_->addStretch(1);
  column->addLayout(outcomeRow_);
  column->addStretch(1);

  // These four cover what refresh reads; the interaction is part of the task. A further value read
  // there needs a watch here too.
  watch_.watch(store.demo().selectedScenario());
  watch_.watch(store.demo().isAutoPlaying());
  watch_.watch(store.isTaskVisible());
  watch_.watch(store.task());
  // Fills the empty titles and the first selection. It must come after the controls and the
  // outcome row exist, since refresh uses their pointers unchecked.
  refresh();
}

void DemoControlBar::refresh() {
  const DemoControlsModel next =
      presentDemoControls(store_.demo().isAutoPlaying().get(), store_.isTaskVisible().get(), store_.task()->interaction);
  // findData gives -1 for a scenario that is not in the list, and setCurrentIndex(-1) then leaves
  // the box with no selection.
  const int selected = scenario_->findData(static_cast<int>(store_.demo().selectedScenario().get()));
  if (selected != scenario_->currentIndex()) scenario_->setCurrentIndex(selected);
  autoPlay_->setText(qtText(next.autoPlayTitle));
  visibility_->setText(qtText(next.visibilityTitle));
  // Compares with the model of the last refresh, so a change elsewhere, such as auto-play, leaves
  // the present buttons in place, even in the middle of a click.
  if (next.outcomes != model_.outcomes || (outcomeButtons_.empty() && !next.outcomes.empty())) {
    for (QPushButton* old : outcomeButtons_) {
      outcomeRow_->removeWidget(old);
      // Deletion waits for the event loop because this refresh may have been set off by a click on
      // the very button being removed.
      old->deleteLater();
    }
    outcomeButtons_.clear();
    int at = 0;
    for (const DemoControlsModel::OutcomeButton& wanted : next.outcomes) {
      auto* made = compactButton(qtText(wanted.title), this);
      made->setObjectName(outcomeObjectName(wanted.outcome));
      made->setFont(font());
      // The outcome is captured by value: `wanted` belongs to the local model and is gone when the
      // click comes.
      connect(made, &QPushButton::clicked, this, [this, outcome = wanted.outcome] { runOutcome(store_, outcome); });
      // Four outcomes take indexes 0 to 3 and push the stretch to 4.
      outcomeRow_->insertWidget(at++, made);
      outcomeButtons_.push_back(made);
    }
  }
  // Stored last, since the comparison above needs the previous outcomes.
  model_ = next;
}

}  // namespace velmoran::island
