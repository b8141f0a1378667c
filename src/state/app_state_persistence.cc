// Ledger attachment and the Codex quota state restored from it.
#include <cmath>

#include "catalogs/codex_quota_snapshot_codec.h"
#include "state/companion_preferences.h"
#include "state/app_state.h"

namespace velmoran::state {
namespace {

constexpr int kPrimaryWindowMinutes = 300;
constexpr int kSecondaryWindowMinutes = 10080;

}  // namespace

// ---------------------------------------------------------------- quota

std::optional<int> AppState::currentCodexQuota(std::optional<int> value, int durationMinutes,
                                                     std::optional<Instant> resetAt) const {
  const auto& observedAt = codexQuotaObservedAt_.get();
  if (!observedAt) return std::nullopt;
  const Instant at = now();
  if (*observedAt > at) return std::nullopt;  // observed in the future: not trusted
  if (at >= observedAt->plusSeconds(durationMinutes * 60.0)) return std::nullopt;
  if (resetAt && *resetAt <= at) return std::nullopt;
  return value;
}

std::optional<int> AppState::codexPrimaryQuotaCurrent() const {
  if (codexPrimaryWindowDurationMinutes_.get() != kPrimaryWindowMinutes || !codexPrimaryResetAt_.get()) {
    return std::nullopt;
  }
  return currentCodexQuota(codexPrimaryQuota_.get(), kPrimaryWindowMinutes, codexPrimaryResetAt_.get());
}

std::optional<int> AppState::codexSecondaryQuotaCurrent() const {
  if (codexSecondaryWindowDurationMinutes_.get() != kSecondaryWindowMinutes) return std::nullopt;
  return currentCodexQuota(codexSecondaryQuota_.get(), kSecondaryWindowMinutes, codexSecondaryResetAt_.get());
}

TopQuotaDisplay AppState::topQuotaDisplay() const {
  if (isDemoMode_.get() && !codexQuotaObservedAt_.get()) {
    return {"codex", quota_->remaining, quota_->periodRemaining};
  }
  return {"codex", codexPrimaryQuotaCurrent(), codexSecondaryQuotaCurrent()};
}

void AppState::reloadCodexQuotaCache() {
  if (quotaRefreshing_.get()) return;
  StateLedger* ledger = persistenceStore_.get();
  if (!ledger) {
    quotaStatus_.set("本机存储未就绪，无法读取额度缓存");
    return;
  }
  restoreCodexQuotaSnapshots(*ledger);
}

void AppState::restoreCodexQuotaSnapshots(StateLedger& ledger) {
  if (quotaRefreshing_.get()) return;
  quotaRefreshing_.set(true);
  ledger.latestUsageSnapshots(
      "codex", guarded([this](Result<std::vector<ledger::UsageSnapshotRecord>, ledger::StoreError> result) {
        if (!result) {
          const std::string text = "读取本机额度缓存失败：" + result.error().description();
          quotaStatus_.set(text);
          setBackendNotice(text);
          quotaRefreshing_.set(false);
          return;
        }
        std::vector<const ledger::UsageSnapshotRecord*> available;
        std::optional<Instant> latest;
        for (const auto& record : result.value()) {
          if (record.status != "available") continue;
          available.push_back(&record);
          if (!latest || record.observedAt > *latest) latest = record.observedAt;
        }
        std::optional<int> primary, secondary, primaryMinutes, secondaryMinutes;
        std::optional<Instant> primaryReset, secondaryReset;
        for (const auto* record : available) {
          if (record->observedAt != *latest) continue;  // only the newest reading counts
          const double value = record->remainingValue;
          if (!std::isfinite(value) || value < 0 || value > 100 || value != std::floor(value)) continue;
          const auto slot = catalogs::CodexQuotaSnapshotCodec::storedWindowSlot(record->windowName);
          if (slot == "primary") {
            primary = static_cast<int>(value);
            primaryMinutes = catalogs::CodexQuotaSnapshotCodec::storedWindowDurationMinutes(record->windowName);
            primaryReset = record->resetAt;
          } else if (slot == "secondary") {
            secondary = static_cast<int>(value);
            secondaryMinutes = catalogs::CodexQuotaSnapshotCodec::storedWindowDurationMinutes(record->windowName);
            secondaryReset = record->resetAt;
          }
        }
        codexPrimaryQuota_.set(primary);
        codexSecondaryQuota_.set(secondary);
        codexPrimaryWindowDurationMinutes_.set(primaryMinutes);
        codexSecondaryWindowDurationMinutes_.set(secondaryMinutes);
        codexPrimaryResetAt_.set(primaryReset);
        codexSecondaryResetAt_.set(secondaryReset);
        codexQuotaObservedAt_.set(latest);
        if (!latest) {
          quotaStatus_.set("本机暂无 Codex 额度缓存");
          quotaRefreshing_.set(false);
          return;
        }
        quotaStatus_.set("已载入本机缓存（" + shortDateTime(*latest) + "）；不会连接 Codex 网络接口");
        if (primary || secondary) {
          quota_.mutate([&](DemoQuota& chips) {
            if (primary) chips.remaining = *primary;
            if (secondary) chips.periodRemaining = *secondary;
          });
        }
        replanQuotaReminders(false);
        quotaRefreshing_.set(false);
      }));
}

// ---------------------------------------------------------------- ledger

void AppState::attachPersistence(StateLedger& ledger) {
  persistenceStore_.set(&ledger);
  refreshPersistenceStatus(ledger);
  restorePreferences(ledger);
  retryQueue_.restore(ledger);
  restoreCodexQuotaSnapshots(ledger);
}

void AppState::refreshPersistenceStatus(StateLedger& ledger, std::function<void()> done) {
  ledger.statusNotice(guarded([this, done = std::move(done)](std::optional<std::string> notice) {
    if (notice) {
      persistenceStatus_.set(*notice);
      backendNotice_.set(*notice);
    } else {
      persistenceStatus_.set("本地 SQLite 已就绪");
    }
    if (done) done();
  }));
}

void AppState::restorePreferences(StateLedger& ledger) {
  ledger.settingData(std::string(CompanionPreferences::kSettingsKey),
                     guarded([this, target = &ledger](Result<std::optional<std::string>, ledger::StoreError> result) {
                       if (!result) {
                         setBackendNotice("读取本机设置失败：" + result.error().description());
                       } else if (result.value()) {
                         // A record that does not decode is left for the next save to replace.
                         if (const auto preferences = CompanionPreferences::decode(*result.value())) {
                           preferences->apply(*this);
                           replanQuotaReminders(false);
                           scheduleRetentionTimerIfNeeded();
                         }
                       }
                       // Only now, so the restored values are not written straight back.
                       observePreferences(*target);
                     }));
}

void AppState::observePreferences(StateLedger& ledger) {
  if (!preferences_.watch(ledger)) return;
  // The record's values this store keeps. They live exactly as long as the
  // store, so the subscriptions never outlive `this`.
  const auto watch = [this](const auto&... sources) {
    (static_cast<void>(sources.observe([this] { preferences_.changed(); })), ...);
  };
  watch(quotaEnabled_, quota_, codexDesktopIPCEnabled_);
}

void AppState::workIntervals(Instant from, Instant to,
                                   StateLedger::Done<std::vector<ledger::WorkIntervalRecord>> done) {
  StateLedger* ledger = persistenceStore_.get();
  if (!ledger) {
    // Answered on the main loop like every ledger answer, never re-entrantly.
    scheduler_.post([done = std::move(done)] { done(Err(ledger::StoreError::query("工作账本尚未连接"))); });
    return;
  }
  ledger->workIntervals(from, to, std::move(done));
}

void AppState::latestWorkInterval(const ledger::AgentSession& session,
                                        std::function<void(std::optional<ledger::WorkIntervalTiming>)> done) {
  StateLedger* ledger = persistenceStore_.get();
  if (!ledger) {
    done(std::nullopt);
    return;
  }
  ledger->latestWorkInterval(
      session, [done = std::move(done)](Result<std::optional<ledger::WorkIntervalTiming>, ledger::StoreError> result) {
        done(result ? result.value() : std::nullopt);
      });
}

}  // namespace velmoran::state
