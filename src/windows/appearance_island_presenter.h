#pragma once

#include <string>
#include <string_view>

#include "windows/settings_window_presenter.h"

namespace velmoran::windows {

// A slider over a stepped range of values, held by the widget as whole
// positions, `unit` of them to one unit of the value: the sizes are their
// points, so assistive tools read and set them as shown, and the delay is
// its hundredths of a second.
struct SliderScale {
  double minimum;
  double maximum;
  double step;
  double unit;

  int minimumPosition() const;
  int maximumPosition() const;
  int stepPositions() const;
  // The position showing `value`: clamped and on the nearest step.
  int position(double value) const;
  // The value at `position`: on the nearest step within the range, so a
  // drag or a tool setting a position between steps lands on one.
  double value(int position) const;
};
inline constexpr SliderScale kHoverDelayScale{0, 0.8, 0.05, 100};
inline constexpr SliderScale kIslandWidthScale{600, 920, 10, 1};
inline constexpr SliderScale kIslandHeightScale{300, 580, 10, 1};

// The hover delay as the row and the caption show it: "0.15 秒".
std::string hoverDelayText(double seconds);
// A size as its row shows it: the whole points and " pt" ("680 pt").
std::string islandSizeText(double points);
// The closing caption of "灵动岛": when and how hovering expands the island.
std::string hoverCaption(bool hoverExpandEnabled, double delaySeconds, bool collapseOnPointerExit);

// The island's miniature for a width setting, in the running or the idle look.
struct IslandPreviewModel {
  double capsuleWidth = 0;       // points: width × 0.36 within 168…280
  std::string accessibleLabel;   // "灵动岛布局预览，宽度 680 点"
  std::string statusText;        // "正在运行 · 实时感知" or "空闲时自动收起"
  std::string dotColor;          // "#38BDF8" or "#64748B"
  friend bool operator==(const IslandPreviewModel&, const IslandPreviewModel&) = default;
};
IslandPreviewModel presentIslandPreview(double width, bool idleHidden);

// The settings the first four sections of "界面" are drawn from.
struct AppearanceIslandFacts {
  std::string theme = "跟随系统";
  bool hoverExpandEnabled = true;
  double hoverExpandDelay = 0.15;
  bool collapseOnPointerExit = true;
  bool hideIslandWhenIdle = false;
  std::string displayRouting = "自动";
  std::string calibratedDisplay = "内建视网膜显示器";
  std::string layoutPreset = "标准";
  double islandWidth = 680;
  double islandHeight = 380;
  std::string taskFontSize = "标准";
};

// What those sections show. The delay row is disabled, not hidden, while
// hovering does not expand. Pure; main thread.
struct AppearanceIslandModel {
  PickerModel theme;
  IslandPreviewModel islandPreview;  // "灵动岛": follows the idle switch
  bool hoverExpand = true;
  int delayPosition = 0;
  std::string delayText;
  bool delayEnabled = true;
  bool collapseOnPointerExit = true;
  bool hideIslandWhenIdle = false;
  std::string hoverCaption;
  PickerModel displayRouting;
  PickerModel calibratedDisplay;
  IslandPreviewModel layoutPreview;  // "指挥中心布局": always the running look
  PickerModel layoutPreset;
  int widthPosition = 0;
  std::string widthText;
  int heightPosition = 0;
  std::string heightText;
  PickerModel taskFontSize;
};
AppearanceIslandModel presentAppearanceIsland(const AppearanceIslandFacts& facts);

}  // namespace velmoran::windows
