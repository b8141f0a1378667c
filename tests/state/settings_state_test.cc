/*
 * Exercises the settings record directly and then through AppState, whose parts share the work.
 * The retention times, the auto-hide switch and the idle switch are set through live(), the hover
 * delay through preferences(), and the stored values are read back from preferences(). Visibility
 * is asked of AppState itself, after the manual scheduler has been moved past a retention time.
 */
#include "state/settings_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "state/app_state.h"
#include "state_test_support.h"

namespace velmoran::state {
namespace {

using namespace testing;
using S = ledger::AgentSessionState;

// Neither value can be clamped in a useful way: NaN compares false with both limits, and infinity
// would otherwise pass for a very large size.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(SettingsStateTest, ANewRecordHoldsTheDefaults) {
  // The record is const, so reading the defaults cannot change them. The option lists put the
  // default first, which is why several checks compare with index 0.
  const SettingsState s;
  EXPECT_EQ(s.layoutPreset.get(), "标准");
  EXPECT_EQ(s.islandWidth.get(), 680);
  EXPECT_EQ(s.islandHeight.get(), 380);
  EXPECT_EQ(s.idleRetentionMinutes.get(), 15);
  EXPECT_EQ(s.completedRetentionMinutes.get(), 60);
  EXPECT_EQ(s.language.get(), SettingsState::kLanguageOptions[0]);
  EXPECT_EQ(s.theme.get(), SettingsState::kThemeOptions[0]);
  EXPECT_EQ(s.displayRouting.get(), SettingsState::kDisplayRoutingOptions[0]);
  EXPECT_EQ(s.calibratedDisplay.get(), SettingsState::kCalibratedDisplayOptions[0]);
  EXPECT_EQ(s.taskFontSize.get(), "标准");
  EXPECT_EQ(s.cursorOpenLocation.get(), SettingsState::kCursorOpenLocationOptions[0]);
  EXPECT_FALSE(s.notice.get());
  // The rows hold references because the table only looks at the observables of s; the streamed
  // name tells which flag failed.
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

// The cases separate three outcomes. A known preset sets both sides, as 紧凑 gives 600 by 300. An
// unknown name is kept as the preset while the size stays. A finite slider value is clamped and
// makes the preset 自定义, so a width of 590 becomes 600 and a height of 1000 becomes 580.
TEST(SettingsStateTest, PresetsAndSliders) {
  const struct {
    const char* name;
    // The cases use generic lambdas; storing them as std::function with this signature fixes their
    // parameter to SettingsState&.
    std::function<void(SettingsState&)> change;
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
    // Built anew for each case, because the expected side that a setter does not touch is the
    // default 680 or 380.
    SettingsState s;
    c.change(s);
    EXPECT_EQ(s.layoutPreset.get(), c.wantPreset);
    EXPECT_EQ(s.islandWidth.get(), c.wantWidth);
    EXPECT_EQ(s.islandHeight.get(), c.wantHeight);
  }
}

TEST(SettingsStateTest, WritingTheCurrentValueNotifiesNoOne) {
  SettingsState s;
  NotifyCounter preset(s.layoutPreset);
  NotifyCounter width(s.islandWidth);
  NotifyCounter height(s.islandHeight);
  // 标准 is already selected and its size already set, so none of the three observables may report a
  // change.
  s.selectLayoutPreset("标准");
  s.theme.set("跟随系统");
  EXPECT_EQ(preset.count + width.count + height.count, 0);
  // One selection changes three observables, and each must report it once, not once per field
  // written.
  s.selectLayoutPreset("紧凑");
  EXPECT_EQ(preset.count, 1);
  EXPECT_EQ(width.count, 1);
  EXPECT_EQ(height.count, 1);
}

TEST(SettingsStateTest, TheSettingsWindowOffersItsValues) {
  EXPECT_EQ(SettingsState::kLayoutPresetOptions.back(), SettingsState::kCustomLayoutPreset);
  // Walks the presets only; the custom entry after them has no counterpart in kLayoutPresets.
  for (std::size_t i = 0; i < SettingsState::kLayoutPresets.size(); ++i) {
    EXPECT_EQ(SettingsState::kLayoutPresetOptions[i], SettingsState::kLayoutPresets[i].name);
  }
  EXPECT_EQ(SettingsState::kTaskFontSizeOptions,
            (std::array<std::string_view, 3>{"紧凑", "标准", "大号"}));
}

// The members are built in the order written: AppState takes the scheduler and the defaults, so
// both have to exist before it and outlive it.
class SettingsStoreTest : public ::testing::Test {
 protected:
  // This instant is 10:00 UTC. The sessions below use it as their last activity, so the time
  // advanced equals their age.
  const Instant ten = Instant::fromMillis(1'740'823'200'000);
  velmoran::testing::ManualScheduler scheduler{ten};
  MemoryUserDefaults defaults;
  AppState store{scheduler, defaults};
};

TEST_F(SettingsStoreTest, TheStoreSettersClampAndFallBackToTheDefault) {
  // The setters belong to different objects, the live part and the preferences, so the table names
  // them by enum and the two lambdas below map each name to a setter and a getter.
  enum class Setter { Idle, Completed, Hover };
  const struct {
    const char* name;
    Setter set;
    double value;
    double want;
  } kCases[] = {
      {"idle 0", Setter::Idle, 0, 1},
      {"idle 500", Setter::Idle, 500, 120},
      {"idle 30", Setter::Idle, 30, 30},
      {"idle infinite", Setter::Idle, kInfinity, 15},
      {"completed 2000", Setter::Completed, 2000, 1440},
      {"completed -5", Setter::Completed, -5, 1},
      {"completed not a number", Setter::Completed, kNaN, 60},
      {"hover -0.2", Setter::Hover, -0.2, 0},
      {"hover 0.95", Setter::Hover, 0.95, 0.8},
      {"hover 0.3", Setter::Hover, 0.3, 0.3},
      {"hover not a number", Setter::Hover, kNaN, 0.15},
  };
  // The lambda's return type is deduced, so the setters returned here must all have the same
  // return type. A new enumerator needs a case here and a branch in read.
  const auto write = [this](Setter set, double value) {
    switch (set) {
      case Setter::Idle: return store.live().setIdleRetentionMinutes(value);
      case Setter::Completed: return store.live().setCompletedRetentionMinutes(value);
      case Setter::Hover: return store.preferences().setHoverExpandDelay(value);
    }
  };
  const auto read = [this](Setter set) {
    if (set == Setter::Idle) return store.preferences().settings().idleRetentionMinutes.get();
    if (set == Setter::Completed) return store.preferences().settings().completedRetentionMinutes.get();
    return store.preferences().hoverExpandDelay().get();
  };
  // Writing 0.5 first moves the value off its default. Otherwise the cases that expect 15, 60 or
  // 0.15 could not tell a reset to the default from a call that did nothing.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write(c.set, 0.5);  // away from the value under test
    write(c.set, c.value);
    EXPECT_EQ(read(c.set), c.want);
  }
}

// The finished session goes through both sets: it is hidden after its retention time, then moves
// to the dismissed ones when shown by hand. Switching the rule off has to clear each of them. The
// working session is equally old but is not the one expected to be hidden.
TEST_F(SettingsStoreTest, SwitchingAutoHideOffForgetsWhatTheUserTookBack) {
  auto done = sessionFor("codex", "done", S::Completed);
  done.lastActivityAt = ten;
  auto busy = sessionFor("codex", "busy", S::Working);
  busy.lastActivityAt = ten;
  store.live().restore({busy, done});
  // Exactly the default completed retention, 60 minutes of 60 seconds; reaching the limit is
  // enough.
  scheduler.advance(3600);
  ASSERT_TRUE(store.live().autoHiddenIDs().get().contains("codex:done"));
  store.live().setHidden("codex:done", false);  // taken back by hand
  ASSERT_TRUE(store.live().autoHideDismissedIDs().get().contains("codex:done"));

  store.live().setAutoHideCompleted(false);
  EXPECT_TRUE(store.live().autoHiddenIDs().get().empty());
  EXPECT_TRUE(store.live().autoHideDismissedIDs().get().empty());
  EXPECT_TRUE(store.isTaskVisible().get());
  EXPECT_FALSE(store.preferences().settings().autoHideCompleted.get());
}

// No live session is restored here, so the visibility is that of the demo card. It was hidden by
// the idle rule after 15 minutes, and that rule stays on when the completed rule goes off.
TEST_F(SettingsStoreTest, SwitchingAutoHideOffWithoutALiveSessionKeepsTheDemoCardAsItIs) {
  store.demo().setSelectedScenario(SimulationScenario::Idle);
  store.demo().startScenario();
  store.live().setHideIslandWhenIdle(true);
  scheduler.advance(15 * 60);
  ASSERT_FALSE(store.isTaskVisible().get());
  store.live().setAutoHideCompleted(false);
  EXPECT_FALSE(store.isTaskVisible().get());
}

}  // namespace
}  // namespace velmoran::state
