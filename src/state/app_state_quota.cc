// The Codex quota: online refresh, its switch and the low-quota threshold.
#include <cmath>
#include <cstdio>
#include <ctime>

#include "catalogs/codex_quota_reader.h"
#include "catalogs/codex_quota_snapshot_codec.h"
#include "state/app_state.h"

namespace velmoran::state {
namespace {

using catalogs::CodexQuotaSnapshot;
using catalogs::CodexQuotaSnapshotCodec;
using catalogs::CodexUsageReaderError;

// A reading the reader's contract rules out (a share outside 0 to 100, a
// window of no length) is treated as missing, so what is saved is what a
// later cache load gives back.
CodexQuotaSnapshot withoutImpossibleValues(CodexQuotaSnapshot reading) {
  // Both ends count as real readings: 0 and 100 stay, while -1 or 101 becomes empty. An emptied
  // share also means takeOverCodexQuota skips the save for that window.
  const auto share = [](std::optional<int>& percent) {
    if (percent && (*percent < 0 || *percent > 100)) percent.reset();
  };
  // Unlike a share, a length of 0 is dropped too. The window's percentage is kept even when its
  // length is emptied.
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

// An installed formatter wins. The fallback gives local time with only hour and minute padded,
// such as 2031/3/7 09:05, and an empty string if the conversion fails.
std::string AppState::shortDateTime(Instant instant) const {
  if (formatShortDateTime_) return formatShortDateTime_(instant);
  // The cast alone would round towards zero; flooring first takes -0.5 to -1, so times before the
  // epoch stay in the right second.
  const std::time_t seconds = static_cast<std::time_t>(std::floor(instant.seconds()));
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return {};
  char text[48];
  std::snprintf(text, sizeof text, "%d/%d/%d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min);
  return text;
}

void AppState::setQuotaEnabled(bool enabled) {
  quotaEnabled_.set(enabled);
  replanQuotaReminders(false);
}

void AppState::setQuotaLowThresholdPercent(int percent) {
  // Only 5, 10 and 20 can be stored: 15, 0 or a negative number all become 10.
  preferences_.setQuotaLowThresholdPercent(percent == 5 || percent == 20 ? percent : 10);
  replanQuotaReminders(false);
}

void AppState::refreshCodexQuota() {
  // The refreshing flag stays set through the ledger saves as well as the read, so a second call
  // in that time does nothing.
  if (quotaRefreshing_.get() || !quotaEnabled_.get() || !quotaReader_) return;
  quotaRefreshing_.set(true);
  quotaStatus_.set("正在通过 Codex 读取额度…");
  // The answer and the deadline race for this number, and the first to arrive advances it. If this
  // read is 5, an answer moves the counter to 6, and a deadline still holding 5 returns without
  // effect.
  const std::uint64_t generation = ++quotaReadGeneration_;
  // Scheduled before the read starts, so even an answer delivered from inside read() finds a
  // deadline to cancel. The grace comes on top of the reader's own limit, leaving room for its
  // timeout error to arrive first.
  quotaReadDeadline_ =
      scheduler_.schedule(kQuotaReadTimeoutSeconds + kQuotaReadGraceSeconds, guarded([this, generation] {
        quotaReadDeadline_.reset();
        if (generation != quotaReadGeneration_) return;
        ++quotaReadGeneration_;  // a late answer is dropped
        // Reported as the reader reports its own time limit.
        failCodexQuotaRead({CodexUsageReaderError::Code::ServerUnavailable, "no answer from the quota reader"});
      }));
  quotaReader_->read(kQuotaReadTimeoutSeconds,
                     guarded([this, generation](Result<CodexQuotaSnapshot, CodexUsageReaderError> result) {
                       if (generation != quotaReadGeneration_) return;
                       ++quotaReadGeneration_;
                       cancelTask(quotaReadDeadline_);
                       if (!result) {
                         failCodexQuotaRead(result.error());
                         return;
                       }
                       takeOverCodexQuota(withoutImpossibleValues(std::move(result).value()));
                     }));
}

// Leaves the quota values and their observation time untouched, so the last reading stays on
// display beside the error.
void AppState::failCodexQuotaRead(const CodexUsageReaderError& error) {
  quotaStatus_.set("在线读取失败，继续显示本机缓存：" + error.description());
  connections_->setProviderHealth("codex", "额度读取失败：" + error.description());
  quotaRefreshing_.set(false);
}

void AppState::takeOverCodexQuota(CodexQuotaSnapshot reading) {
  // Taken once, so both saved windows and the displayed reading carry the same time however long
  // the saves take.
  const Instant observedAt = now();
  StateLedger* ledger = persistenceStore_.get();
  if (!ledger) {
    applyCodexQuotaReading(reading, observedAt, false);
    return;
  }
  // The primary window first; when its save fails the secondary is not tried.
  const auto save = [ledger, observedAt](std::string_view slot, int percent, std::optional<int> minutes,
                                         std::optional<Instant> resetAt, StateLedger::Done<void> done) {
    ledger->saveUsageSnapshot("codex", "codex_app_server", CodexQuotaSnapshotCodec::storedWindowName(slot, minutes),
                              static_cast<double>(percent), resetAt, observedAt, std::move(done));
  };
  // Built before the primary save because it is that save's continuation. It holds copies of the
  // reading and the time, since it may run after this function has returned.
  auto saveSecondary = guarded([this, save, reading, observedAt] {
    if (!reading.secondaryRemainingPercent) {
      applyCodexQuotaReading(reading, observedAt, true);
      return;
    }
    save("secondary", *reading.secondaryRemainingPercent, reading.secondaryWindowDurationMinutes,
         reading.secondaryResetAt, guarded([this, reading, observedAt](Result<void, ledger::StoreError> saved) {
           applyCodexQuotaReading(reading, observedAt, saved.ok());
         }));
  });
  if (!reading.primaryRemainingPercent) {
    saveSecondary();
    return;
  }
  save("primary", *reading.primaryRemainingPercent, reading.primaryWindowDurationMinutes, reading.primaryResetAt,
       guarded([this, reading, observedAt, saveSecondary](Result<void, ledger::StoreError> saved) mutable {
         // The reading is still shown after a failed save; only the status text differs.
         if (!saved) {
           applyCodexQuotaReading(reading, observedAt, false);
           return;
         }
         saveSecondary();
       }));
}

void AppState::applyCodexQuotaReading(const CodexQuotaSnapshot& reading, Instant observedAt, bool saved) {
  // Empty values are written as well, so a window missing from this reading clears what an earlier
  // one left.
  codexPrimaryQuota_.set(reading.primaryRemainingPercent);
  codexSecondaryQuota_.set(reading.secondaryRemainingPercent);
  codexPrimaryWindowDurationMinutes_.set(reading.primaryWindowDurationMinutes);
  codexSecondaryWindowDurationMinutes_.set(reading.secondaryWindowDurationMinutes);
  codexPrimaryResetAt_.set(reading.primaryResetAt);
  codexSecondaryResetAt_.set(reading.secondaryResetAt);
  codexQuotaObservedAt_.set(observedAt);
  replanQuotaReminders(true);
  if (reading.primaryRemainingPercent || reading.secondaryRemainingPercent) {
    // The chips hold plain numbers and keep their old value when a share is missing. With primary
    // 40 and no secondary, remaining becomes 40 and periodRemaining is unchanged.
    quota_.mutate([&](DemoQuota& chips) {
      if (reading.primaryRemainingPercent) chips.remaining = *reading.primaryRemainingPercent;
      if (reading.secondaryRemainingPercent) chips.periodRemaining = *reading.secondaryRemainingPercent;
    });
  }
  if (!saved) {
    quotaStatus_.set("已从 Codex 读取额度，但保存本机缓存失败");
  } else if (!reading.primaryResetAt) {
    quotaStatus_.set("已从 Codex 读取额度并保存本机缓存");
  } else {
    quotaStatus_.set("已从 Codex 读取额度；下次重置：" + shortDateTime(*reading.primaryResetAt));
  }
  // Cleared last, once values and status are in place, because this is what lets refreshCodexQuota
  // start another read.
  quotaRefreshing_.set(false);
}

}  // namespace velmoran::state
