/*
 * Builds four sections with theme, hover, display and layout controls, two of them headed by a
 * preview. The constructor runs the four build methods, registers the watches and then calls
 * refresh() for the first time. From there data goes in a circle: a handler writes one choice to
 * the store, refresh() reads all the values again through appearanceIslandFacts(), and the
 * presented model is put into the controls with their signals blocked. Sliders work in whole
 * positions that a SliderScale converts to stored values.
 */
#include <QtCore/QSignalBlocker>
#include <QtGui/QPainter>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSlider>
#include <QtWidgets/QVBoxLayout>

#include "island/plain_label.h"
#include "island/store_watch.h"
#include "platform/gui/qt_text.h"
#include "windows/appearance_island_presenter.h"
#include "windows/island_settings_preview.h"
#include "windows/settings_pages.h"
#include "windows/settings_picker.h"
#include "windows/settings_section.h"

namespace velmoran::windows {

namespace {

// The values read here are the same eleven the constructor watches; one added here without a watch
// would be redrawn only when something else changes.
AppearanceIslandFacts appearanceIslandFacts(const SettingsStore& store) {
  const state::SettingsState& settings = store.settings();
  const state::Preferences& preferences = store.preferences();
  return {
      .theme = settings.theme.get(),
      .hoverExpandEnabled = preferences.hoverExpandEnabled().get(),
      .hoverExpandDelay = preferences.hoverExpandDelay().get(),
      .collapseOnPointerExit = preferences.collapseOnPointerExit().get(),
      .hideIslandWhenIdle = settings.hideIslandWhenIdle.get(),
      .displayRouting = settings.displayRouting.get(),
      .calibratedDisplay = settings.calibratedDisplay.get(),
      .layoutPreset = settings.layoutPreset.get(),
      .islandWidth = settings.islandWidth.get(),
      .islandHeight = settings.islandHeight.get(),
      .taskFontSize = settings.taskFontSize.get(),
  };
}

// A segment of the theme control: the style's button, and the chosen one
// filled with the palette's highlight, read when painted so it follows the
// window's scheme.
class SegmentButton final : public QPushButton {
 public:
  SegmentButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setCheckable(true);
    setAccessibleName(text);
    setMinimumWidth(sizeHint().width() + 12);
  }

 protected:
  // A checked segment bypasses the style altogether, so anything it should show has to be drawn
  // below.
  void paintEvent(QPaintEvent* event) override {
    if (!isChecked()) {
      QPushButton::paintEvent(event);
      return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().color(QPalette::Highlight));
    // Insetting by one pixel keeps the antialiased edge inside the widget: an 80 by 24 button gets
    // a 78 by 22 shape at (1, 1).
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    // The pen was switched off for the fill; drawText() paints with the pen, so it has to be set
    // again.
    painter.setPen(palette().color(QPalette::HighlightedText));
    painter.drawText(rect(), Qt::AlignCenter, text());
  }
};

using SliderRow = SettingsSection::SliderRow;

// A slider row on `scale`'s positions.
SliderRow addSliderRow(SettingsSection& section, std::string_view label, const char* name, const SliderScale& scale,
                       int valueWidth) {
  SliderRow row = section.addSliderRow(label, name, valueWidth);
  // Done before the caller connects valueChanged, so a move caused by the new range does not reach
  // the store.
  row.slider->setRange(scale.minimumPosition(), scale.maximumPosition());
  row.slider->setSingleStep(scale.stepPositions());
  row.slider->setPageStep(scale.stepPositions());
  return row;
}

// Returns an empty picker; showPicker() puts in the options at the first refresh().
QComboBox* addPicker(SettingsSection& section, std::string_view label, const char* name) {
  auto* picker = new SettingsPicker(&section);
  picker->setObjectName(QString::fromUtf8(name));
  picker->setMinimumWidth(180);
  section.addRow(label, picker);
  return picker;
}

// Rebuilds the items only when the texts or their number differ, so a refresh() with unchanged
// options just sets the index. With items A, B and options A, B, C the counts 2 and 3 differ, the
// loop is skipped and all three are added afresh.
void showPicker(QComboBox& picker, const PickerModel& model) {
  const QSignalBlocker block(&picker);
  bool same = picker.count() == static_cast<int>(model.options.size());
  for (int i = 0; same && i < picker.count(); ++i) same = picker.itemText(i) == qtText(model.options[i]);
  if (!same) {
    picker.clear();
    for (const std::string& option : model.options) picker.addItem(qtText(option));
  }
  // Has to follow the rebuild, because clear() drops the current index and the first added item
  // becomes current.
  picker.setCurrentIndex(model.index);
}

// setValue() limits the position to the range; the blocker keeps that from being stored as if the
// user had moved the slider.
void showSlider(QSlider& slider, int position) {
  const QSignalBlocker block(&slider);
  slider.setValue(position);
}

void showSwitch(QCheckBox& toggle, bool on) {
  const QSignalBlocker block(&toggle);
  toggle.setChecked(on);
}

// "设置窗口外观", "灵动岛", "显示器" and "指挥中心布局": every control shows
// the state's value and hands a change to one setter; the page redraws from
// the state after it.
class AppearanceIslandSections final : public QObject {
 public:
  // Expects at least four sections. refresh() needs the controls of all four build methods, so it
  // stays behind them.
  AppearanceIslandSections(SettingsStore store, std::span<SettingsSection* const> sections)
      : QObject(sections[0]), store_(store) {
    buildTheme(*sections[0]);
    buildIsland(*sections[1]);
    buildDisplays(*sections[2]);
    buildLayout(*sections[3]);

    const state::SettingsState& settings = store_.settings();
    const state::Preferences& preferences = store_.preferences();
    watch_.watch(settings.theme);
    watch_.watch(preferences.hoverExpandEnabled());
    watch_.watch(preferences.hoverExpandDelay());
    watch_.watch(preferences.collapseOnPointerExit());
    watch_.watch(settings.hideIslandWhenIdle);
    watch_.watch(settings.displayRouting);
    watch_.watch(settings.calibratedDisplay);
    watch_.watch(settings.layoutPreset);
    watch_.watch(settings.islandWidth);
    watch_.watch(settings.islandHeight);
    watch_.watch(settings.taskFontSize);
    refresh();
  }

 private:
  void buildTheme(SettingsSection& section) {
    // A segmented control: one exclusive button per option.
    auto* segments = new QWidget(&section);
    segments->setObjectName(QStringLiteral("themePicker"));
    auto* layout = new QHBoxLayout(segments);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    themeButtons_ = new QButtonGroup(segments);
    themeButtons_->setExclusive(true);
    // Ids run from 0 in option order, so an id doubles as the index into kThemeOptions. Left to
    // itself the group would hand out negative ids.
    int id = 0;
    for (const std::string_view option : state::SettingsState::kThemeOptions) {
      auto* button = new SegmentButton(qtText(option), segments);
      layout->addWidget(button);
      themeButtons_->addButton(button, id++);
    }
    segments->setAccessibleName(QStringLiteral("主题"));
    section.addRow("主题", segments);
    // On the toggle, not the click: a screen reader's toggle action sets the
    // segment without clicking it.
    connect(themeButtons_, &QButtonGroup::idToggled, this, [this](int index, bool checked) {
      // Switching from segment 0 to segment 2 reports both (0, false) and (2, true); only the
      // second one is a choice, and it stores option 2.
      if (!checked) return;
      store_.settings().theme.set(std::string(state::SettingsState::kThemeOptions[static_cast<std::size_t>(index)]));
      refresh();
    });
  }

  void buildIsland(SettingsSection& section) {
    islandPreview_ = new IslandSettingsPreview(&section);
    section.body()->addWidget(islandPreview_);
    hoverExpand_ = addSwitch(section, "悬停时展开", "hoverExpandToggle", &SettingsStore::setHoverExpandEnabled);
    delay_ = addSliderRow(section, "展开延迟", "hoverDelay", kHoverDelayScale, 70);
    connect(delay_.slider, &QSlider::valueChanged, this, [this](int position) {
      store_.setHoverExpandDelay(kHoverDelayScale.value(position));
      refresh();
    });
    collapse_ = addSwitch(section, "鼠标移开后收起", "collapseOnPointerExitToggle",
                          &SettingsStore::setCollapseOnPointerExit);
    hideWhenIdle_ = addSwitch(section, "空闲时隐藏灵动岛（演示）", "hideIslandWhenIdleToggle",
                              &SettingsStore::setHideIslandWhenIdle);
    hoverCaption_ = section.addNote({});
    hoverCaption_->setObjectName(QStringLiteral("hoverCaption"));
  }

  void buildDisplays(SettingsSection& section) {
    routing_ = addPicker(section, "灵动岛显示器", "displayRoutingPicker");
    connect(routing_, &QComboBox::activated, this, [this](int index) {
      // Stores the item's text, not its index: the options come from the model and showPicker()
      // may replace them, so an index would not keep its meaning.
      store_.settings().displayRouting.set(routing_->itemText(index).toStdString());
      refresh();
    });
    section.addNote("自动模式优先选择内建显示器；没有内建显示器时回退到主显示器。");
    calibrated_ = addPicker(section, "校准显示器", "calibratedDisplayPicker");
    connect(calibrated_, &QComboBox::activated, this, [this](int index) {
      store_.settings().calibratedDisplay.set(calibrated_->itemText(index).toStdString());
      refresh();
    });
    section.addNote("选择校准显示器后，灵动岛会使用该显示器的顶部区域。");
  }

  void buildLayout(SettingsSection& section) {
    layoutPreview_ = new IslandSettingsPreview(&section);
    section.body()->addWidget(layoutPreview_);
    preset_ = addPicker(section, "布局预设", "layoutPresetPicker");
    connect(preset_, &QComboBox::activated, this, [this](int index) {
      // The refresh() after this call redraws the width and height rows and the preview as well,
      // so anything that changes with the preset shows at once.
      store_.settings().selectLayoutPreset(preset_->itemText(index).toStdString());
      refresh();
    });
    width_ = addSliderRow(section, "宽度", "islandWidth", kIslandWidthScale, 75);
    connect(width_.slider, &QSlider::valueChanged, this, [this](int position) {
      // The store receives the scale's value for the position, not the position itself; refresh()
      // then shows the position and text worked out from the store.
      store_.settings().setIslandWidth(kIslandWidthScale.value(position));
      refresh();
    });
    height_ = addSliderRow(section, "最大高度", "islandHeight", kIslandHeightScale, 75);
    connect(height_.slider, &QSlider::valueChanged, this, [this](int position) {
      store_.settings().setIslandHeight(kIslandHeightScale.value(position));
      refresh();
    });
    fontSize_ = addPicker(section, "任务卡字号", "taskFontSizePicker");
    connect(fontSize_, &QComboBox::activated, this, [this](int index) {
      store_.settings().taskFontSize.set(fontSize_->itemText(index).toStdString());
      refresh();
    });
    section.addNote("展开高度随内容调整；超过最大高度时可在岛内滚动。");
  }


  QCheckBox* addSwitch(SettingsSection& section, std::string_view label, const char* name,
                       void (SettingsStore::*set)(bool) const) {
    return addSettingSwitch(section, label, name, this, store_, set, [this] { refresh(); });
  }

  // Writes the controls on each pass whether or not their values changed, so no handler has to
  // know which others depend on it.
  void refresh() {
    const AppearanceIslandModel model = presentAppearanceIsland(appearanceIslandFacts(store_));
    {
      // The handler listens to the group's idToggled, so blocking the group is enough; the buttons
      // themselves still repaint.
      const QSignalBlocker block(themeButtons_);
      // A stored theme the control does not offer leaves no segment on.
      const bool offered = model.theme.index < static_cast<int>(themeButtons_->buttons().size());
      // Qt refuses to uncheck the checked button of an exclusive group. With three segments and
      // index 3, offered is false, so exclusivity is lifted for the loop and all three can go off.
      themeButtons_->setExclusive(offered);
      for (QAbstractButton* button : themeButtons_->buttons()) {
        // While the group is exclusive, the old segment ignores setChecked(false) and goes off
        // when the new one is checked.
        button->setChecked(offered && themeButtons_->id(button) == model.theme.index);
      }
      // Restored in either case, so that the next click again leaves a single segment on.
      themeButtons_->setExclusive(true);
    }
    islandPreview_->setModel(model.islandPreview);
    showSwitch(*hoverExpand_, model.hoverExpand);
    showSlider(*delay_.slider, model.delayPosition);
    delay_.value->setText(qtText(model.delayText));
    delay_.row->setEnabled(model.delayEnabled);
    showSwitch(*collapse_, model.collapseOnPointerExit);
    showSwitch(*hideWhenIdle_, model.hideIslandWhenIdle);
    hoverCaption_->setText(qtText(model.hoverCaption));
    showPicker(*routing_, model.displayRouting);
    showPicker(*calibrated_, model.calibratedDisplay);
    layoutPreview_->setModel(model.layoutPreview);
    showPicker(*preset_, model.layoutPreset);
    showSlider(*width_.slider, model.widthPosition);
    width_.value->setText(qtText(model.widthText));
    showSlider(*height_.slider, model.heightPosition);
    height_.value->setText(qtText(model.heightText));
    showPicker(*fontSize_, model.taskFontSize);
  }

  SettingsStore store_;
  QButtonGroup* themeButtons_ = nullptr;
  IslandSettingsPreview* islandPreview_ = nullptr;
  QCheckBox* hoverExpand_ = nullptr;
  SliderRow delay_{};
  QCheckBox* collapse_ = nullptr;
  QCheckBox* hideWhenIdle_ = nullptr;
  QLabel* hoverCaption_ = nullptr;
  QComboBox* routing_ = nullptr;
  QComboBox* calibrated_ = nullptr;
  IslandSettingsPreview* layoutPreview_ = nullptr;
  QComboBox* preset_ = nullptr;
  SliderRow width_{};
  SliderRow height_{};
  QComboBox* fontSize_ = nullptr;
  // Comes last so that the other members are constructed before it and outlive it, since its
  // callback reaches them through refresh().
  island::StoreWatch watch_{*this, [this] { refresh(); }};
};

}  // namespace

// The first section owns the new object as its QObject parent, so no pointer is kept.
void buildAppearanceIslandSections(const SettingsPageContext& context, std::span<SettingsSection* const> sections) {
  new AppearanceIslandSections(context.store, sections);
}

}  // namespace velmoran::windows
