/*
 * Checks the settings record alone, then through the store that holds it. The first tests build a
 * bare SettingsPrototypeState, change it through its setters and read the observables back. The
 * fixture tests drive PrototypeStore on a manual clock, so hiding after a retention time needs no
 * real waiting. Non-finite numbers are handled in two ways: the record's size setters leave
 * everything unchanged, while the store's setters put the default back.
 */
#include "state/settings_prototype_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "state/prototype_store.h"
#include "state_test_support.h"

namespace velmoran::state {
namespace {

using namespace testing;
using S = ledger::AgentSessionState;

// Non-finite input takes a different path from input that is merely out of range: infinity must
// not end up at the upper limit as 5000 does.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(SettingsPrototypeStateTest, ANewRecordHoldsTheDefaults) {
  const SettingsPrototypeState s;
  EXPECT_EQ(s.layoutPreset.get(), "标准");
  EXPECT_EQ(s.islandWidth.get(), 680);
  EXPECT_EQ(s.islandHeight.get(), 380);
  EXPECT_EQ(s.idleRetentionMinutes.get(), 15);
  EXPECT_EQ(s.completedRetentionMinutes.get(), 60);
  EXPECT_EQ(s.language.get(), SettingsPrototypeState::kLanguageOptions[0]);
  EXPECT_EQ(s.theme.get(), SettingsPrototypeState::kThemeOptions[0]);
  EXPECT_EQ(s.displayRouting.get(), SettingsPrototypeState::kDisplayRoutingOptions[0]);
  EXPECT_EQ(s.calibratedDisplay.get(), SettingsPrototypeState::kCalibratedDisplayOptions[0]);
  EXPECT_EQ(s.taskFontSize.get(), "标准");
  EXPECT_EQ(s.cursorOpenLocation.get(), SettingsPrototypeState::kCursorOpenLocationOptions[0]);
  EXPECT_FALSE(s.notice.get());
  // Each row refers to an observable inside s instead of copying it, so s has to outlive the
  // table. The name is printed on failure, because the loop's line number is the same for every
  // flag.
  const struct {
    const char* name;
    const Observable<bool>& flag;
    bool want;
  } kFlags[] = {
      {"launchAtLogin", s.launchAtLogin, false},
      {"hideIslandWhenIdle", s.hideIslandWhenIdle, false},
      {"showTaskSource", s.showTaskSource, true},
      {"showThinking", s.showThinking, true},
      {"showFlexibleInteractions", s.showFlexibleInteractions, true},
      {"showFlexibleAgents", s.showFlexibleAgents, true},
      {"showFlexibleTools", s.showFlexibleTools, true},
      {"showSpeed", s.showSpeed, true},
      {"showQuotaPlan", s.showQuotaPlan, true},
      {"autoHideCompleted", s.autoHideCompleted, true},
      {"enterSubmitsAnswer", s.enterSubmitsAnswer, false},
      {"disableTaskJump", s.disableTaskJump, false},
      {"globalApprovalShortcuts", s.globalApprovalShortcuts, false},
      {"soundEnabled", s.soundEnabled, false},
      {"codexDesktopIPCEnabled", s.codexDesktopIPCEnabled, false},
  };
  for (const auto& c : kFlags) EXPECT_EQ(c.flag.get(), c.want) << c.name;
}

// Selecting a preset stores the given name as it is, but changes the size only when the name
// matches a preset exactly; the trailing space in "宽敞 " is enough to keep 680 by 380. Setting one
// side clamps it to 600..920 for the width or 300..580 for the height, leaves the other side alone
// and turns the preset into 自定义, even when the number does not change.
TEST(SettingsPrototypeStateTest, PresetsAndSliders) {
  const struct {
    const char* name;
    std::function<void(SettingsPrototypeState&)> change;
    std::string wantPreset;
    double wantWidth, wantHeight;
  } kCases[] = {
      {"a preset sets its size", [](auto& s) { s.selectLayoutPreset("宽敞"); }, "宽敞", 920, 580},
      {"the compact preset", [](auto& s) { s.selectLayoutPreset("紧凑"); }, "紧凑", 600, 300},
      {"custom keeps the size", [](auto& s) { s.selectLayoutPreset("自定义"); }, "自定义", 680, 380},
      {"an unknown name keeps the size", [](auto& s) { s.selectLayoutPreset("巨大"); }, "巨大", 680, 380},
      {"names compare exactly", [](auto& s) { s.selectLayoutPreset("宽敞 "); }, "宽敞 ", 680, 380},
      {"a preset's own width still makes it custom", [](auto& s) { s.setIslandWidth(680); }, "自定义", 680, 380},
      {"too narrow", [](auto& s) { s.setIslandWidth(590); }, "自定义", 600, 380},
      {"too wide", [](auto& s) { s.setIslandWidth(5000); }, "自定义", 920, 380},
      {"too tall", [](auto& s) { s.setIslandHeight(1000); }, "自定义", 680, 580},
      {"too low", [](auto& s) { s.setIslandHeight(-1); }, "自定义", 680, 300},
      {"a width that is not a number", [](auto& s) { s.setIslandWidth(kNaN); }, "标准", 680, 380},
      {"an infinite height", [](auto& s) { s.setIslandHeight(kInfinity); }, "标准", 680, 380},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case makes an ignored call visible: the preset is still 标准. Had the
    // NaN width been accepted in any form, the preset would read 自定义.
    SettingsPrototypeState s;
    c.change(s);
    EXPECT_EQ(s.layoutPreset.get(), c.wantPreset);
    EXPECT_EQ(s.islandWidth.get(), c.wantWidth);
    EXPECT_EQ(s.islandHeight.get(), c.wantHeight);
  }
}

TEST(SettingsPrototypeStateTest, WritingTheCurrentValueNotifiesNoOne) {
  SettingsPrototypeState s;
  // Attaching a counter does not count as a notification, or the sum below could not be 0.
  NotifyCounter preset(s.layoutPreset);
  NotifyCounter width(s.islandWidth);
  NotifyCounter height(s.islandHeight);
  s.selectLayoutPreset("标准");
  s.theme.set("跟随系统");
  EXPECT_EQ(preset.count + width.count + height.count, 0);
  // All three values differ from the current ones (标准 to 紧凑, 680 to 600, 380 to 300), so each
  // observable notifies once.
  s.selectLayoutPreset("紧凑");
  EXPECT_EQ(preset.count, 1);
  EXPECT_EQ(width.count, 1);
  EXPECT_EQ(height.count, 1);
}

TEST(SettingsPrototypeStateTest, TheSettingsWindowOffersItsValues) {
  // The custom entry has no size of its own and comes last, so the presets fill the options from
  // index 0 in their own order. A preset added or moved in one list only breaks this match.
  EXPECT_EQ(SettingsPrototypeState::kLayoutPresetOptions.back(), SettingsPrototypeState::kCustomLayoutPreset);
  for (std::size_t i = 0; i < SettingsPrototypeState::kLayoutPresets.size(); ++i) {
    EXPECT_EQ(SettingsPrototypeState::kLayoutPresetOptions[i], SettingsPrototypeState::kLayoutPresets[i].name);
  }
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(SettingsPrototypeState::kTaskFontSizeOptions,
            (std::array<std::string_view, 3>{"紧凑", "标准", "大号"}));
}

// The declaration order matters: the scheduler starts at ten, and the store is built from the
// scheduler and the defaults, so it comes last and is destroyed first.
class SettingsStoreTest : public ::testing::Test {
 protected:
  const Instant ten = Instant::fromMillis(1'740'823'200'000);
  velmoran::testing::ManualScheduler scheduler{ten};
  MemoryUserDefaults defaults;
  PrototypeStore store{scheduler, defaults};
};

// The limits are 1 to 120 minutes for idle, 1 to 1440 for completed and 0 to 0.8 for the hover
// delay. A finite value outside them moves to the nearer limit, so 500 idle minutes become 120.
// NaN and infinity give the default instead: 15, 60 or 0.15.
TEST_F(SettingsStoreTest, TheStoreSettersClampAndFallBackToTheDefault) {
  const struct {
    const char* name;
    void (PrototypeStore::*set)(double);
    double value;
    double want;
  } kCases[] = {
      {"idle 0", &PrototypeStore::setIdleRetentionMinutes, 0, 1},
      {"idle 500", &PrototypeStore::setIdleRetentionMinutes, 500, 120},
      {"idle 30", &PrototypeStore::setIdleRetentionMinutes, 30, 30},
      {"idle infinite", &PrototypeStore::setIdleRetentionMinutes, kInfinity, 15},
      {"completed 2000", &PrototypeStore::setCompletedRetentionMinutes, 2000, 1440},
      {"completed -5", &PrototypeStore::setCompletedRetentionMinutes, -5, 1},
      {"completed not a number", &PrototypeStore::setCompletedRetentionMinutes, kNaN, 60},
      {"hover -0.2", &PrototypeStore::setHoverExpandDelay, -0.2, 0},
      {"hover 0.95", &PrototypeStore::setHoverExpandDelay, 0.95, 0.8},
      {"hover 0.3", &PrototypeStore::setHoverExpandDelay, 0.3, 0.3},
      {"hover not a number", &PrototypeStore::setHoverExpandDelay, kNaN, 0.15},
  };
  // Finds the getter by comparing the member pointer. Whatever is not one of the two retention
  // setters reads the hover delay, so a new setter in the table needs its own branch here.
  const auto read = [this](void (PrototypeStore::*set)(double)) {
    if (set == &PrototypeStore::setIdleRetentionMinutes) return store.settingsDemo().idleRetentionMinutes.get();
    if (set == &PrototypeStore::setCompletedRetentionMinutes) {
      return store.settingsDemo().completedRetentionMinutes.get();
    }
    return store.hoverExpandDelay().get();
  };
  // The write of 0.5 matters most for the non-finite cases: the store starts at the defaults, so
  // without it a setter that ignored NaN would pass as well.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    (store.*c.set)(0.5);  // away from the value under test
    (store.*c.set)(c.value);
    EXPECT_EQ(read(c.set), c.want);
  }
}

TEST_F(SettingsStoreTest, SwitchingAutoHideOffForgetsWhatTheUserTookBack) {
  auto done = sessionFor("codex", "done", S::Completed);
  done.lastActivityAt = ten;
  auto busy = sessionFor("codex", "busy", S::Working);
  busy.lastActivityAt = ten;
  store.restoreLiveSessions({busy, done});
  // 3600 seconds are the default 60 minutes of completed retention, counted from the last activity
  // at ten.
  scheduler.advance(3600);
  ASSERT_TRUE(store.liveAutoHiddenSessionIDs().get().contains("codex:done"));
  store.setLiveSessionHidden("codex:done", false);  // taken back by hand
  ASSERT_TRUE(store.liveAutoHideDismissedSessionIDs().get().contains("codex:done"));

  // Both sets must be emptied: the hidden IDs and the record of what was taken back by hand.
  store.setAutoHideCompleted(false);
  EXPECT_TRUE(store.liveAutoHiddenSessionIDs().get().empty());
  EXPECT_TRUE(store.liveAutoHideDismissedSessionIDs().get().empty());
  EXPECT_TRUE(store.isTaskVisible().get());
  EXPECT_FALSE(store.settingsDemo().autoHideCompleted.get());
}

TEST_F(SettingsStoreTest, SwitchingAutoHideOffWithoutALiveSessionKeepsTheDemoCardAsItIs) {
  store.setSelectedScenario(SimulationScenario::Idle);
  store.startScenario();
  store.setHideIslandWhenIdle(true);
  // The idle retention is 15 minutes by default, so the card is hidden at this point because it is
  // idle, not because it completed. Switching the other rule off must therefore not bring it back.
  scheduler.advance(15 * 60);
  ASSERT_FALSE(store.isTaskVisible().get());
  store.setAutoHideCompleted(false);
  EXPECT_FALSE(store.isTaskVisible().get());
}

}  // namespace
}  // namespace velmoran::state
