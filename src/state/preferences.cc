#include "state/preferences.h"

#include <algorithm>
#include <cmath>

#include "state/companion_preferences.h"
#include "state/state_ledger.h"

namespace velmoran::state {

Preferences::Preferences(Scheduler& scheduler, Links links) : scheduler_(scheduler), links_(std::move(links)) {}

Preferences::~Preferences() {
  if (writeTask_) scheduler_.cancel(*writeTask_);
}

void Preferences::setHoverExpandDelay(double seconds) {
  hoverExpandDelay_.set(std::isfinite(seconds) ? std::clamp(seconds, 0.0, 0.8) : 0.15);
}

bool Preferences::watch(StateLedger& ledger) {
  const bool watching = ledger_ != nullptr;
  ledger_ = &ledger;
  if (watching) return false;
  // Every source CompanionPreferences::capture reads here. The observables
  // live exactly as long as this object, so the subscriptions never outlive it.
  const auto watchAll = [this](const auto&... sources) {
    (static_cast<void>(sources.observe([this] { changed(); })), ...);
  };
  const SettingsState& s = settings_;
  watchAll(s.language, s.theme, s.displayRouting, s.calibratedDisplay, s.layoutPreset, s.islandWidth, s.islandHeight,
           s.taskFontSize, s.hideIslandWhenIdle, s.showTaskSource, s.showThinking, s.showFlexibleInteractions,
           s.showFlexibleAgents, s.showFlexibleTools, s.showSpeed, s.showQuotaPlan, s.idleRetentionMinutes,
           s.autoHideCompleted, s.completedRetentionMinutes, s.enterSubmitsAnswer, s.cursorOpenLocation,
           s.disableTaskJump, s.globalApprovalShortcuts);
  watchAll(isSoundEnabled_, showModel_, showElapsed_, isIslandInteractionEnabled_, hoverExpandEnabled_,
           hoverExpandDelay_, collapseOnPointerExit_, isReminderEnabled_, notifyOnStart_, notifyOnComplete_,
           notifyOnQuestion_, notifyOnQuotaLow_, notifyOnQuotaReset_, quotaLowThresholdPercent_,
           systemNotificationsEnabled_);
  return true;
}

void Preferences::changed() {
  if (writeTask_) scheduler_.cancel(*writeTask_);
  writeTask_ = scheduler_.schedule(kSaveDelaySeconds, lifetime_.guard([this] {
    writeTask_.reset();
    save();
  }));
}

void Preferences::flush() {
  if (!writeTask_) return;
  scheduler_.cancel(*writeTask_);
  writeTask_.reset();
  save();
}

void Preferences::save() {
  // Captured now, so the write holds the values after the whole burst.
  const auto bytes = links_.capture();
  if (!bytes) return;  // a text that is not UTF-8 cannot be stored; the next change tries again
  ledger_->setSettingData(*bytes, std::string(CompanionPreferences::kSettingsKey),
                          lifetime_.guard([this](Result<void, ledger::StoreError> result) {
                            if (!result) links_.reportProblem("保存本机设置失败：" + result.error().description());
                          }));
}

}  // namespace velmoran::state
