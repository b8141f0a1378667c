/*
 * Checks the functions that turn plain settings values into what the appearance page shows:
 * caption and value texts, slider positions, picker options and the capsule preview. The first
 * tests pin each helper on its own with tables of inputs and expected results. The last two fill
 * an AppearanceIslandFacts, pass it to presentAppearanceIsland and check that the helpers' results
 * reach the right fields of the model. The facts go in as one value and a new model comes out, so
 * a changed fact shows only after presenting again.
 */
#include "windows/appearance_island_presenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "state/settings_state.h"

namespace velmoran::windows {
namespace {

// NaN fails every ordered comparison, so a plain range clamp lets it through, and converting it to
// int is undefined. The scale therefore has to settle it before it makes a position.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The collapse flag picks the second half of the caption only while hovering expands. With the
// switch off, delay and collapse both drop out of the text. A zero delay is still written out as
// 0.00.
TEST(AppearanceIslandPresenterTest, TheHoverCaptionFollowsTheSwitchesAndTheDelay) {
  const struct {
    bool enabled;
    double delay;
    bool collapse;
    const char* want;
  } cases[] = {
      {true, 0.15, true, "指针停留 0.15 秒后展开；移开后收起"},
      {true, 0.15, false, "指针停留 0.15 秒后展开；保持展开"},
      {true, 0, true, "指针停留 0.00 秒后展开；移开后收起"},
      {true, 0.8, false, "指针停留 0.80 秒后展开；保持展开"},
      {false, 0.15, true, "悬停不会展开任务卡"},
      {false, 0.8, false, "悬停不会展开任务卡"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(hoverCaption(c.enabled, c.delay, c.collapse), c.want);
  }
}

TEST(AppearanceIslandPresenterTest, ValueTextsShowTwoDecimalsOfTheDelayAndWholePointsOfASize) {
  EXPECT_EQ(hoverDelayText(0), "0.00 秒");
  EXPECT_EQ(hoverDelayText(0.15), "0.15 秒");
  EXPECT_EQ(hoverDelayText(0.8), "0.80 秒");
  EXPECT_EQ(islandSizeText(920), "920 pt");
  EXPECT_EQ(islandSizeText(580), "580 pt");
  // The integer part, not the nearest whole number.
  EXPECT_EQ(islandSizeText(689.9), "689 pt");
}

// The capsule is 0.36 of the width, held between 168 and 280. So 600 gives 216, 780 would give
// 280.8 and is cut to 280, and 100 would give 36 and is raised to 168. The label drops the
// fraction of the width while the capsule keeps it: 680.9 is announced as 680 but drawn at
// 245.124.
TEST(AppearanceIslandPresenterTest, ThePreviewCapsuleGrowsWithTheWidthBetween168And280) {
  const struct {
    double width;
    double capsule;
    const char* label;
  } cases[] = {
      {600, 216, "灵动岛布局预览，宽度 600 点"},
      {680, 244.8, "灵动岛布局预览，宽度 680 点"},
      {777, 279.72, "灵动岛布局预览，宽度 777 点"},
      {780, 280, "灵动岛布局预览，宽度 780 点"},
      {920, 280, "灵动岛布局预览，宽度 920 点"},
      // Widths the setters never store still give a sane capsule.
      {100, 168, "灵动岛布局预览，宽度 100 点"},
      {680.9, 245.124, "灵动岛布局预览，宽度 680 点"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    const IslandPreviewModel model = presentIslandPreview(c.width, false);
    // A product such as 680 * 0.36 has no exact double, so the capsule is compared with a
    // tolerance.
    EXPECT_NEAR(model.capsuleWidth, c.capsule, 1e-9);
    EXPECT_EQ(model.accessibleLabel, c.label);
  }
}

TEST(AppearanceIslandPresenterTest, TheIdleLookChangesOnlyTheStatusAndTheDot) {
  const IslandPreviewModel running = presentIslandPreview(680, false);
  const IslandPreviewModel idle = presentIslandPreview(680, true);
  EXPECT_EQ(running.statusText, "正在运行 · 实时感知");
  EXPECT_EQ(running.dotColor, "#38BDF8");
  EXPECT_EQ(idle.statusText, "空闲时自动收起");
  EXPECT_EQ(idle.dotColor, "#64748B");
  EXPECT_EQ(idle.capsuleWidth, running.capsuleWidth);
  EXPECT_EQ(idle.accessibleLabel, running.accessibleLabel);
}

// A delay position counts hundredths of a second in steps of 5, and a size position counts points
// in steps of 10. Values are rounded to the nearest step and held in the range: 0.37 is position
// 37, which lands on 35 and reads back as 0.35. A tie goes up, so 685 becomes 690.
TEST(AppearanceIslandPresenterTest, SliderPositionsLandOnStepsWithinTheRange) {
  const struct {
    const char* name;
    SliderScale scale;
    double value;
    int position;
    double back;  // the value that position stands for
  } cases[] = {
      {"delay default", kHoverDelayScale, 0.15, 15, 0.15},
      {"delay off a step", kHoverDelayScale, 0.37, 35, 0.35},
      {"delay below", kHoverDelayScale, -1, 0, 0},
      {"delay above", kHoverDelayScale, 2, 80, 0.8},
      {"delay not finite", kHoverDelayScale, kNaN, 0, 0},
      {"width default", kIslandWidthScale, 680, 680, 680},
      {"width off a step", kIslandWidthScale, 684.9, 680, 680},
      {"width rounds up", kIslandWidthScale, 685, 690, 690},
      {"width above", kIslandWidthScale, 1200, 920, 920},
      {"height below", kIslandHeightScale, 10, 300, 300},
      {"height top", kIslandHeightScale, 580, 580, 580},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.scale.position(c.value), c.position);
    // This is exact equality on doubles, so the way back matters: 15 / 100.0 gives the same double
    // as 0.15, while 3 * 0.05 gives 0.15000000000000002 and would fail.
    EXPECT_EQ(c.scale.value(c.position), c.back);
  }
  // A position between steps, as a tool may set, lands on the nearest step.
  EXPECT_EQ(kIslandWidthScale.value(613), 610);
  EXPECT_EQ(kIslandWidthScale.value(2000), 920);
  // 17 is nearer to 15 than to 20, and 3 is nearer to 5 than to 0.
  EXPECT_EQ(kHoverDelayScale.value(17), 0.15);
  EXPECT_EQ(kHoverDelayScale.value(3), 0.05);
  EXPECT_EQ(kHoverDelayScale.minimumPosition(), 0);
  EXPECT_EQ(kHoverDelayScale.maximumPosition(), 80);
  EXPECT_EQ(kHoverDelayScale.stepPositions(), 5);
}

// A stored text outside the offered options is appended after them and selected, so the picker can
// show it without replacing it. With three themes offered, the fourth entry gets index 3.
TEST(AppearanceIslandPresenterTest, PickersOfferTheirOptionsAndKeepAnUnknownStoredText) {
  const PickerModel known = presentPicker(state::SettingsState::kLayoutPresetOptions, "宽敞");
  EXPECT_EQ(known.options, (std::vector<std::string>{"紧凑", "标准", "宽敞", "自定义"}));
  EXPECT_EQ(known.index, 2);
  const PickerModel unknown = presentPicker(state::SettingsState::kThemeOptions, "高对比");
  EXPECT_EQ(unknown.options, (std::vector<std::string>{"跟随系统", "浅色", "深色", "高对比"}));
  EXPECT_EQ(unknown.index, 3);
}

TEST(AppearanceIslandPresenterTest, TheDelayRowIsDisabledWhileHoverDoesNotExpand) {
  AppearanceIslandFacts facts;
  facts.hoverExpandEnabled = false;
  facts.hoverExpandDelay = 0.4;
  AppearanceIslandModel model = presentAppearanceIsland(facts);
  EXPECT_FALSE(model.delayEnabled);
  EXPECT_EQ(model.hoverCaption, "悬停不会展开任务卡");
  // The delay stays shown, and comes back unchanged with the switch.
  EXPECT_EQ(model.delayPosition, 40);
  EXPECT_EQ(model.delayText, "0.40 秒");
  facts.hoverExpandEnabled = true;
  model = presentAppearanceIsland(facts);
  EXPECT_TRUE(model.delayEnabled);
  // The collapse fact isn't set in this test, so this ending also pins that it defaults to on.
  EXPECT_EQ(model.hoverCaption, "指针停留 0.40 秒后展开；移开后收起");
}

TEST(AppearanceIslandPresenterTest, OnlyTheHoverSectionsPreviewFollowsTheIdleSwitch) {
  AppearanceIslandFacts facts;
  facts.hideIslandWhenIdle = true;
  facts.islandWidth = 920;
  facts.islandHeight = 580;
  facts.layoutPreset = "宽敞";
  const AppearanceIslandModel model = presentAppearanceIsland(facts);
  EXPECT_EQ(model.islandPreview, presentIslandPreview(920, true));
  EXPECT_EQ(model.layoutPreview, presentIslandPreview(920, false));
  // The two comparisons above would still hold if the preview function itself were wrong, so a
  // literal is checked too: 920 * 0.36 is 331.2, cut to 280.
  EXPECT_EQ(model.layoutPreview.capsuleWidth, 280);
  EXPECT_EQ(model.widthText, "920 pt");
  EXPECT_EQ(model.heightText, "580 pt");
  EXPECT_EQ(model.widthPosition, 920);
  EXPECT_EQ(model.heightPosition, 580);
  EXPECT_EQ(model.layoutPreset.index, 2);
}

}  // namespace
}  // namespace velmoran::windows
