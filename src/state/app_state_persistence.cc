// Ledger attachment.
#include "state/companion_preferences.h"
#include "state/app_state.h"

namespace velmoran::state {
// ---------------------------------------------------------------- ledger

void AppState::attachPersistence(StateLedger& ledger) {
  persistenceStore_.set(&ledger);
  refreshPersistenceStatus(ledger);
  restorePreferences(ledger);
  retryQueue_.restore(ledger);
  quota_->restore(ledger);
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
  preferences_.restore(ledger, [this, target = &ledger](std::optional<std::string> stored) {
    // A record that does not decode is left for the next save to replace.
    if (const auto preferences = stored ? CompanionPreferences::decode(*stored) : std::nullopt) {
      preferences->apply(*this);
      replanQuotaReminders(false);
      live_->scheduleRetentionTimerIfNeeded();
    }
    // Only now, so the restored values are not written straight back.
    observePreferences(*target);
  });
}

void AppState::observePreferences(StateLedger& ledger) {
  if (!preferences_.watch(ledger)) return;
  // The record's values this store keeps. They live exactly as long as the
  // store, so the subscriptions never outlive `this`.
  const auto watch = [this](const auto&... sources) {
    (static_cast<void>(sources.observe([this] { preferences_.changed(); })), ...);
  };
  watch(quota_->enabled(), quota_->chips(), interactions_->codexDesktopIPCEnabled());
}

}  // namespace velmoran::state
