/*
 * Builds the reminders page: the reminder switches, the low-quota threshold picker and the sound
 * switch with its preview button. State flows one way into the controls, from remindersPageFacts()
 * through presentRemindersPage() to refresh(), while a switch or the picker writes through a
 * SettingsStore setter and then refreshes. The watches start the same refresh when a value changes
 * elsewhere. The preview button stands apart, as it calls the context's sound function and changes
 * no setting here.
 */
#include <QtCore/QSignalBlocker>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QPushButton>

#include "island/plain_label.h"
#include "island/store_watch.h"
#include "platform/gui/qt_text.h"
#include "windows/reminders_page_presenter.h"
#include "windows/settings_pages.h"
#include "windows/settings_picker.h"
#include "windows/settings_section.h"

namespace velmoran::windows {

namespace {

// The notification status comes from the store itself; the other values are saved preferences.
// Each value read here has its watch in the RemindersPage constructor, so a new one needs a watch
// there as well.
RemindersPageFacts remindersPageFacts(const SettingsStore& store) {
  const state::Preferences& preferences = store.preferences();
  return {
      .reminderEnabled = preferences.isReminderEnabled().get(),
      .systemNotifications = preferences.systemNotificationsEnabled().get(),
      .notificationStatus = store.systemNotificationStatus().get(),
      .notifyOnStart = preferences.notifyOnStart().get(),
      .notifyOnComplete = preferences.notifyOnComplete().get(),
      .notifyOnQuestion = preferences.notifyOnQuestion().get(),
      .notifyOnQuotaLow = preferences.notifyOnQuotaLow().get(),
      .quotaLowThresholdPercent = preferences.quotaLowThresholdPercent().get(),
      .notifyOnQuotaReset = preferences.notifyOnQuotaReset().get(),
      .soundEnabled = preferences.isSoundEnabled().get(),
  };
}

// The page "提醒": the reminder switches, the low-quota threshold and the
// state sound with its preview. Every control shows what the state holds
// and changes it through one setter.
class RemindersPage final : public QObject {
 public:
  // Needs three sections in the order of kRemindersSections, and becomes a child of the first,
  // which deletes it. Rows appear in the order they are added, and refresh() comes last because it
  // uses all the controls.
  RemindersPage(const SettingsPageContext& context, std::span<SettingsSection* const> sections)
      : QObject(sections[0]), store_(context.store), playCompletionSound_(context.playCompletionSound) {
    SettingsSection& automatic = *sections[0];
    SettingsSection& quota = *sections[1];
    SettingsSection& sound = *sections[2];

    reminder_ = addSwitch(automatic, "启用应用内提醒", "reminderToggle", &SettingsStore::setReminderEnabled);
    systemNotifications_ = addSwitch(automatic, "使用系统通知服务", "systemNotificationsToggle",
                                     &SettingsStore::setSystemNotificationsEnabled);
    notificationStatus_ = new island::PlainLabel(&automatic);
    notificationStatus_->setObjectName(QStringLiteral("systemNotificationStatus"));
    notificationStatus_->setForegroundRole(QPalette::PlaceholderText);
    automatic.addRow("系统通知权限", notificationStatus_);
    start_ = addSwitch(automatic, "任务开始时提醒", "startReminderToggle", &SettingsStore::setStartReminderEnabled);
    complete_ = addSwitch(automatic, "任务完成时提醒", "completionReminderToggle",
                          &SettingsStore::setCompletionReminderEnabled);
    question_ = addSwitch(automatic, "需要回答或审批时提醒", "questionReminderToggle",
                          &SettingsStore::setQuestionReminderEnabled);
    automatic.addNote(
        "勿扰模式由系统通知服务管理通知显示；通知正文不含项目名、回答内容或命令。应用不读取勿扰、锁屏或屏幕共享状态，也不会因此改变任务状态。");

    quotaLow_ = addSwitch(quota, "额度不足时提醒", "quotaLowReminderToggle", &SettingsStore::setQuotaLowReminderEnabled);
    threshold_ = new SettingsPicker(&quota);
    threshold_->setObjectName(QStringLiteral("quotaThresholdPicker"));
    // Items are added in the order of kQuotaThresholdChoices, so an item's row is also its index
    // in that array. The handler below relies on this.
    for (const ThresholdChoice& choice : kQuotaThresholdChoices) threshold_->addItem(qtText(choice.label));
    quota.addRow("低额度阈值", threshold_);
    // Qt sends activated when the user picks an item, even the current one, but not when
    // setCurrentIndex is called, so refresh() cannot set off this handler.
    connect(threshold_, &QComboBox::activated, this, [this](int index) {
      // The row is turned into a percentage here: picking the second item gives index 1 and stores
      // kQuotaThresholdChoices[1].percent.
      store_.setQuotaLowThresholdPercent(kQuotaThresholdChoices[static_cast<std::size_t>(index)].percent);
      // Puts the picker back on the value the store now holds, in case the setter did not take the
      // choice.
      refresh();
    });
    quotaReset_ = addSwitch(quota, "额度重置时提醒", "quotaResetReminderToggle",
                            &SettingsStore::setQuotaResetReminderEnabled);
    quota.addNote("手动刷新 Codex 额度时检查余量并判断是否提醒。重置提醒由Velmoran按已知重置时间在本机排程，应用运行时送达。");

    sound_ = addSwitch(sound, "启用状态提示音", "soundToggle", &SettingsStore::setSoundEnabled);
    preview_ = sound.addButton("试听完成提示");
    preview_->setObjectName(QStringLiteral("previewCompletionSoundButton"));
    connect(preview_, &QPushButton::clicked, this, [this] {
      // The context may leave this function empty, and calling an empty std::function throws.
      if (playCompletionSound_) playCompletionSound_();
    });
    sound.addNote("开启系统通知时，Velmoran会确认系统通知服务可用。工作状态和提示音设置只保存在本机。");

    const state::Preferences& preferences = store_.preferences();
    watch_.watch(preferences.isReminderEnabled());
    watch_.watch(preferences.systemNotificationsEnabled());
    watch_.watch(store_.systemNotificationStatus());
    watch_.watch(preferences.notifyOnStart());
    watch_.watch(preferences.notifyOnComplete());
    watch_.watch(preferences.notifyOnQuestion());
    watch_.watch(preferences.notifyOnQuotaLow());
    watch_.watch(preferences.quotaLowThresholdPercent());
    watch_.watch(preferences.notifyOnQuotaReset());
    watch_.watch(preferences.isSoundEnabled());
    // The watches report later changes; this call fills in the values as they are now.
    refresh();
  }

 private:
  using Setter = void (SettingsStore::*)(bool) const;

  QCheckBox* addSwitch(SettingsSection& section, std::string_view label, const char* name, Setter set) {
    return addSettingSwitch(section, label, name, this, store_, set, [this] { refresh(); });
  }

  // Shows one switch's model. `on` and `enabled` are separate, so a greyed-out switch can still
  // show that its setting is on. The signals are blocked so that setChecked does not reach the
  // setter as if the user had clicked.
  static void show(QCheckBox& toggle, const ReminderSwitch& model) {
    const QSignalBlocker block(&toggle);
    toggle.setChecked(model.on);
    toggle.setEnabled(model.enabled);
  }

  // Writes the complete model into the controls each time, since one setting can decide whether
  // other controls are enabled.
  void refresh() {
    const RemindersPageModel model = presentRemindersPage(remindersPageFacts(store_));
    show(*reminder_, model.reminder);
    show(*systemNotifications_, model.systemNotifications);
    notificationStatus_->setText(model.notificationStatus);
    show(*start_, model.start);
    show(*complete_, model.complete);
    show(*question_, model.question);
    show(*quotaLow_, model.quotaLow);
    {
      // Keeps currentIndexChanged from going out on a redraw; the inner braces end the block as
      // soon as the picker is up to date.
      const QSignalBlocker block(threshold_);
      threshold_->setCurrentIndex(model.thresholdIndex);
      threshold_->setEnabled(model.thresholdEnabled);
    }
    show(*quotaReset_, model.quotaReset);
    show(*sound_, model.sound);
    // The button has no checked state to restore, so it needs no signal block.
    preview_->setEnabled(model.previewEnabled);
  }

  SettingsStore store_;
  // A copy of the context's function, so a click does not have to reach back into the context.
  std::function<void()> playCompletionSound_;
  // The sections own these controls, and the constructor sets each pointer before the first
  // refresh().
  QCheckBox* reminder_;
  QCheckBox* systemNotifications_;
  island::PlainLabel* notificationStatus_;
  QCheckBox* start_;
  QCheckBox* complete_;
  QCheckBox* question_;
  QCheckBox* quotaLow_;
  QComboBox* threshold_;
  QCheckBox* quotaReset_;
  QCheckBox* sound_;
  QPushButton* preview_;
  // Declared after the members its callback uses, so it is destroyed before them and cannot call
  // refresh() on members already gone.
  island::StoreWatch watch_{*this, [this] { refresh(); }};
};

}  // namespace

void buildRemindersPage(const SettingsPageContext& context, std::span<SettingsSection* const> sections) {
  // The pointer is not kept, because the object's parent, the first section, owns it.
  new RemindersPage(context, sections);
}

}  // namespace velmoran::windows
