/*
 * Builds the quota and interaction page and keeps it in step with the application state.
 * quotaPageFacts() gathers the state into plain values, presentQuotaPage() turns them into a
 * model, and QuotaPage::refresh() writes that model into the controls. A refresh follows a switch
 * click, after its setter has run, or a change in the watched state. The two buttons just start a
 * store action, and what it changes comes back through the watches.
 */
#include <QtCore/QEvent>
#include <QtCore/QSignalBlocker>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QPushButton>

#include "island/plain_label.h"
#include "island/store_watch.h"
#include "platform/gui/qt_text.h"
#include "windows/quota_page_presenter.h"
#include "windows/settings_pages.h"
#include "windows/settings_section.h"

namespace velmoran::windows {

namespace {

// A status text whose colour follows its tone in the window's scheme, also
// after the scheme changes.
class StatusLabel final : public island::PlainLabel {
 public:
  explicit StatusLabel(QWidget* parent) : PlainLabel(parent) {}

  // The tone is kept as well as applied, so that a later palette change can work out the colour
  // again.
  void setTone(StatusTone tone) {
    tone_ = tone;
    applyTone();
  }

 protected:
  void changeEvent(QEvent* event) override {
    PlainLabel::changeEvent(event);
    // A new tone passes here too: setColor changes the palette, this runs applyTone again, and
    // that second run finds the wanted colour in place and stops.
    if (event->type() == QEvent::PaletteChange) applyTone();
  }

 private:
  void applyTone() {
    const QColor wanted = statusToneColor(tone_, palette());
    // Setting the same colour sends no palette change, so this settles.
    if (palette().color(QPalette::WindowText) != wanted) setColor(wanted);
  }

  StatusTone tone_ = StatusTone::Secondary;
};

// The text takes its colour from a palette role, so it follows the scheme without the extra work
// StatusLabel does for its tones.
island::PlainLabel* valueLabel(const char* name, QWidget* parent) {
  auto* label = new island::PlainLabel(parent);
  label->setObjectName(QString::fromUtf8(name));
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

// Takes a fresh reading on each call and keeps nothing. Both refresh() and the check on the shown
// request use it, so the two judge the request from the same facts.
QuotaPageFacts quotaPageFacts(const SettingsStore& store) {
  const state::QuotaState& quota = store.quota();
  const state::TopQuotaDisplay shown = quota.topDisplay();
  return {
      .quotaEnabled = quota.enabled().get(),
      .showRemaining = quota.chips()->showRemaining,
      .refreshing = quota.refreshing().get(),
      .fiveHour = shown.fiveHour,
      .sevenDay = shown.sevenDay,
      .status = quota.status().get(),
      .request =
          {
              .liveMode = store.isLiveMode().get(),
              .demoMode = store.isDemoMode().get(),
              .interactionEnabled = store.preferences().isIslandInteractionEnabled().get(),
              .interaction = store.shownInteraction(),
              .canSubmit = store.canSubmitIslandInteraction(),
              .selectedProvider = store.selectedProviderName(),
          },
  };
}

// The page "额度与交互": the quota switches, rows and reads, and the island's
// interaction switch with what the island can do with the request shown now.
class QuotaPage final : public QObject {
 public:
  // The object is a child of the quota section and is deleted with it. The body adds the rows from
  // top to bottom, then sets up the watches, and refreshes last, because refresh() uses the
  // control pointers without checking them.
  QuotaPage(SettingsStore store, SettingsSection& quotaSection, SettingsSection& interactionSection)
      : QObject(&quotaSection), store_(store) {
    enabled_ = addSwitch(quotaSection, "读取 Codex 额度", "quotaEnabledToggle", &SettingsStore::setQuotaEnabled);
    showRemaining_ = addSwitch(quotaSection, "显示剩余额度", "quotaShowsRemainingToggle",
                               &SettingsStore::setQuotaShowsRemaining);

    fiveHour_ = valueLabel("fiveHourQuotaValue", &quotaSection);
    quotaSection.addRow("Codex 5 小时额度", fiveHour_);
    sevenDay_ = valueLabel("sevenDayQuotaValue", &quotaSection);
    quotaSection.addRow("Codex 7 天额度", sevenDay_);

    refreshButton_ = quotaSection.addButton("从 Codex 联网刷新额度");
    refreshButton_->setObjectName(QStringLiteral("refreshQuotaButton"));
    connect(refreshButton_, &QPushButton::clicked, this, [this] { store_.refreshCodexQuota(); });
    reloadButton_ = quotaSection.addButton("重新载入本机缓存");
    reloadButton_->setObjectName(QStringLiteral("reloadQuotaCacheButton"));
    connect(reloadButton_, &QPushButton::clicked, this, [this] { store_.reloadCodexQuotaCache(); });

    quotaSection.addNote("额度显示上次读取的快照。点击联网刷新可获取当前额度；过期快照显示为破折号。");
    // Kept in a member, unlike the fixed note above, because refresh() replaces its text with the
    // current status.
    status_ = quotaSection.addNote({});
    status_->setObjectName(QStringLiteral("quotaStatusNote"));

    interaction_ = addSwitch(interactionSection, "允许在岛内提交交互（演示）", "islandInteractionToggle",
                             &SettingsStore::setIslandInteractionEnabled);
    request_ = new StatusLabel(&interactionSection);
    request_->setObjectName(QStringLiteral("islandRequestStatus"));
    interactionSection.addRow("当前状态", request_);
    interactionSection.addNote(
        "关闭后，岛内问题和审批卡只显示请求。Codex 问题回答尚无受支持的回传事件；审批只在你点击允许一次或拒绝一次后回传当前请求。");

    // These are the values the quota rows depend on. One left out here would leave its old text on
    // the page until something else caused a refresh.
    const state::QuotaState& quota = store_.quota();
    watch_.watch(quota.enabled());
    watch_.watch(quota.chips());
    watch_.watch(quota.refreshing());
    watch_.watch(quota.status());
    watch_.watch(quota.primary());
    watch_.watch(quota.secondary());
    watch_.watch(quota.primaryWindowMinutes());
    watch_.watch(quota.secondaryWindowMinutes());
    watch_.watch(quota.primaryResetAt());
    watch_.watch(quota.secondaryResetAt());
    watch_.watch(quota.observedAt());
    watch_.watch(store_.isDemoMode());
    // The live sessions change with every agent event; the page redraws
    // only when the status line they decide changes.
    store_.watchShownRequest(watch_, [this] {
      // The tone is compared as well as the text, since the same words in another tone also need a
      // redraw. shown_ holds what the last refresh() put on the page.
      const IslandRequestStatus now = presentIslandRequestStatus(quotaPageFacts(store_).request);
      return now.text != shown_.text || now.tone != shown_.tone;
    });
    // Gives the controls their first contents, and shown_ its first value for the check above to
    // compare with.
    refresh();
  }

 private:
  // Passes this object as the context, so the click handler, which calls refresh() on it, lasts no
  // longer than it does.
  QCheckBox* addSwitch(SettingsSection& section, std::string_view label, const char* name,
                       void (SettingsStore::*set)(bool) const) {
    return addSettingSwitch(section, label, name, this, store_, set, [this] { refresh(); });
  }

  // Redraws the whole page from a new model, whichever value changed, so a caller need not say
  // what to update.
  void refresh() {
    const QuotaPageModel model = presentQuotaPage(quotaPageFacts(store_));
    // setChecked emits toggled when the box changes. With signals blocked until the end of this
    // function, a redraw cannot be taken for the user's click and written back to the store.
    const QSignalBlocker blockEnabled(enabled_);
    const QSignalBlocker blockRemaining(showRemaining_);
    const QSignalBlocker blockInteraction(interaction_);
    enabled_->setChecked(model.quotaEnabled);
    showRemaining_->setChecked(model.showRemaining);
    showRemaining_->setEnabled(model.showRemainingEnabled);
    fiveHour_->setText(model.fiveHour);
    sevenDay_->setText(model.sevenDay);
    refreshButton_->setEnabled(model.quotaButtonsEnabled);
    reloadButton_->setEnabled(model.quotaButtonsEnabled);
    status_->setText(qtText(model.status));
    interaction_->setChecked(model.interactionEnabled);
    request_->setText(model.request.text);
    request_->setTone(model.request.tone);
    shown_ = model.request;
  }

  SettingsStore store_;
  // The controls belong to their sections; these pointers do not own them.
  QCheckBox* enabled_;
  QCheckBox* showRemaining_;
  island::PlainLabel* fiveHour_;
  island::PlainLabel* sevenDay_;
  QPushButton* refreshButton_;
  QPushButton* reloadButton_;
  QLabel* status_;
  QCheckBox* interaction_;
  StatusLabel* request_;
  IslandRequestStatus shown_;
  // Declared last, so it is destroyed first: its callbacks use the members above, which are then
  // still alive.
  island::StoreWatch watch_{*this, [this] { refresh(); }};
};

}  // namespace

void buildQuotaPage(const SettingsPageContext& context, std::span<SettingsSection* const> sections) {
  // Not a leak: the new object's parent is the first section, which deletes it.
  new QuotaPage(context.store, *sections[0], *sections[1]);
}

}  // namespace velmoran::windows
