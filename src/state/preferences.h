#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/scheduler.h"
#include "state/lifetime.h"
#include "state/observable.h"
#include "state/settings_state.h"

namespace velmoran::state {

class StateLedger;

// The user's preferences: the settings-page values (SettingsState) and the
// island's own switches, the read of the stored CompanionPreferences record,
// and the save of the whole record under its settings key once a burst of
// changes settles.
//
// Main thread. Owned by AppState; the reminders, the quota and the
// interactions write the switches they act on. Reads nothing of its siblings:
// the owner hands it the record's capture and tells it when one of the
// owner's values in the record changed. A failed read or save goes to the
// owner's problem line. Borrows the scheduler, which outlives it, and the
// ledger handed to restore and watch.
class Preferences {
 public:
  struct Links {
    // The whole record as bytes; none for a text that is not UTF-8.
    std::function<std::optional<std::string>()> capture;
    // A ledger read or write failed: the problem line.
    std::function<void(std::string)> reportProblem;
    // A problem reported here is over: the line goes if it still shows it.
    std::function<void(const std::string&)> clearProblem;
  };

  Preferences(Scheduler& scheduler, Links links);
  ~Preferences();
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  // A slider drag or a burst of toggles is saved once, after it settles.
  static constexpr double kSaveDelaySeconds = 0.25;

  // A failed read of the stored record is tried again after 2 s, then
  // 4, 8, ... up to a minute between reads: a file another process holds
  // locked is usually free within seconds, and a longer outage costs one
  // read a minute.
  static constexpr double kFirstReadRetrySeconds = 2;
  static constexpr double kMaxReadRetrySeconds = 60;

  // Saves now a change still waiting for its burst to settle, so a quit
  // right after it keeps it, and stops a read still to be tried again; the
  // owner calls it before the ledger closes. Nothing to save: saves nothing.
  void flush();

  // Reads the stored record from `ledger` and hands `restored` its bytes
  // (none when nothing is stored), once. A failed read goes to the problem
  // line and is tried again until it succeeds, which clears the line. The
  // owner starts watching (watch) only in `restored`, so nothing is saved
  // before the stored record was read: a change made meanwhile cannot
  // replace the user's record with defaults. A later call replaces an
  // earlier one still reading.
  void restore(StateLedger& ledger, std::function<void(std::optional<std::string>)> restored);

  // The settings-page values; the same object for the owner's whole life.
  SettingsState& settings() { return settings_; }
  const SettingsState& settings() const { return settings_; }

  const Observable<bool>& showModel() const { return showModel_; }
  const Observable<bool>& showElapsed() const { return showElapsed_; }
  const Observable<bool>& isIslandInteractionEnabled() const { return isIslandInteractionEnabled_; }
  const Observable<bool>& hoverExpandEnabled() const { return hoverExpandEnabled_; }
  const Observable<double>& hoverExpandDelay() const { return hoverExpandDelay_; }
  const Observable<bool>& collapseOnPointerExit() const { return collapseOnPointerExit_; }
  const Observable<bool>& isSoundEnabled() const { return isSoundEnabled_; }
  const Observable<bool>& isReminderEnabled() const { return isReminderEnabled_; }
  const Observable<bool>& notifyOnStart() const { return notifyOnStart_; }
  const Observable<bool>& notifyOnComplete() const { return notifyOnComplete_; }
  const Observable<bool>& notifyOnQuestion() const { return notifyOnQuestion_; }
  const Observable<bool>& notifyOnQuotaLow() const { return notifyOnQuotaLow_; }
  const Observable<bool>& notifyOnQuotaReset() const { return notifyOnQuotaReset_; }
  const Observable<int>& quotaLowThresholdPercent() const { return quotaLowThresholdPercent_; }
  const Observable<bool>& systemNotificationsEnabled() const { return systemNotificationsEnabled_; }

  // Each stores its value and nothing else; the owner's setters of the same
  // switch add what the switch does.
  void setShowModel(bool on) { showModel_.set(on); }
  void setShowElapsed(bool on) { showElapsed_.set(on); }
  void setIslandInteractionEnabled(bool on) { isIslandInteractionEnabled_.set(on); }
  void setHoverExpandEnabled(bool on) { hoverExpandEnabled_.set(on); }
  // 0 to 0.8 s; not finite gives 0.15.
  void setHoverExpandDelay(double seconds);
  void setCollapseOnPointerExit(bool on) { collapseOnPointerExit_.set(on); }
  void setSoundEnabled(bool on) { isSoundEnabled_.set(on); }
  void setReminderEnabled(bool on) { isReminderEnabled_.set(on); }
  void setNotifyOnStart(bool on) { notifyOnStart_.set(on); }
  void setNotifyOnComplete(bool on) { notifyOnComplete_.set(on); }
  void setNotifyOnQuestion(bool on) { notifyOnQuestion_.set(on); }
  void setNotifyOnQuotaLow(bool on) { notifyOnQuotaLow_.set(on); }
  void setNotifyOnQuotaReset(bool on) { notifyOnQuotaReset_.set(on); }
  void setQuotaLowThresholdPercent(int percent) { quotaLowThresholdPercent_.set(percent); }
  void setSystemNotificationsEnabled(bool on) { systemNotificationsEnabled_.set(on); }

  // From the first call on, every change of a value here saves the whole
  // record to the ledger of the latest call. Returns whether this was the
  // first call, so the owner starts watching its own values of the record.
  bool watch(StateLedger& ledger);
  // A value of the record held elsewhere changed.
  void changed();

 private:
  void save();
  void readStored(double nextRetrySeconds);

  Scheduler& scheduler_;
  Links links_;
  SettingsState settings_;
  Observable<bool> showModel_{false};
  Observable<bool> showElapsed_{true};
  Observable<bool> isIslandInteractionEnabled_{true};
  Observable<bool> hoverExpandEnabled_{true};
  Observable<double> hoverExpandDelay_{0.15};
  Observable<bool> collapseOnPointerExit_{true};
  Observable<bool> isSoundEnabled_{false};
  Observable<bool> isReminderEnabled_{true};
  Observable<bool> notifyOnStart_{false};
  Observable<bool> notifyOnComplete_{true};
  Observable<bool> notifyOnQuestion_{true};
  Observable<bool> notifyOnQuotaLow_{false};
  Observable<bool> notifyOnQuotaReset_{false};
  Observable<int> quotaLowThresholdPercent_{10};
  Observable<bool> systemNotificationsEnabled_{false};
  StateLedger* ledger_ = nullptr;  // set once watched
  std::optional<Scheduler::TaskId> writeTask_;
  // The restore under way: its ledger, its hand-over, the pending retry, the
  // problem it showed, and a count that tells a stale answer from the current.
  StateLedger* restoreLedger_ = nullptr;
  std::function<void(std::optional<std::string>)> restored_;
  std::optional<Scheduler::TaskId> readRetry_;
  std::optional<std::string> readProblem_;
  std::uint64_t restoreRound_ = 0;
  Lifetime lifetime_;
};

}  // namespace velmoran::state
