/*
 * Checks how a store loads its preferences from a ledger and saves changes back, using a fake
 * ledger and a clock moved by hand. A typical test starts a restore, runs the scheduler so that
 * the ledger can answer, changes a setting and then advances past the save delay. Results are read
 * from the notices, the settings and the ledger's read counter and write list. Queued reads,
 * retries and saves do not run until runPending or advance is called, so checks have to come after
 * them.
 */
#include "state/preferences.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "state/app_state.h"
#include "state/companion_preferences.h"

#include "state_test_support.h"

namespace velmoran::state {
namespace {

using namespace testing;

class PreferencesTest : public ::testing::Test {
 protected:
  // 10:00:00 UTC on 2025-03-01.
  const Instant ten = Instant::fromMillis(1'740'823'200'000);
  // Members are built in this order and the ledger is given the scheduler, so the scheduler comes
  // first. Stores are locals of the tests and are destroyed before these members.
  velmoran::testing::ManualScheduler scheduler{ten};
  MemoryUserDefaults defaults;
  FakeStateLedger ledger{scheduler};
};

// Eight reads fail here: one from the restore and one at the end of each of the seven waits. Until
// a read succeeds, the store cannot know what the ledger holds, and saving its current values
// could replace settings stored earlier.
TEST_F(PreferencesTest, AFailedReadIsRetriedWithBackoffAndNothingIsSavedUntilItSucceeds) {
  CompanionPreferences stored;
  stored.theme = "深色";
  ledger.settings["companion_preferences_v1"] = *stored.encode();
  AppState store{scheduler, defaults};
  ledger.readError = ledger::StoreError::readOnly();
  store.restorePreferences(ledger);
  scheduler.runPending();
  const std::string problem = "读取本机设置失败：" + ledger::StoreError::readOnly().description();
  EXPECT_EQ(store.backendNotice().get(), problem);
  EXPECT_EQ(store.notice().get(), problem);

  // A change meanwhile is not saved over the stored record.
  store.preferences().settings().showSpeed.set(false);
  // The read is tried again 2, 4, 8, ... seconds apart, at most a minute.
  for (const double wait : {2.0, 4.0, 8.0, 16.0, 32.0, 60.0, 60.0}) {
    SCOPED_TRACE(wait);
    const int reads = ledger.settingReads;
    // Stopping just short and then taking the last step pins the due time: for a wait of 4 there
    // is no read at 3.99 and exactly one at 4.
    scheduler.advance(wait - 0.01);
    EXPECT_EQ(ledger.settingReads, reads);
    scheduler.advance(0.01);
    EXPECT_EQ(ledger.settingReads, reads + 1);
    EXPECT_EQ(store.backendNotice().get(), problem);  // the notice stays while reads fail
  }
  EXPECT_TRUE(ledger.writes.empty());

  ledger.readError.reset();
  // The last failure came at the end of the loop and the wait has reached its limit, so the ninth
  // read is due a full 60 seconds later.
  scheduler.advance(60);
  EXPECT_EQ(store.preferences().settings().theme.get(), "深色");
  EXPECT_TRUE(store.preferences().settings().showSpeed.get());  // the stored record wins
  EXPECT_FALSE(store.backendNotice().get());
  EXPECT_FALSE(store.notice().get());
  scheduler.advance(120);
  EXPECT_EQ(ledger.settingReads, 9);  // no read after one succeeded
  EXPECT_TRUE(ledger.writes.empty());

  store.preferences().settings().showSpeed.set(false);
  scheduler.advance(Preferences::kSaveDelaySeconds);
  ASSERT_EQ(ledger.writes.size(), 1u);
  const auto saved = CompanionPreferences::decode(ledger.writes[0].second);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->theme, "深色");
  EXPECT_FALSE(saved->showSpeed);
}

// A successful read takes back its own problem notice, but another notice may have replaced it by
// then. Clearing without comparing would wipe an unrelated message.
TEST_F(PreferencesTest, ANoticeShownAfterTheReadProblemStaysWhenTheReadSucceeds) {
  AppState store{scheduler, defaults};
  ledger.readError = ledger::StoreError::readOnly();
  store.restorePreferences(ledger);
  scheduler.runPending();
  store.setBackendNotice("另一个问题");
  ledger.readError.reset();
  scheduler.advance(Preferences::kFirstReadRetrySeconds);
  EXPECT_EQ(store.backendNotice().get(), "另一个问题");
  EXPECT_EQ(store.notice().get(), "另一个问题");
}

// flush also ends the retries. The advance covers twice the longest wait, well past the first
// retry, and the count stays at the single read made by the restore.
TEST_F(PreferencesTest, NoReadIsRetriedOnceTheLedgerCloses) {
  AppState store{scheduler, defaults};
  ledger.readError = ledger::StoreError::readOnly();
  store.restorePreferences(ledger);
  scheduler.runPending();
  store.preferences().flush();
  scheduler.advance(Preferences::kMaxReadRetrySeconds * 2);
  EXPECT_EQ(ledger.settingReads, 1);
}

// The preferences written by the store's watch, in order.
std::vector<CompanionPreferences> preferenceWrites(const FakeStateLedger& ledger) {
  std::vector<CompanionPreferences> writes;
  for (const auto& [key, bytes] : ledger.writes) {
    if (key != CompanionPreferences::kSettingsKey) continue;
    const auto record = CompanionPreferences::decode(bytes);
    EXPECT_TRUE(record) << bytes;
    if (record) writes.push_back(*record);
  }
  return writes;
}

// Stored sizes are brought into range on loading: a width of 1000 becomes 920 and a height of 100
// becomes 300. The later save writes the corrected width, not the stored one.
TEST_F(PreferencesTest, AttachingRestoresStoredPreferencesWithoutWritingThemBack) {
  CompanionPreferences stored;
  stored.soundEnabled = true;
  stored.hoverExpandDelay = 0.3;
  stored.layoutPreset = "紧凑";
  stored.islandWidth = 1000;
  stored.islandHeight = 100;
  ledger.settings["companion_preferences_v1"] = *stored.encode();
  AppState store{scheduler, defaults};
  std::vector<bool> replans;
  CallbackHost host;
  host.onReplanQuotaReminders = [&](bool check) { replans.push_back(check); };
  // Set before attaching, so that replan requests made during the restore are recorded.
  store.setHost(host);
  store.attachPersistence(ledger);
  scheduler.runPending();
  EXPECT_TRUE(store.preferences().isSoundEnabled().get());
  EXPECT_TRUE(store.preferences().settings().soundEnabled.get());
  EXPECT_EQ(store.preferences().hoverExpandDelay().get(), 0.3);
  EXPECT_EQ(store.preferences().settings().layoutPreset.get(), "紧凑");
  EXPECT_EQ(store.preferences().settings().islandWidth.get(), 920);
  EXPECT_EQ(store.preferences().settings().islandHeight.get(), 300);
  ASSERT_FALSE(replans.empty());
  EXPECT_FALSE(replans.back());
  EXPECT_FALSE(store.backendNotice().get());

  scheduler.advance(5);
  EXPECT_TRUE(preferenceWrites(ledger).empty());  // restoring is not a change to save
  store.preferences().settings().theme.set("深色");
  scheduler.advance(Preferences::kSaveDelaySeconds);
  const auto writes = preferenceWrites(ledger);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].theme, "深色");
  EXPECT_TRUE(writes[0].soundEnabled);  // the whole record, restored values included
  EXPECT_EQ(writes[0].islandWidth, 920);
}

// Decoding is all or nothing: a bad record leaves the preferences equal to those of a fresh store,
// while the retry queue and quota still load. Unlike a failed read, it raises no notice and does
// not hold back saving, so the change at the end is written over it.
TEST_F(PreferencesTest, AnUndecodablePreferenceRecordRestoresNothingAndLosesNothingElse) {
  const CodexRetryRecord queued{"t1", "turn-1", CodexRetryQueueState::Available, std::nullopt, ten};
  ledger.settings["codex_retry_queue_v1"] = *CodexRetryQueueCodec::encode({queued});
  ledger.usageSnapshots = {{"codex", "app_server", "primary:300", 40, 60, ten.plusSeconds(2 * 3600), ten, "available"}};
  // Complete but for one required key.
  nlohmann::json record = nlohmann::json::parse(*CompanionPreferences{.soundEnabled = true}.encode());
  record.erase("showModel");
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {{"not JSON", "{\"soundEnabled\":tr"}, {"a required key missing", record.dump()}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ledger.settings["companion_preferences_v1"] = c.bytes;
    // Both cases share the ledger, so the first one's save must go before the second counts its
    // own.
    ledger.writes.clear();
    AppState store{scheduler, defaults};
    store.attachPersistence(ledger);
    scheduler.runPending();
    EXPECT_EQ(CompanionPreferences::capture(store), CompanionPreferences::capture(AppState{scheduler, defaults}));
    EXPECT_FALSE(store.backendNotice().get());
    EXPECT_EQ(store.retryQueue().records().get().size(), 1u);
    EXPECT_EQ(store.quota().primary().get(), 40);
    EXPECT_EQ(ledger.settings["companion_preferences_v1"], c.bytes);  // left for the next save to replace
    store.preferences().settings().showSpeed.set(false);
    scheduler.advance(Preferences::kSaveDelaySeconds);
    EXPECT_EQ(preferenceWrites(ledger).size(), 1u);
  }
}

// Each change restarts the delay. The values 11 to 20 are set from 0.00 to 0.18 seconds, so with a
// delay of 0.25 the save is due at 0.43. The checks fall at 0.40 and 0.45; a delay counted from
// the first change would already have written at 0.25.
TEST_F(PreferencesTest, ABurstOfPreferenceChangesIsSavedOnceWithTheLastValues) {
  AppState store{scheduler, defaults};
  store.attachPersistence(ledger);
  scheduler.runPending();
  // A slider dragged through ten values within 0.2 s.
  for (int step = 1; step <= 10; ++step) {
    store.live().setIdleRetentionMinutes(10 + step);
    scheduler.advance(0.02);
  }
  scheduler.advance(Preferences::kSaveDelaySeconds - 0.05);
  EXPECT_TRUE(preferenceWrites(ledger).empty());  // 0.25 s after the last value, not before
  scheduler.advance(0.05);
  auto writes = preferenceWrites(ledger);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].idleRetentionMinutes, 20);

  // The same value again is no change.
  store.live().setIdleRetentionMinutes(20);
  store.preferences().settings().theme.set("跟随系统");
  scheduler.advance(1);
  EXPECT_EQ(preferenceWrites(ledger).size(), 1u);

  // New quota figures save the unchanged preferences.
  ledger.usageSnapshots = {{"codex", "app_server", "primary:300", 40, 60, ten.plusSeconds(2 * 3600), ten, "available"}};
  // This only queues the load. runPending delivers the figures, and the save delay starts from
  // there.
  store.quota().reloadCache();
  scheduler.runPending();
  scheduler.advance(Preferences::kSaveDelaySeconds);
  writes = preferenceWrites(ledger);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1], writes[0]);
}

// The failed write is dropped, and five seconds with a working ledger bring no second attempt. The
// setting is not rolled back, so store and ledger differ until a later save.
TEST_F(PreferencesTest, AFailedPreferenceSaveIsShownAndNotRetried) {
  AppState store{scheduler, defaults};
  store.attachPersistence(ledger);
  scheduler.runPending();
  ledger.writeError = ledger::StoreError::readOnly();
  store.preferences().settings().showQuotaPlan.set(false);
  scheduler.advance(Preferences::kSaveDelaySeconds);
  EXPECT_EQ(store.backendNotice().get(), "保存本机设置失败：" + ledger::StoreError::readOnly().description());
  EXPECT_EQ(store.notice().get(), store.backendNotice().get());
  EXPECT_FALSE(store.preferences().settings().showQuotaPlan.get());  // kept for this run
  ledger.writeError.reset();
  scheduler.advance(5);
  EXPECT_TRUE(preferenceWrites(ledger).empty());  // no retry; the next change saves
}

// A flush must write the waiting change and also cancel its timer. The final advance passes the
// time of the delayed save, so a timer left behind would show up as a second write.
TEST_F(PreferencesTest, AFlushSavesAPendingChangeAtOnceAndOnlyOnce) {
  AppState store{scheduler, defaults};
  store.attachPersistence(ledger);
  scheduler.runPending();
  store.preferences().flush();
  scheduler.runPending();
  EXPECT_TRUE(preferenceWrites(ledger).empty());  // nothing waiting, nothing written

  store.live().setIdleRetentionMinutes(42);
  scheduler.advance(0.01);
  store.preferences().flush();
  scheduler.runPending();
  auto writes = preferenceWrites(ledger);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].idleRetentionMinutes, 42);
  scheduler.advance(1);
  EXPECT_EQ(preferenceWrites(ledger).size(), 1u);  // the delayed save is gone
}

// The store is on the heap so that it can be destroyed while the scheduler and ledger live on. A
// save left in the scheduler would run during the advance and reach a destroyed store.
TEST_F(PreferencesTest, APendingPreferenceSaveDiesWithTheStore) {
  auto store = std::make_unique<AppState>(scheduler, defaults);
  store->attachPersistence(ledger);
  scheduler.runPending();
  store->preferences().settings().showSpeed.set(false);
  store.reset();
  scheduler.advance(1);
  EXPECT_TRUE(preferenceWrites(ledger).empty());
}

}  // namespace
}  // namespace velmoran::state
