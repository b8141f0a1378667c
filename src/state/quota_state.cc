/*
 * Holds the latest Codex quota reading and decides how long it may be shown. refresh() asks the
 * reader under a deadline, takeOver() saves the answer to the ledger window by window, and apply()
 * publishes it; restore() instead loads the newest saved reading. Both ways end in hold(), which
 * fills the observables. They share refreshing_, so one runs at a time, and every way out of them
 * has to clear it or later reads are refused.
 */
#include "state/quota_state.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

#include "catalogs/codex_quota_reader.h"
#include "catalogs/codex_quota_snapshot_codec.h"
#include "platform/clock.h"
#include "state/preferences.h"
#include "state/state_host.h"
#include "state/state_ledger.h"

namespace velmoran::state {
namespace {

using catalogs::CodexQuotaSnapshot;
using catalogs::CodexQuotaSnapshotCodec;
using catalogs::CodexUsageReaderError;

// 300 minutes are 5 hours and 10080 are 7 days. A reading whose window has another length is held
// but not given out by primaryCurrent() or secondaryCurrent().
constexpr int kPrimaryWindowMinutes = 300;
constexpr int kSecondaryWindowMinutes = 10080;

// A reading the reader's contract rules out (a share outside 0 to 100, a
// window of no length) is treated as missing, so what is saved is what a
// later cache load gives back.
CodexQuotaSnapshot withoutImpossibleValues(CodexQuotaSnapshot reading) {
  const auto share = [](std::optional<int>& percent) {
    // 0 and 100 are valid shares; -1 or 101 leaves the window without a percentage, and takeOver()
    // then saves no record for it.
    if (percent && (*percent < 0 || *percent > 100)) percent.reset();
  };
  const auto length = [](std::optional<int>& minutes) {
    if (minutes && *minutes <= 0) minutes.reset();
  };
  share(reading.primaryRemainingPercent);
  share(reading.secondaryRemainingPercent);
  length(reading.primaryWindowDurationMinutes);
  length(reading.secondaryWindowDurationMinutes);
  return reading;
}

}  // namespace

QuotaState::QuotaState(Scheduler& scheduler, Links links) : scheduler_(scheduler), links_(std::move(links)) {}

QuotaState::~QuotaState() {
  if (readDeadline_) scheduler_.cancel(*readDeadline_);
}

Instant QuotaState::now() const { return scheduler_.clock().now(); }

std::string QuotaState::shortDateTime(Instant instant) const {
  if (formatShortDateTime_) return formatShortDateTime_(instant);
  // Rounds down before 1970 too, where the cast alone would round towards zero: -0.5 becomes -1,
  // not 0.
  const std::time_t seconds = static_cast<std::time_t>(std::floor(instant.seconds()));
  std::tm local{};
  // localtime_r gives null for a time whose year does not fit, and the text is then empty.
  if (!localtime_r(&seconds, &local)) return {};
  char text[48];
  // tm counts years from 1900 and months from 0, so tm_year 125 with tm_mon 0 prints as 2025/1.
  std::snprintf(text, sizeof text, "%d/%d/%d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min);
  return text;
}

void QuotaState::replanReminders(bool checkLowQuota) {
  // While muted, a request is dropped, not kept for later. Only apply() passes true, so a switch
  // or a cache load replans without asking for the low-quota check.
  if (!replanMuted_) links_.host->replanQuotaReminders(checkLowQuota);
}

// ---------------------------------------------------------------- values

std::optional<int> QuotaState::current(std::optional<int> value, int durationMinutes,
                                       std::optional<Instant> resetAt) const {
  const auto& observedAt = observedAt_.get();
  if (!observedAt) return std::nullopt;
  const Instant at = now();
  if (*observedAt > at) return std::nullopt;  // observed in the future: not trusted
  // Without a known reset the reading still ends one window length after it was taken: a
  // 300-minute reading from 10:00 counts until just before 15:00.
  if (at >= observedAt->plusSeconds(durationMinutes * 60.0)) return std::nullopt;
  // From the reset on, the old share says nothing about the new window, even if the reading is
  // minutes old.
  if (resetAt && *resetAt <= at) return std::nullopt;
  return value;
}

std::optional<int> QuotaState::primaryCurrent() const {
  // The primary window needs a reset time to be shown; the secondary one does without and then
  // relies on the age limit in current().
  if (primaryWindowMinutes_.get() != kPrimaryWindowMinutes || !primaryResetAt_.get()) return std::nullopt;
  return current(primary_.get(), kPrimaryWindowMinutes, primaryResetAt_.get());
}

std::optional<int> QuotaState::secondaryCurrent() const {
  if (secondaryWindowMinutes_.get() != kSecondaryWindowMinutes) return std::nullopt;
  return current(secondary_.get(), kSecondaryWindowMinutes, secondaryResetAt_.get());
}

TopQuotaDisplay QuotaState::topDisplay() const {
  // Demo numbers stand in only until a reading has been observed; after that even demo mode
  // follows the expiry rules and may show none.
  if (links_.demoMode.get() && !observedAt_.get()) return {"codex", chips_->remaining, chips_->periodRemaining};
  return {"codex", primaryCurrent(), secondaryCurrent()};
}

// ---------------------------------------------------------------- switches

void QuotaState::setEnabled(bool enabled) {
  // Switching off keeps refresh() from starting a read, but one already under way still finishes
  // and is applied.
  enabled_.set(enabled);
  replanReminders(false);
}

void QuotaState::setLowThresholdPercent(int percent) {
  // 5, 10 and 20 are the possible thresholds; 15, for example, is stored as 10.
  links_.preferences.setQuotaLowThresholdPercent(percent == 5 || percent == 20 ? percent : 10);
  replanReminders(false);
}

void QuotaState::setShowRemaining(bool showRemaining) {
  // Tested here because the chips notify on every write, even of an equal value.
  if (chips_->showRemaining == showRemaining) return;
  chips_.mutate([showRemaining](DemoQuota& chips) { chips.showRemaining = showRemaining; });
}

// ---------------------------------------------------------------- online read

void QuotaState::refresh() {
  if (refreshing_.get() || !enabled_.get() || !reader_) return;
  refreshing_.set(true);
  status_.set("正在通过 Codex 读取额度…");
  // Marks this read. The answer and the deadline both carry the number, and whichever comes first
  // raises the count, so the other no longer matches: a read started as 1 that times out leaves 2,
  // and its late answer is ignored.
  const std::uint64_t generation = ++readGeneration_;
  // The grace beyond the reader's own limit lets the reader report its timeout first; this
  // deadline is for a reader that does not answer at all, which would leave refreshing_ set.
  readDeadline_ = scheduler_.schedule(kReadTimeoutSeconds + kReadGraceSeconds, lifetime_.guard([this, generation] {
    readDeadline_.reset();
    if (generation != readGeneration_) return;
    ++readGeneration_;  // a late answer is dropped
    // Reported as the reader reports its own time limit.
    fail({CodexUsageReaderError::Code::ServerUnavailable, "no answer from the quota reader"});
  }));
  reader_->read(kReadTimeoutSeconds,
                lifetime_.guard([this, generation](Result<CodexQuotaSnapshot, CodexUsageReaderError> result) {
                  if (generation != readGeneration_) return;
                  ++readGeneration_;
                  if (readDeadline_) scheduler_.cancel(*readDeadline_);
                  readDeadline_.reset();
                  if (!result) {
                    fail(result.error());
                    return;
                  }
                  takeOver(withoutImpossibleValues(std::move(result).value()));
                }));
}

void QuotaState::fail(const CodexUsageReaderError& error) {
  // The held values are left alone, so the earlier reading stays on show for as long as current()
  // accepts it.
  status_.set("在线读取失败，继续显示本机缓存：" + error.description());
  links_.reportHealth("额度读取失败：" + error.description());
  refreshing_.set(false);
}

void QuotaState::takeOver(CodexQuotaSnapshot reading) {
  // Taken once for both windows: restore() keeps only records with the newest time, so two
  // separate times would lose one window.
  const Instant observedAt = now();
  StateLedger* ledger = links_.ledger.get();
  if (!ledger) {
    apply(reading, observedAt, false);
    return;
  }
  // The primary window first; when its save fails the secondary is not tried.
  const auto save = [ledger, observedAt](std::string_view slot, int percent, std::optional<int> minutes,
                                         std::optional<Instant> resetAt, StateLedger::Done<void> done) {
    ledger->saveUsageSnapshot("codex", "codex_app_server", CodexQuotaSnapshotCodec::storedWindowName(slot, minutes),
                              static_cast<double>(percent), resetAt, observedAt, std::move(done));
  };
  auto saveSecondary = lifetime_.guard([this, save, reading, observedAt] {
    if (!reading.secondaryRemainingPercent) {
      // Counts as saved: the primary window either was stored before this point or had nothing to
      // store.
      apply(reading, observedAt, true);
      return;
    }
    save("secondary", *reading.secondaryRemainingPercent, reading.secondaryWindowDurationMinutes,
         reading.secondaryResetAt, lifetime_.guard([this, reading, observedAt](Result<void, ledger::StoreError> saved) {
           apply(reading, observedAt, saved.ok());
         }));
  });
  if (!reading.primaryRemainingPercent) {
    saveSecondary();
    return;
  }
  save("primary", *reading.primaryRemainingPercent, reading.primaryWindowDurationMinutes, reading.primaryResetAt,
       lifetime_.guard([this, reading, observedAt, saveSecondary](Result<void, ledger::StoreError> saved) mutable {
         if (!saved) {
           // A failed save costs only the cache; the reading itself is still shown.
           apply(reading, observedAt, false);
           return;
         }
         saveSecondary();
       }));
}

void QuotaState::hold(const CodexQuotaSnapshot& reading, std::optional<Instant> observedAt) {
  // A missing value overwrites the old one, so shares of two readings never mix in these
  // observables.
  primary_.set(reading.primaryRemainingPercent);
  secondary_.set(reading.secondaryRemainingPercent);
  primaryWindowMinutes_.set(reading.primaryWindowDurationMinutes);
  secondaryWindowMinutes_.set(reading.secondaryWindowDurationMinutes);
  primaryResetAt_.set(reading.primaryResetAt);
  secondaryResetAt_.set(reading.secondaryResetAt);
  observedAt_.set(observedAt);
  // The chips hold plain numbers and keep the last known one: a reading with 40 for the primary
  // and no secondary sets remaining to 40 and leaves periodRemaining as it was.
  if (reading.primaryRemainingPercent || reading.secondaryRemainingPercent) {
    chips_.mutate([&](DemoQuota& chips) {
      if (reading.primaryRemainingPercent) chips.remaining = *reading.primaryRemainingPercent;
      if (reading.secondaryRemainingPercent) chips.periodRemaining = *reading.secondaryRemainingPercent;
    });
  }
}

void QuotaState::apply(const CodexQuotaSnapshot& reading, Instant observedAt, bool saved) {
  hold(reading, observedAt);
  // Comes after hold(), so the new values are in place when the host replans.
  replanReminders(true);
  if (!saved) {
    status_.set("已从 Codex 读取额度，但保存本机缓存失败");
  } else if (!reading.primaryResetAt) {
    status_.set("已从 Codex 读取额度并保存本机缓存");
  } else {
    status_.set("已从 Codex 读取额度；下次重置：" + shortDateTime(*reading.primaryResetAt));
  }
  // Cleared last, so an observer of refreshing_ finds the values and the status text final.
  refreshing_.set(false);
}

// ---------------------------------------------------------------- cache

void QuotaState::reloadCache() {
  // Tested before the ledger too, so the message below cannot replace the status of a read under
  // way.
  if (refreshing_.get()) return;
  StateLedger* ledger = links_.ledger.get();
  if (!ledger) {
    status_.set("本机存储未就绪，无法读取额度缓存");
    return;
  }
  restore(*ledger);
}

void QuotaState::restore(StateLedger& ledger) {
  if (refreshing_.get()) return;
  // Also blocks refresh() until the cache has answered, so older cached values cannot overwrite a
  // fresh online reading.
  refreshing_.set(true);
  ledger.latestUsageSnapshots(
      "codex", lifetime_.guard([this](Result<std::vector<ledger::UsageSnapshotRecord>, ledger::StoreError> result) {
        if (!result) {
          const std::string text = "读取本机额度缓存失败：" + result.error().description();
          status_.set(text);
          links_.reportProblem(text);
          refreshing_.set(false);
          return;
        }
        // Points into the result's records, so it is valid only within this callback.
        std::vector<const ledger::UsageSnapshotRecord*> available;
        std::optional<Instant> latest;
        for (const auto& record : result.value()) {
          if (record.status != "available") continue;
          available.push_back(&record);
          if (!latest || record.observedAt > *latest) latest = record.observedAt;
        }
        CodexQuotaSnapshot reading;
        for (const auto* record : available) {
          // If the primary was saved at 12:00 and the secondary at 11:00, only the primary is
          // taken. latest is set whenever this list has an entry.
          if (record->observedAt != *latest) continue;  // only the newest reading counts
          const double value = record->remainingValue;
          // Shares are whole numbers from 0 to 100, so a stored 42.5 is skipped, not rounded.
          if (!std::isfinite(value) || value < 0 || value > 100 || value != std::floor(value)) continue;
          // The stored name carries both the slot and the window length, as storedWindowName()
          // built it in takeOver(); a record of another slot is passed over.
          const auto slot = CodexQuotaSnapshotCodec::storedWindowSlot(record->windowName);
          if (slot == "primary") {
            reading.primaryRemainingPercent = static_cast<int>(value);
            reading.primaryWindowDurationMinutes = CodexQuotaSnapshotCodec::storedWindowDurationMinutes(record->windowName);
            reading.primaryResetAt = record->resetAt;
          } else if (slot == "secondary") {
            reading.secondaryRemainingPercent = static_cast<int>(value);
            reading.secondaryWindowDurationMinutes =
                CodexQuotaSnapshotCodec::storedWindowDurationMinutes(record->windowName);
            reading.secondaryResetAt = record->resetAt;
          }
        }
        // Runs even when nothing was available: the empty reading and time then clear the old
        // values, while the chips keep their numbers.
        hold(reading, latest);
        if (!latest) {
          status_.set("本机暂无 Codex 额度缓存");
          refreshing_.set(false);
          return;
        }
        status_.set("已载入本机缓存（" + shortDateTime(*latest) + "）；不会连接 Codex 网络接口");
        replanReminders(false);
        refreshing_.set(false);
      }));
}

}  // namespace velmoran::state
