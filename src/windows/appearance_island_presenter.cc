/*
 * Converts stored appearance settings into the slider positions, texts and preview models a
 * settings page draws. presentAppearanceIsland assembles the whole model and leaves the arithmetic
 * to SliderScale and the wording to the text helpers. In the other direction, SliderScale::value
 * turns a widget's whole position back into a setting, so it and position() must agree on minimum,
 * step and unit.
 */
#include "windows/appearance_island_presenter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "state/settings_state.h"

namespace velmoran::windows {

int SliderScale::minimumPosition() const { return static_cast<int>(std::lround(minimum * unit)); }
int SliderScale::maximumPosition() const { return static_cast<int>(std::lround(maximum * unit)); }
int SliderScale::stepPositions() const { return static_cast<int>(std::lround(step * unit)); }

int SliderScale::position(double value) const {
  // NaN and both infinities go to the minimum, so positive infinity does not end at the maximum as
  // clamping alone would make it.
  if (!std::isfinite(value)) return minimumPosition();
  // Steps are counted from the minimum, not from zero: a width of 684 is 8.4 steps above 600,
  // rounds to 8 and gives position 680.
  const double steps = std::round((std::clamp(value, minimum, maximum) - minimum) / step);
  return minimumPosition() + static_cast<int>(steps) * stepPositions();
}

double SliderScale::value(int position) const {
  const int clamped = std::clamp(position, minimumPosition(), maximumPosition());
  // Position 17 on the delay scale is 3.4 steps of 5, which rounds to 3 and returns 15 / 100 =
  // 0.15.
  const long steps = std::lround(static_cast<double>(clamped - minimumPosition()) / stepPositions());
  // Counted in positions, so 3 steps of 0.05 give 0.15 and not 0.15000000000000002.
  return static_cast<double>(minimumPosition() + steps * stepPositions()) / unit;
}

std::string hoverDelayText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f 秒", seconds);
  return text;
}

std::string islandSizeText(double points) {
  return std::to_string(static_cast<long long>(std::trunc(points))) + " pt";
}

std::string hoverCaption(bool hoverExpandEnabled, double delaySeconds, bool collapseOnPointerExit) {
  if (!hoverExpandEnabled) return "悬停不会展开任务卡";
  char delay[32];
  std::snprintf(delay, sizeof delay, "%.2f", delaySeconds);
  return std::string("指针停留 ") + delay + " 秒后展开；" + (collapseOnPointerExit ? "移开后收起" : "保持展开");
}

IslandPreviewModel presentIslandPreview(double width, bool idleHidden) {
  // A non-finite width counts as 0, which keeps the integer cast below defined and gives the
  // narrowest capsule, 168. A width of 680 gives 244.8, and from about 778 upwards the capsule
  // stays at 280.
  const double shown = std::isfinite(width) ? width : 0;
  return {
      .capsuleWidth = std::clamp(shown * 0.36, 168.0, 280.0),
      .accessibleLabel =
          "灵动岛布局预览，宽度 " + std::to_string(static_cast<long long>(std::trunc(shown))) + " 点",
      .statusText = idleHidden ? "空闲时自动收起" : "正在运行 · 实时感知",
      .dotColor = idleHidden ? "#64748B" : "#38BDF8",
  };
}

AppearanceIslandModel presentAppearanceIsland(const AppearanceIslandFacts& facts) {
  using state::SettingsState;
  return {
      .theme = presentPicker(SettingsState::kThemeOptions, facts.theme),
      .islandPreview = presentIslandPreview(facts.islandWidth, facts.hideIslandWhenIdle),
      .hoverExpand = facts.hoverExpandEnabled,
      .delayPosition = kHoverDelayScale.position(facts.hoverExpandDelay),
      .delayText = hoverDelayText(facts.hoverExpandDelay),
      .delayEnabled = facts.hoverExpandEnabled,
      .collapseOnPointerExit = facts.collapseOnPointerExit,
      .hideIslandWhenIdle = facts.hideIslandWhenIdle,
      .hoverCaption = hoverCaption(facts.hoverExpandEnabled, facts.hoverExpandDelay, facts.collapseOnPointerExit),
      .displayRouting = presentPicker(SettingsState::kDisplayRoutingOptions, facts.displayRouting),
      .calibratedDisplay = presentPicker(SettingsState::kCalibratedDisplayOptions, facts.calibratedDisplay),
      .layoutPreview = presentIslandPreview(facts.islandWidth, false),
      .layoutPreset = presentPicker(SettingsState::kLayoutPresetOptions, facts.layoutPreset),
      .widthPosition = kIslandWidthScale.position(facts.islandWidth),
      .widthText = islandSizeText(facts.islandWidth),
      .heightPosition = kIslandHeightScale.position(facts.islandHeight),
      .heightText = islandSizeText(facts.islandHeight),
      .taskFontSize = presentPicker(SettingsState::kTaskFontSizeOptions, facts.taskFontSize),
  };
}

}  // namespace velmoran::windows
