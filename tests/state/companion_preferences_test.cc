/*
 * Tests the saved settings record along its whole path: capture reads it from an AppState, encode
 * and decode carry it through JSON, and apply writes it back to the store. Decoding refuses a
 * missing required key or a wrong type, but eight keys may be absent or null and then take
 * defaults on apply. Finite values out of range pass decoding and are corrected on apply instead.
 * The last tests follow the side effects: sessions taken back from auto-hiding, host callbacks,
 * and the delayed write to the ledger.
 */
#include "state/companion_preferences.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "state/app_state.h"
#include "state_test_support.h"

namespace velmoran::state {
namespace {

using namespace testing;
using nlohmann::json;

// Every field away from its default, as a user who changed everything has it.
CompanionPreferences changedEverything() {
  // A field added to the record needs a line here too, or the round trip would compare a default
  // with a default and could not notice that it was dropped. The numbers stay inside the limits
  // apply enforces, so that capture can return them unchanged: 920 by 580 is the upper size limit
  // and 20 an accepted threshold.
  CompanionPreferences p;
  p.language = "English";
  p.theme = "深色";
  p.displayRouting = "主显示器";
  p.calibratedDisplay = "外接显示器";
  p.layoutPreset = "宽敞";
  p.islandWidth = 920;
  p.islandHeight = 580;
  p.taskFontSize = "大号";
  p.hideIslandWhenIdle = true;
  p.showTaskSource = false;
  p.showThinking = false;
  p.showFlexibleInteractions = false;
  p.showFlexibleAgents = false;
  p.showFlexibleTools = false;
  p.showSpeed = false;
  p.showQuotaPlan = false;
  p.idleRetentionMinutes = 30;
  p.autoHideCompleted = false;
  p.completedRetentionMinutes = 90.5;
  p.enterSubmitsAnswer = true;
  p.cursorOpenLocation = "最近使用的窗口";
  p.disableTaskJump = true;
  p.globalApprovalShortcuts = true;
  p.soundEnabled = true;
  p.showModel = true;
  p.showElapsed = false;
  p.islandInteractionEnabled = false;
  p.hoverExpandEnabled = false;
  p.hoverExpandDelay = 0.4;
  p.collapseOnPointerExit = false;
  p.reminderEnabled = false;
  p.notifyOnStart = true;
  p.notifyOnComplete = false;
  p.notifyOnQuestion = false;
  p.notifyOnQuotaLow = true;
  p.notifyOnQuotaReset = true;
  p.quotaLowThresholdPercent = 20;
  p.systemNotificationsEnabled = true;
  p.quotaEnabled = false;
  p.quotaShowsRemaining = false;
  p.codexDesktopIPCEnabled = true;
  return p;
}

json encoded(const CompanionPreferences& p) {
  const auto bytes = p.encode();
  // A failed encode is reported without ending the test, because ASSERT macros need a function
  // that returns void; the caller then gets a null JSON value.
  EXPECT_TRUE(bytes);
  return bytes ? json::parse(*bytes) : json();
}

// The store is declared last, so it is destroyed before the scheduler, the defaults and the host
// that it is given.
class CompanionPreferencesTest : public ::testing::Test {
 protected:
  velmoran::testing::ManualScheduler scheduler{Instant::fromMillis(1'740'823'200'000)};
  MemoryUserDefaults defaults;
  CallbackHost host;
  AppState store{scheduler, defaults};
};

TEST_F(CompanionPreferencesTest, AFreshStoreCapturesTheDefaultsWithEveryKey) {
  const CompanionPreferences captured = CompanionPreferences::capture(store);
  CompanionPreferences expected;
  // These eight may be absent from a record, but capture fills in what the store holds, so the
  // expected record has to name their values.
  expected.showFlexibleInteractions = expected.showFlexibleAgents = expected.showFlexibleTools = true;
  expected.notifyOnStart = expected.notifyOnQuotaLow = expected.notifyOnQuotaReset = false;
  expected.quotaLowThresholdPercent = 10;
  expected.codexDesktopIPCEnabled = false;
  EXPECT_EQ(captured, expected);
  const json object = encoded(captured);
  // One key for each field set in changedEverything; a new setting raises this count here and in
  // the last test of the file.
  EXPECT_EQ(object.size(), 41u);
  EXPECT_EQ(object["calibratedDisplay"], "内建视网膜显示器");
  EXPECT_TRUE(object["quotaLowThresholdPercent"].is_number_integer());
  EXPECT_TRUE(object["islandWidth"].is_number());
}

TEST_F(CompanionPreferencesTest, AFullRecordRoundTripsAndAppliesEveryField) {
  const CompanionPreferences stored = changedEverything();
  const auto bytes = stored.encode();
  ASSERT_TRUE(bytes);
  const auto decoded = CompanionPreferences::decode(*bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, stored);

  decoded->apply(store);
  // Capturing again shows that each field reached the store and that no later step of apply undid
  // an earlier one, such as the preset overwriting the 920 by 580 size.
  EXPECT_EQ(CompanionPreferences::capture(store), stored);
  // Mirrors the settings switches read.
  EXPECT_TRUE(store.preferences().settings().soundEnabled.get());
  EXPECT_TRUE(store.preferences().settings().codexDesktopIPCEnabled.get());
  EXPECT_EQ(store.interactions().codexDesktopIPCStatus().get(), "正在连接 Codex Desktop IPC…");
}

TEST_F(CompanionPreferencesTest, DecodingFollowsTheStoredKeys) {
  const json full = encoded(changedEverything());
  const std::vector<std::string> kOptional = {"showFlexibleInteractions", "showFlexibleAgents", "showFlexibleTools",
                                               "notifyOnStart", "notifyOnQuotaLow", "notifyOnQuotaReset",
                                               "quotaLowThresholdPercent", "codexDesktopIPCEnabled"};
  const auto without = [&full](const std::vector<std::string>& keys) {
    json object = full;
    for (const auto& key : keys) object.erase(key);
    return object.dump();
  };
  const auto with = [&full](const std::string& key, json value) {
    json object = full;
    object[key] = std::move(value);
    return object.dump();
  };
  // Numbers JSON cannot carry as doubles: the text no longer parses.
  const auto withRawNumber = [&with](const std::string& key, const std::string& number) {
    // dump writes null for a number that is not finite, so 12345.5 goes in as a marker of seven
    // characters that appears nowhere else in the record, and its text is swapped afterwards.
    std::string bytes = with(key, 12345.5);
    bytes.replace(bytes.find("12345.5"), 7, number);
    return bytes;
  };
  json allOptionalNull = full;
  for (const auto& key : kOptional) allOptionalNull[key] = nullptr;
  const struct {
    const char* name;
    std::string bytes;
    bool decodes;
  } kCases[] = {
      {"without the optional keys", without(kOptional), true},
      {"optional keys null", allOptionalNull.dump(), true},
      {"an unknown key", with("futureSwitch", true), true},
      {"threshold written as 20.0", with("quotaLowThresholdPercent", 20.0), true},
      {"without a required key", without({"soundEnabled"}), false},
      {"a required key null", with("islandWidth", nullptr), false},
      {"a number as text", with("islandWidth", "680"), false},
      {"a switch as a number", with("showModel", 1), false},
      {"an optional switch as text", with("notifyOnStart", "yes"), false},
      {"a fractional threshold", with("quotaLowThresholdPercent", 10.5), false},
      {"a threshold beyond 64 bits", with("quotaLowThresholdPercent", 18446744073709551615ull), false},
      {"a width beyond a double", withRawNumber("islandWidth", "1e400"), false},
      {"a delay written as NaN", withRawNumber("hoverExpandDelay", "NaN"), false},
      {"a threshold beyond a double", withRawNumber("quotaLowThresholdPercent", "-1e999"), false},
      {"not JSON", "{\"language\":", false},
      {"an array", "[]", false},
      {"empty", "", false},
  };
  // The threshold must be a whole number that fits 64 signed bits: 20.0 passes, 10.5 does not, and
  // 18446744073709551615 is 2^64 - 1, beyond the signed maximum.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompanionPreferences::decode(c.bytes).has_value(), c.decodes);
  }

  // Absent optional keys take their defaults when applied.
  const auto old = CompanionPreferences::decode(kCases[0].bytes);
  ASSERT_TRUE(old);
  old->apply(store);
  EXPECT_TRUE(store.preferences().settings().showFlexibleInteractions.get());
  EXPECT_TRUE(store.preferences().settings().showFlexibleAgents.get());
  EXPECT_TRUE(store.preferences().settings().showFlexibleTools.get());
  EXPECT_FALSE(store.preferences().notifyOnStart().get());
  EXPECT_FALSE(store.preferences().notifyOnQuotaLow().get());
  EXPECT_FALSE(store.preferences().notifyOnQuotaReset().get());
  EXPECT_EQ(store.preferences().quotaLowThresholdPercent().get(), 10);
  EXPECT_FALSE(store.interactions().codexDesktopIPCEnabled().get());
  EXPECT_TRUE(store.preferences().isSoundEnabled().get());  // the required fields still apply
}

TEST_F(CompanionPreferencesTest, ApplyClampsStoredValuesButKeepsThePresetName) {
  const struct {
    const char* name;
    double width, height, idle, completed, hover;
    std::int64_t threshold;
    double wantWidth, wantHeight, wantIdle, wantCompleted, wantHover;
    int wantThreshold;
  } kCases[] = {
      {"too big", 1000, 900, 500, 2000, 0.95, 15, 920, 580, 120, 1440, 0.8, 10},
      {"too small", 100, 100, 0, -3, -0.2, 0, 600, 300, 1, 1, 0, 10},
      {"in range", 700, 400, 30, 90, 0.3, 5, 700, 400, 30, 90, 0.3, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CompanionPreferences p;
    p.layoutPreset = "紧凑";
    p.islandWidth = c.width;
    p.islandHeight = c.height;
    p.idleRetentionMinutes = c.idle;
    p.completedRetentionMinutes = c.completed;
    p.hoverExpandDelay = c.hover;
    // The threshold is not moved to the nearest limit: 15 and 0 both become 10, while 5 passes
    // here and 20 does in the full round trip.
    p.quotaLowThresholdPercent = c.threshold;
    p.apply(store);
    EXPECT_EQ(store.preferences().settings().layoutPreset.get(), "紧凑");
    EXPECT_EQ(store.preferences().settings().islandWidth.get(), c.wantWidth);
    EXPECT_EQ(store.preferences().settings().islandHeight.get(), c.wantHeight);
    EXPECT_EQ(store.preferences().settings().idleRetentionMinutes.get(), c.wantIdle);
    EXPECT_EQ(store.preferences().settings().completedRetentionMinutes.get(), c.wantCompleted);
    EXPECT_EQ(store.preferences().hoverExpandDelay().get(), c.wantHover);
    EXPECT_EQ(store.preferences().quotaLowThresholdPercent().get(), c.wantThreshold);
  }
}

// A record built in memory can still hold values no slider produces.
TEST_F(CompanionPreferencesTest, ApplyTakesTheDefaultForTimesThatAreNotFiniteAndKeepsTheSize) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  CompanionPreferences p;
  p.layoutPreset = "宽敞";
  p.islandWidth = kNaN;
  p.islandHeight = -kInfinity;
  p.idleRetentionMinutes = kInfinity;
  p.completedRetentionMinutes = kNaN;
  p.hoverExpandDelay = kInfinity;
  // Values away from the defaults show which rule applies: the width must stay at 700, whereas
  // idle retention must go from 30 to its default 15 and the hover delay from 0.5 to 0.15.
  // Infinity is not treated as a number that is too large, which would have given 120 minutes.
  store.preferences().settings().setIslandWidth(700);
  store.live().setIdleRetentionMinutes(30);
  store.preferences().setHoverExpandDelay(0.5);
  p.apply(store);
  EXPECT_EQ(store.preferences().settings().layoutPreset.get(), "宽敞");
  EXPECT_EQ(store.preferences().settings().islandWidth.get(), 700);  // a size that is not a number changes nothing
  EXPECT_EQ(store.preferences().settings().islandHeight.get(), 380);
  EXPECT_EQ(store.preferences().settings().idleRetentionMinutes.get(), 15);
  EXPECT_EQ(store.preferences().settings().completedRetentionMinutes.get(), 60);
  EXPECT_EQ(store.preferences().hoverExpandDelay().get(), 0.15);
  // JSON has no form for NaN or infinity, so such a value left in the store would spoil the next
  // save.
  const auto bytes = CompanionPreferences::capture(store).encode();
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(CompanionPreferences::decode(*bytes));  // what is saved next reads back
}

// Unlike the settings switch, a restore keeps what the user already took
// back from auto-hiding.
TEST_F(CompanionPreferencesTest, ApplyingAutoHideOffKeepsTheSessionsTheUserTookBack) {
  auto done = sessionFor("codex", "done", ledger::AgentSessionState::Completed);
  done.lastActivityAt = scheduler.clock().now();
  auto busy = sessionFor("codex", "busy", ledger::AgentSessionState::Working);
  store.live().restore({busy, done});
  // One hour reaches the default 60 minutes after which a completed session is hidden, so showing
  // it again records it as taken back.
  scheduler.advance(3600);
  store.live().setHidden("codex:done", false);
  ASSERT_TRUE(store.live().autoHideDismissedIDs().get().contains("codex:done"));
  CompanionPreferences p;
  p.autoHideCompleted = false;
  p.apply(store);
  EXPECT_FALSE(store.preferences().settings().autoHideCompleted.get());
  EXPECT_TRUE(store.live().autoHideDismissedIDs().get().contains("codex:done"));
}

TEST_F(CompanionPreferencesTest, ApplyTellsTheApplicationAboutShortcutsAndTheDesktopBridge) {
  std::vector<bool> shortcuts, bridge;
  host.onGlobalApprovalShortcutsChanged = [&](bool on) { shortcuts.push_back(on); };
  host.onCodexDesktopIPCEnabledChanged = [&](bool on) { bridge.push_back(on); };
  // The bridge list is not cleared afterwards, so installing the host must not report the bridge;
  // otherwise the comparison below would find an extra entry.
  store.setHost(host);
  shortcuts.clear();  // installing it reported the current setting
  CompanionPreferences p;
  p.globalApprovalShortcuts = true;
  p.codexDesktopIPCEnabled = true;
  p.apply(store);
  p.apply(store);  // the bridge hears only of a change
  EXPECT_EQ(shortcuts, (std::vector<bool>{true, true}));
  EXPECT_EQ(bridge, std::vector<bool>{true});
  p.codexDesktopIPCEnabled.reset();  // absent: off
  p.apply(store);
  EXPECT_EQ(bridge, (std::vector<bool>{true, false}));
  EXPECT_EQ(store.interactions().codexDesktopIPCStatus().get(), "已断开");
  EXPECT_FALSE(store.preferences().settings().codexDesktopIPCEnabled.get());
}

// Every stored key is captured from a watched source and applied back to
// it: changing any one of them alone saves a record that carries the change.
TEST_F(CompanionPreferencesTest, EveryPreferenceIsWatchedCapturedAndApplied) {
  FakeStateLedger ledger{scheduler};
  store.restorePreferences(ledger);
  scheduler.runPending();
  const json initial = encoded(CompanionPreferences::capture(store));
  ASSERT_EQ(initial.size(), 41u);
  // Changes pile up in this record: each round applies the earlier ones again, so the saved JSON
  // must show the new value and keep the rest. Keys come in sorted order, so the preset changes
  // after the width is set to 700 and must not reset it.
  json current = initial;
  std::size_t writes = 0;
  for (const auto& [key, value] : initial.items()) {
    SCOPED_TRACE(key);
    json changed;
    if (value.is_boolean()) {
      changed = !value.get<bool>();
    } else if (value.is_string()) {
      changed = "其他";
    } else if (key == "quotaLowThresholdPercent") {
      changed = 20;
    } else {
      changed = 0.5;  // in range for every clamped number but the island size
      if (key == "islandWidth") changed = 700.0;
      if (key == "islandHeight") changed = 400.0;
      // Retention starts at one minute; 0.5 would be raised to 1 and the saved record would
      // differ.
      if (key.ends_with("Minutes")) changed = 30.0;
    }
    current[key] = changed;
    const auto record = CompanionPreferences::decode(current.dump());
    ASSERT_TRUE(record);
    record->apply(store);
    // Saving waits for this delay after a change. Exactly one more write must follow: none would
    // mean that the key is not watched, two that a single change is saved twice.
    scheduler.advance(Preferences::kSaveDelaySeconds);
    ASSERT_EQ(ledger.writes.size(), ++writes);
    EXPECT_EQ(json::parse(ledger.writes.back().second), current);
  }
}

}  // namespace
}  // namespace velmoran::state
