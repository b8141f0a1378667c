/*
 * Builds six sections of settings controls and keeps them in step with the store. A control's
 * handler writes to the store and then calls refresh(), which gathers the stored values into one
 * facts struct, has presentAppearanceCards() derive display values from it, and pushes both into
 * the widgets with signals blocked. Store watches call the same refresh(), so a change made
 * elsewhere takes the same path. The sample card holds no settings of its own: it is recoloured
 * and refilled from the model on each pass.
 */
#include <QtCore/QSignalBlocker>
#include <QtGui/QPainter>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QSlider>
#include <QtWidgets/QVBoxLayout>

#include "island/elided_label.h"
#include "island/filled_shape.h"
#include "island/island_painter.h"
#include "island/plain_label.h"
#include "island/store_watch.h"
#include "island/symbol_icons.h"
#include "island/window_palette.h"
#include "platform/gui/qt_text.h"
#include "windows/appearance_cards_presenter.h"
#include "windows/settings_pages.h"
#include "windows/settings_picker.h"
#include "windows/settings_section.h"

namespace velmoran::windows {

namespace {

constexpr const char* kSampleTitle = "整理本地工作记录";

// Snapshot of the inputs that presentAppearanceCards() and the task watch work from. A setting
// added here also needs a watch in the AppearanceCards constructor, or a change made outside this
// page would not redraw it. Designated initialisers must keep the declaration order of the struct.
AppearanceCardsFacts appearanceCardsFacts(const SettingsStore& store) {
  const state::SettingsState& settings = store.settings();
  const state::Preferences& preferences = store.preferences();
  const state::TaskCard& task = store.task().get();
  return {
      .details =
          {
              .showTaskSource = settings.showTaskSource.get(),
              .showModel = preferences.showModel().get(),
              .showThinking = settings.showThinking.get(),
              .showSpeed = settings.showSpeed.get(),
              .showElapsed = preferences.showElapsed().get(),
              .taskModel = task.model,
              .taskElapsed = task.elapsed,
          },
      .theme = settings.theme.get(),
      .taskFontSize = settings.taskFontSize.get(),
      .idleRetentionMinutes = settings.idleRetentionMinutes.get(),
      .autoHideCompleted = settings.autoHideCompleted.get(),
      .completedRetentionMinutes = settings.completedRetentionMinutes.get(),
      .showQuotaPlan = settings.showQuotaPlan.get(),
      .cursorOpenLocation = settings.cursorOpenLocation.get(),
      .disableTaskJump = settings.disableTaskJump.get(),
      .globalApprovalShortcuts = settings.globalApprovalShortcuts.get(),
      .enterSubmitsAnswer = settings.enterSubmitsAnswer.get(),
  };
}

// A model of one island task card: the symbol, the title over the detail
// line, and a green dot, on a white or black rounded card.
class SampleTaskCard final : public QWidget {
 public:
  // The colours start invalid and the fonts unset; present() supplies both, so it has to run
  // before the card is first painted. AppearanceCards does this through the refresh() at the end
  // of its constructor.
  explicit SampleTaskCard(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("sampleTaskCard"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);
    symbol_ = new island::SymbolView("circle.grid.2x2.fill", 28, QColor(), this);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout();
    column->setSpacing(4);
    title_ = new island::ElidedLabel(this);
    title_->setObjectName(QStringLiteral("sampleCardTitle"));
    title_->setText(kSampleTitle);
    column->addWidget(title_);
    details_ = new island::ElidedLabel(this);
    details_->setObjectName(QStringLiteral("sampleCardDetails"));
    column->addWidget(details_);
    row->addLayout(column, 1);
    dot_ = new island::FilledShape(island::FilledShape::kRound, QColor(), this);
    dot_->setFixedSize(8, 8);
    row->addWidget(dot_, 0, Qt::AlignVCenter);
    setAccessibleName(QStringLiteral("任务卡预览"));
  }

  // Restyles the whole card for one model. Colours come from the sample's scheme, not the
  // window's, so a dark card can stand in a light window.
  void present(const AppearanceCardsModel& model) {
    light_ = model.lightSample;
    const island::WindowColors& colors =
        island::windowColors(light_ ? island::ColorScheme::Light : island::ColorScheme::Dark);
    const QColor primary = light_ ? colors.text : QColor(Qt::white);
    // The secondary style of a white foreground is white, dimmed.
    const QColor secondary = light_ ? colors.secondaryText : QColor(255, 255, 255, 150);
    symbol_->setSymbol("circle.grid.2x2.fill", secondary);
    title_->setFont(island::IslandPainter::font(font(), model.sampleFonts.title, QFont::Bold));
    title_->setColor(primary);
    details_->setFont(island::IslandPainter::font(font(), model.sampleFonts.detail, QFont::Normal));
    details_->setColor(secondary);
    details_->setText(model.sampleDetails);
    // An empty line keeps no room, so the title stands alone in the middle.
    details_->setVisible(!model.sampleDetails.empty());
    dot_->setFill(colors.green);
    // The accessible name is fixed in the constructor; the detail line goes into the description,
    // which is empty when there are no details.
    setAccessibleDescription(qtText(model.sampleDetails));
    // The child setters do not cover the background that paintEvent() draws from light_, so the
    // card asks for its own repaint.
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // A hairline keeps the white card apart from the white group it sits on.
    const QColor edge = light_ ? island::windowColors(island::ColorScheme::Light).separator : QColor(Qt::transparent);
    // A light card gets a one-pixel edge; for a dark one the edge is transparent and its width 0,
    // leaving the black fill alone.
    island::IslandPainter::fillRoundedRect(painter, QRectF(rect()), 14, QColor(light_ ? Qt::white : Qt::black), edge,
                                           light_ ? 1 : 0);
  }

 private:
  bool light_ = false;
  island::SymbolView* symbol_;
  island::ElidedLabel* title_;
  island::ElidedLabel* details_;
  island::FilledShape* dot_;
};

using RetentionRow = SettingsSection::SliderRow;

// A retention row in minutes. Both sections call it "保留时间"; its
// accessible name tells a screen reader which one.
RetentionRow addRetentionRow(SettingsSection& section, RetentionRange range, const char* name,
                             const char* accessibleName) {
  RetentionRow row = section.addSliderRow("保留时间", name, 90, accessibleName);
  // Setting the range can move the slider, for instance from 0 up to a higher minimum, and that
  // emits valueChanged. The callers connect their handlers after this function returns, so the
  // move is not written to the store.
  row.slider->setRange(range.minimum, range.maximum);
  row.slider->setSingleStep(1);
  // Page keys move by an hour on long ranges and by ten minutes on the others: a maximum of 600
  // gives 60, one of 599 gives 10.
  row.slider->setPageStep(range.maximum >= 600 ? 60 : 10);
  return row;
}

// The appearance page's sections five to ten. Every control shows what the
// state holds and changes it through one setter; the sample card, the
// value texts, the shortcut rows and the caption of "操作" follow.
class AppearanceCards final : public QObject {
 public:
  // Needs at least six sections, in the order unpacked below, because indexing a span past its end
  // is undefined. The span is read only during construction and is not kept.
  AppearanceCards(SettingsStore store, std::span<SettingsSection* const> sections)
      : QObject(sections[0]), store_(store) {
    SettingsSection& fields = *sections[0];
    SettingsSection& idle = *sections[1];
    SettingsSection& finished = *sections[2];
    SettingsSection& quota = *sections[3];
    SettingsSection& openLocation = *sections[4];
    SettingsSection& actions = *sections[5];

    showTaskSource_ = addSwitch(fields, "显示运行来源", "showTaskSourceToggle", &SettingsStore::setShowTaskSource);
    showModel_ = addSwitch(fields, "显示模型名称", "showModelToggle", &SettingsStore::setShowModel);
    showThinking_ = addSwitch(fields, "显示推理强度", "showThinkingToggle", &SettingsStore::setShowThinking);
    showSpeed_ = addSwitch(fields, "显示速度信息（仅预览）", "showSpeedToggle", &SettingsStore::setShowSpeed);
    showElapsed_ = addSwitch(fields, "显示运行时长", "showElapsedToggle", &SettingsStore::setShowElapsed);
    sample_ = new SampleTaskCard(&fields);
    fields.body()->addWidget(sample_);
    fields.addNote("模型与推理强度仅在工具提供数据时显示；速度和套餐名称目前只在本地预览中示例。");

    idleRetention_ = addRetentionRow(idle, kIdleRetentionRange, "idleRetention", "空闲任务卡保留时间");
    // Keyboard and wheel moves arrive here as well as drags, and each change is stored at once.
    // The refresh() that follows shows the value the store ended up with, should the setter have
    // adjusted it.
    connect(idleRetention_.slider, &QSlider::valueChanged, this, [this](int minutes) {
      store_.setIdleRetentionMinutes(minutes);
      refresh();
    });
    idle.addNote("开启“空闲时隐藏灵动岛”后，到期会在演示任务中收起卡片，不会删除任务。");

    autoHideCompleted_ = addSwitch(finished, "自动隐藏已完成任务", "autoHideCompletedToggle",
                                   &SettingsStore::setAutoHideCompleted);
    completedRetention_ =
        addRetentionRow(finished, kCompletedRetentionRange, "completedRetention", "完成任务卡保留时间");
    connect(completedRetention_.slider, &QSlider::valueChanged, this, [this](int minutes) {
      store_.setCompletedRetentionMinutes(minutes);
      refresh();
    });
    finished.addNote(
        "Codex 历史目录会话默认隐藏，可在“已隐藏任务”中恢复；已完成、已关闭、已取消以及“可能已结束”的会话和演示任务会按保留时间收起。失败任务、待处理交互或仍有 Agent 运行的任务保持可见。");

    showQuotaPlan_ = addSwitch(quota, "显示套餐名称（仅预览）", "showQuotaPlanToggle", &SettingsStore::setShowQuotaPlan);
    quota.addNote("顶部额度数据来自模拟 fixture。");

    openLocation_ = new SettingsPicker(&openLocation);
    openLocation_->setObjectName(QStringLiteral("codexOpenLocationPicker"));
    // Items are added in the order of the options array and are not changed afterwards, so an
    // item's index is also its index in the array. The handler below depends on that.
    for (const std::string_view option : state::SettingsState::kCursorOpenLocationOptions) {
      openLocation_->addItem(qtText(option));
    }
    openLocation.addRow("Codex 打开位置", openLocation_);
    // activated comes only from a user's choice, not from setCurrentIndex(), so refresh() does not
    // trigger it.
    connect(openLocation_, &QComboBox::activated, this, [this](int index) {
      store_.setCursorOpenLocation(
          std::string(state::SettingsState::kCursorOpenLocationOptions[static_cast<std::size_t>(index)]));
      refresh();
    });
    openLocation.addNote(
        "模拟模式下打开位置只影响提示；实时 Codex 会话使用官方 codex://threads/<thread-id> 请求指定会话，精确路由仍待安装版验收。");

    disableTaskJump_ = addSwitch(actions, "禁用任务卡跳转", "disableTaskJumpToggle", &SettingsStore::setDisableTaskJump);
    globalShortcuts_ = addSwitch(actions, "启用全局 Ctrl+Alt+Y / Ctrl+Alt+N", "globalApprovalShortcutsToggle",
                                 &SettingsStore::setGlobalApprovalShortcuts);
    allowShortcut_ = settingsValueLabel({}, &actions);
    allowShortcut_->setObjectName(QStringLiteral("allowShortcutValue"));
    actions.addRow("允许一次", allowShortcut_);
    denyShortcut_ = settingsValueLabel({}, &actions);
    denyShortcut_->setObjectName(QStringLiteral("denyShortcutValue"));
    actions.addRow("拒绝", denyShortcut_);
    enterSubmits_ = addSwitch(actions, "回车提交回答（仅模拟问题）", "enterSubmitsAnswerToggle",
                              &SettingsStore::setEnterSubmitsAnswer);
    actionsNote_ = actions.addNote({});
    actionsNote_->setObjectName(QStringLiteral("actionsNote"));

    const state::SettingsState& settings = store_.settings();
    const state::Preferences& preferences = store_.preferences();
    watch_.watch(settings.showTaskSource);
    watch_.watch(preferences.showModel());
    watch_.watch(settings.showThinking);
    watch_.watch(settings.showSpeed);
    watch_.watch(preferences.showElapsed());
    watch_.watch(settings.theme);
    watch_.watch(settings.taskFontSize);
    watch_.watch(settings.idleRetentionMinutes);
    watch_.watch(settings.autoHideCompleted);
    watch_.watch(settings.completedRetentionMinutes);
    watch_.watch(settings.showQuotaPlan);
    watch_.watch(settings.cursorOpenLocation);
    watch_.watch(settings.disableTaskJump);
    watch_.watch(settings.globalApprovalShortcuts);
    watch_.watch(settings.enterSubmitsAnswer);
    // The task changes with every tick of its elapsed time and every agent
    // event; the page redraws only when the sample's line changes.
    watch_.watch(store_.task(), [this] { return previewDetails(appearanceCardsFacts(store_).details) != shownDetails_; });
    // First fill. refresh() dereferences every control pointer, so it must stay after the last of
    // them is assigned.
    refresh();
  }

 private:
  using Setter = void (SettingsStore::*)(bool) const;

  // Wraps addSettingSwitch() with this page's store and redraw. The callback must not run while
  // the constructor is still building, because refresh() uses controls that would not exist yet.
  QCheckBox* addSwitch(SettingsSection& section, std::string_view label, const char* name, Setter set) {
    return addSettingSwitch(section, label, name, this, store_, set, [this] { refresh(); });
  }

  // Blocking signals separates showing a value from choosing one: without it, setChecked() would
  // emit toggled and could send the stored value back through the setter.
  static void show(QCheckBox& toggle, bool on) {
    const QSignalBlocker block(&toggle);
    toggle.setChecked(on);
  }

  // setValue() limits the position to the slider's range. With signals blocked, a position outside
  // that range is shown at the nearest end without the store being rewritten.
  static void show(const RetentionRow& row, int position, const std::string& text) {
    const QSignalBlocker block(row.slider);
    row.slider->setValue(position);
    row.value->setText(qtText(text));
  }

  // Switches take their state straight from the facts; positions, derived texts and the enabled
  // flag come from the model. Both stem from one snapshot, so a pass does not mix old and new
  // values.
  void refresh() {
    const AppearanceCardsFacts facts = appearanceCardsFacts(store_);
    const AppearanceCardsModel model = presentAppearanceCards(facts);
    show(*showTaskSource_, facts.details.showTaskSource);
    show(*showModel_, facts.details.showModel);
    show(*showThinking_, facts.details.showThinking);
    show(*showSpeed_, facts.details.showSpeed);
    show(*showElapsed_, facts.details.showElapsed);
    sample_->present(model);
    // The task watch compares a fresh detail line with this copy. If it were not updated here,
    // later ticks would be judged against a stale line.
    shownDetails_ = model.sampleDetails;
    show(idleRetention_, model.idleRetention, model.idleRetentionText);
    show(*autoHideCompleted_, facts.autoHideCompleted);
    show(completedRetention_, model.completedRetention, model.completedRetentionText);
    completedRetention_.row->setEnabled(model.completedRetentionEnabled);
    show(*showQuotaPlan_, facts.showQuotaPlan);
    {
      const QSignalBlocker block(openLocation_);
      openLocation_->setCurrentIndex(model.openLocationIndex);
    }
    show(*disableTaskJump_, facts.disableTaskJump);
    show(*globalShortcuts_, facts.globalApprovalShortcuts);
    allowShortcut_->setText(qtText(model.shortcuts.allow));
    denyShortcut_->setText(qtText(model.shortcuts.deny));
    show(*enterSubmits_, facts.enterSubmitsAnswer);
    actionsNote_->setText(qtText(model.shortcuts.note));
  }

  SettingsStore store_;
  // The control pointers have no initialisers: the constructor assigns each before the first
  // refresh(). The widgets belong to their Qt parents, so nothing is deleted here.
  QCheckBox* showTaskSource_;
  QCheckBox* showModel_;
  QCheckBox* showThinking_;
  QCheckBox* showSpeed_;
  QCheckBox* showElapsed_;
  SampleTaskCard* sample_;
  std::string shownDetails_;
  RetentionRow idleRetention_;
  QCheckBox* autoHideCompleted_;
  RetentionRow completedRetention_;
  QCheckBox* showQuotaPlan_;
  QComboBox* openLocation_;
  QCheckBox* disableTaskJump_;
  QCheckBox* globalShortcuts_;
  QLabel* allowShortcut_;
  QLabel* denyShortcut_;
  QCheckBox* enterSubmits_;
  QLabel* actionsNote_;
  // Declared last so that it is built after the members refresh() uses and destroyed before them.
  island::StoreWatch watch_{*this, [this] { refresh(); }};
};

}  // namespace

// No pointer is kept: the first section, as QObject parent, deletes the object together with
// itself.
void buildAppearanceCardSections(const SettingsPageContext& context, std::span<SettingsSection* const> sections) {
  new AppearanceCards(context.store, sections);
}

}  // namespace velmoran::windows
