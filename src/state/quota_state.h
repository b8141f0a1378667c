#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/instant.h"
#include "platform/scheduler.h"
#include "state/lifetime.h"
#include "state/observable.h"
#include "state/store_records.h"

namespace velmoran::catalogs {
class CodexQuotaReader;
struct CodexQuotaSnapshot;
struct CodexUsageReaderError;
}  // namespace velmoran::catalogs

namespace velmoran::state {

class Preferences;
class StateHost;
class StateLedger;

// The Codex quota: the two windows' shares, lengths and reset times with
// the time they were observed, the chips the demo card shows, the switch,
// the status line, the online refresh through the reader and the cache
// restored from the ledger.
//
// Main thread. Owned by AppState. Reads the state's demo mode (the chips
// stand in for a quota never observed) and writes the low-quota threshold
// to Preferences. Tells the host to re-plan the quota reminders after every
// change of what they depend on, a failed read to the Codex health line and
// a failed cache load to the owner's problem line. Borrows the scheduler,
// the state's host and ledger slots (read at each use, so a later attach
// counts), the demo mode and the preferences; all outlive it. The reader is
// borrowed from its installation on.
class QuotaState {
 public:
  struct Links {
    StateHost* const& host;
    const Observable<StateLedger*>& ledger;
    const Observable<bool>& demoMode;
    Preferences& preferences;
    // The Codex health line, after a failed online read.
    std::function<void(std::string)> reportHealth;
    // A ledger read failed: the problem line.
    std::function<void(std::string)> reportProblem;
  };

  QuotaState(Scheduler& scheduler, Links links);
  ~QuotaState();
  QuotaState(const QuotaState&) = delete;
  QuotaState& operator=(const QuotaState&) = delete;

  static constexpr double kReadTimeoutSeconds = 15;
  // A reader that never answers is given up this long after its own limit,
  // so the in-flight flag cannot stay set for good.
  static constexpr double kReadGraceSeconds = 5;

  const Observable<DemoQuota>& chips() const { return chips_; }
  const Observable<bool>& enabled() const { return enabled_; }
  const Observable<bool>& refreshing() const { return refreshing_; }
  const Observable<std::string>& status() const { return status_; }
  const Observable<std::optional<int>>& primary() const { return primary_; }
  const Observable<std::optional<int>>& secondary() const { return secondary_; }
  const Observable<std::optional<int>>& primaryWindowMinutes() const { return primaryWindowMinutes_; }
  const Observable<std::optional<int>>& secondaryWindowMinutes() const { return secondaryWindowMinutes_; }
  const Observable<std::optional<Instant>>& primaryResetAt() const { return primaryResetAt_; }
  const Observable<std::optional<Instant>>& secondaryResetAt() const { return secondaryResetAt_; }
  const Observable<std::optional<Instant>>& observedAt() const { return observedAt_; }

  // A window's share while its reading still holds: none once the window
  // has run out or reset, or for a reading from the future.
  std::optional<int> primaryCurrent() const;
  std::optional<int> secondaryCurrent() const;
  TopQuotaDisplay topDisplay() const;

  // Without a reader a refresh does nothing. The formatter writes the dates
  // of the status lines (the user's locale, short date and time); by default
  // "2025/3/1 10:00" in local time.
  void setReader(catalogs::CodexQuotaReader* reader) { reader_ = reader; }
  void setShortDateTimeFormatter(std::function<std::string(Instant)> format) { formatShortDateTime_ = std::move(format); }
  // One online read unless a read or cache load is running or the quota is
  // switched off; the values are saved to the ledger and taken over.
  void refresh();
  // The cache of the attached ledger again; a status line without one.
  void reloadCache();
  // Reads the newest stored reading of the ledger.
  void restore(StateLedger& ledger);

  void setEnabled(bool enabled);
  void setLowThresholdPercent(int percent);  // 5, 10 or 20; anything else is 10
  // Writes only a change: the chips redraw on every write, and a redraw
  // would also count as a preference change.
  void setShowRemaining(bool showRemaining);

  // Asks the host to re-plan the quota reminders, unless muted.
  void replanReminders(bool checkLowQuota);
  // While muted no re-plan is asked for, so a burst of restored settings
  // re-plans once. Returns the previous setting.
  bool muteReplans(bool muted) { return std::exchange(replanMuted_, muted); }

 private:
  Instant now() const;
  std::string shortDateTime(Instant instant) const;
  std::optional<int> current(std::optional<int> value, int durationMinutes, std::optional<Instant> resetAt) const;
  void takeOver(catalogs::CodexQuotaSnapshot reading);
  // Takes a reading's values over, and its shares into the chips.
  void hold(const catalogs::CodexQuotaSnapshot& reading, std::optional<Instant> observedAt);
  void apply(const catalogs::CodexQuotaSnapshot& reading, Instant observedAt, bool saved);
  void fail(const catalogs::CodexUsageReaderError& error);

  Scheduler& scheduler_;
  Links links_;
  Observable<DemoQuota> chips_{DemoQuota{}, NotifyPolicy::Always};
  Observable<bool> enabled_{true};
  Observable<bool> refreshing_{false};
  Observable<std::string> status_{"本机暂无 Codex 额度缓存"};
  Observable<std::optional<int>> primary_;
  Observable<std::optional<int>> secondary_;
  Observable<std::optional<int>> primaryWindowMinutes_;
  Observable<std::optional<int>> secondaryWindowMinutes_;
  Observable<std::optional<Instant>> primaryResetAt_;
  Observable<std::optional<Instant>> secondaryResetAt_;
  Observable<std::optional<Instant>> observedAt_;
  catalogs::CodexQuotaReader* reader_ = nullptr;
  std::function<std::string(Instant)> formatShortDateTime_;
  bool replanMuted_ = false;
  // Tells the answer of the current read from a given-up one.
  std::uint64_t readGeneration_ = 0;
  std::optional<Scheduler::TaskId> readDeadline_;
  Lifetime lifetime_;
};

}  // namespace velmoran::state
