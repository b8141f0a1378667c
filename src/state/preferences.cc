/*
 * Keeps preference changes and the stored record in step. restore() reads the record, retrying
 * through readStored(), and hands the bytes over; watch() then subscribes changed() to the
 * observables. changed() starts a timer, and save() writes the captured record when it fires.
 * watch() has to come before the first save, since it alone sets ledger_, and flush() before
 * destruction, or a change still waiting is dropped.
 */
#include "state/preferences.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "state/companion_preferences.h"
#include "state/state_ledger.h"

namespace velmoran::state {

Preferences::Preferences(Scheduler& scheduler, Links links) : scheduler_(scheduler), links_(std::move(links)) {}

Preferences::~Preferences() {
  if (writeTask_) scheduler_.cancel(*writeTask_);
  if (readRetry_) scheduler_.cancel(*readRetry_);
}

void Preferences::setHoverExpandDelay(double seconds) {
  // std::clamp would let NaN through, hence the finite test first: 2.0 becomes 0.8, -1 becomes 0
  // and NaN becomes 0.15.
  hoverExpandDelay_.set(std::isfinite(seconds) ? std::clamp(seconds, 0.0, 0.8) : 0.15);
}

bool Preferences::watch(StateLedger& ledger) {
  const bool watching = ledger_ != nullptr;
  ledger_ = &ledger;
  // A second call only switches the ledger, which a save still waiting then uses too; subscribing
  // again would run changed() twice for one change.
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
  // Each change restarts the wait: changes at 0, 0.2 and 0.4 s give one save at 0.65 s.
  if (writeTask_) scheduler_.cancel(*writeTask_);
  writeTask_ = scheduler_.schedule(kSaveDelaySeconds, lifetime_.guard([this] {
    writeTask_.reset();
    save();
  }));
}

void Preferences::restore(StateLedger& ledger, std::function<void(std::optional<std::string>)> restored) {
  if (readRetry_) scheduler_.cancel(*readRetry_);
  readRetry_.reset();
  restoreLedger_ = &ledger;
  restored_ = std::move(restored);
  // An answer to an earlier read carries the old count, so readStored() ignores it.
  ++restoreRound_;
  readStored(kFirstReadRetrySeconds);
}

void Preferences::readStored(double nextRetrySeconds) {
  restoreLedger_->settingData(
      std::string(CompanionPreferences::kSettingsKey),
      lifetime_.guard([this, round = restoreRound_,
                       nextRetrySeconds](Result<std::optional<std::string>, ledger::StoreError> result) {
        if (round != restoreRound_ || !restored_) return;  // replaced or stopped meanwhile
        if (!result) {
          readProblem_ = "读取本机设置失败：" + result.error().description();
          links_.reportProblem(*readProblem_);
          readRetry_ = scheduler_.schedule(nextRetrySeconds, lifetime_.guard([this, nextRetrySeconds] {
            readRetry_.reset();
            // The waits run 2, 4, 8, 16, 32 and then 60 s, as 64 is cut to the maximum.
            readStored(std::min(nextRetrySeconds * 2, kMaxReadRetrySeconds));
          }));
          return;
        }
        if (readProblem_) links_.clearProblem(*std::exchange(readProblem_, std::nullopt));
        // Emptied before the call, so the hand-over happens once and the callback may itself call
        // restore() without its new function being wiped.
        std::exchange(restored_, nullptr)(std::move(result).value());
      }));
}

void Preferences::flush() {
  if (readRetry_) scheduler_.cancel(*readRetry_);
  readRetry_.reset();
  // A read already under way finds no function here when it answers, so it neither hands over nor
  // retries.
  restored_ = nullptr;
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
