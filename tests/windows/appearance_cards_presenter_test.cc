/*
 * Checks what the appearance cards show for given settings, with plain values in and texts, sizes
 * or positions out. Tables drive the small functions for the preview line, sample fonts and
 * retention sliders; the later tests fill an AppearanceCardsFacts and read single fields of the
 * model made from it. Several cases pass values the settings do not know, to pin the fallback.
 */
#include "windows/appearance_cards_presenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmoran::windows {
namespace {

// Parts keep the order source, model, thinking, speed, elapsed. A part that is off or empty takes
// its separator with it: with source, model and thinking on but no model reported, the line is
// "Codex · 高", without a doubled dot.
TEST(AppearanceCardsPresenterTest, PreviewDetailsJoinTheSwitchedOnPartsInTheirOrder) {
  const struct {
    const char* name;
    bool source, model, thinking, speed, elapsed;
    const char* taskModel;
    const char* want;
  } cases[] = {
      {"all on", true, true, true, true, true, "gpt-5.2", "Codex · gpt-5.2 · 高 · 速度未接入 · 12 分钟"},
      {"the defaults", true, false, true, true, true, "gpt-5.2", "Codex · 高 · 速度未接入 · 12 分钟"},
      {"all off", false, false, false, false, false, "gpt-5.2", ""},
      {"only thinking", false, false, true, false, false, "gpt-5.2", "高"},
      {"only speed", false, false, false, true, false, "gpt-5.2", "速度未接入"},
      {"only the model", false, true, false, false, false, "gpt-5.2", "gpt-5.2"},
      {"source and elapsed", true, false, false, false, true, "gpt-5.2", "Codex · 12 分钟"},
      {"no model reported", true, true, true, false, false, "", "Codex · 高"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The task's own reasoning never shows: the part is the sample word.
    const CardDetailFacts facts{c.source, c.model, c.thinking, c.speed, c.elapsed, c.taskModel, "12 分钟"};
    EXPECT_EQ(previewDetails(facts), c.want);
  }
}

// An empty or unknown setting gets the standard sizes, 17 and 11. The stored value is the Chinese
// word itself, so "Large" counts as unknown.
TEST(AppearanceCardsPresenterTest, SampleFontsFollowTheTaskFontSize) {
  const struct {
    const char* setting;
    SampleCardFonts want;
  } cases[] = {{"紧凑", {15, 10}}, {"标准", {17, 11}}, {"大号", {19, 13}}, {"", {17, 11}}, {"Large", {17, 11}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(sampleCardFonts(c.setting), c.want);
  }
}

// Minutes are cut to whole ones, not rounded, and held within the range: 15.9 gives 15, 0.5 is
// raised to 1, and 500 stops at 120 on the idle slider. Infinity goes to the minimum like NaN, not
// to the top. Neither can be converted to an int with a defined result, so they need a case of
// their own. Position and text are checked together so that the label matches the slider.
TEST(AppearanceCardsPresenterTest, RetentionShowsTheWholeMinutesWithinTheSliderRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double minutes;
    RetentionRange range;
    int wantPosition;
    const char* wantText;
  } cases[] = {
      {15, kIdleRetentionRange, 15, "15 分钟"},
      {1, kIdleRetentionRange, 1, "1 分钟"},
      {120, kIdleRetentionRange, 120, "120 分钟"},
      {15.9, kIdleRetentionRange, 15, "15 分钟"},
      {0.5, kIdleRetentionRange, 1, "1 分钟"},
      {500, kIdleRetentionRange, 120, "120 分钟"},
      {1440, kCompletedRetentionRange, 1440, "1440 分钟"},
      {60, kCompletedRetentionRange, 60, "60 分钟"},
      {-3, kCompletedRetentionRange, 1, "1 分钟"},
      {nan, kCompletedRetentionRange, 1, "1 分钟"},
      {inf, kCompletedRetentionRange, 1, "1 分钟"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    EXPECT_EQ(retentionPosition(c.minutes, c.range), c.wantPosition);
    EXPECT_EQ(retentionValue(c.minutes, c.range), c.wantText);
  }
}

// The flag changes the caption as well as both rows: only when it is true do the rows name the key
// combinations.
TEST(AppearanceCardsPresenterTest, TheActionRowsAndCaptionFollowTheGlobalShortcuts) {
  EXPECT_EQ(approvalShortcutTexts(true),
            (ApprovalShortcutTexts{"全局 Ctrl+Alt+Y · 岛内按钮", "全局 Ctrl+Alt+N · 岛内按钮",
                                   "全局快捷键已注册，仅作用于当前等待中的一次性审批。问题回答仍需回到原工具处理。"}));
  EXPECT_EQ(approvalShortcutTexts(false),
            (ApprovalShortcutTexts{"岛内按钮", "岛内按钮",
                                   "全局快捷键仅作用于当前等待中的一次性审批；问题回答仍需回到原工具处理。"}));
}

// The two settings are independent: "跟随系统" with auto-hide on enables the retention slider yet
// gives no white sample. The theme is matched by its stored Chinese word, so "light" does not
// count.
TEST(AppearanceCardsPresenterTest, OnlyAutoHideEnablesTheFinishedRetentionAndOnlyLightGivesAWhiteSample) {
  const struct {
    const char* theme;
    bool autoHide;
    bool wantLight;
  } cases[] = {{"浅色", true, true}, {"深色", false, false}, {"跟随系统", true, false}, {"light", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme);
    AppearanceCardsFacts facts;
    facts.theme = c.theme;
    facts.autoHideCompleted = c.autoHide;
    const AppearanceCardsModel model = presentAppearanceCards(facts);
    EXPECT_EQ(model.lightSample, c.wantLight);
    EXPECT_EQ(model.completedRetentionEnabled, c.autoHide);
  }
}

// The index is the choice's place in the picker. An empty or unknown stored value selects the
// first entry, 0, so the picker is not left without a selection.
TEST(AppearanceCardsPresenterTest, TheOpenLocationPickerShowsTheStoredChoiceOrTheDefault) {
  const struct {
    const char* stored;
    int want;
  } cases[] = {{"IDE 窗口", 0}, {"最近使用的窗口", 1}, {"", 0}, {"新窗口", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    AppearanceCardsFacts facts;
    facts.cursorOpenLocation = c.stored;
    EXPECT_EQ(presentAppearanceCards(facts).openLocationIndex, c.want);
  }
}

}  // namespace
}  // namespace velmoran::windows
