#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "state/observable.h"

namespace velmoran::state {

// The settings that shape the island and its cards, bound to the controls of
// the settings window and read by the store's retention rules. Owned by
// AppState for its whole life; main thread. Every field notifies only
// on a real change.
class SettingsState {
 public:
  // A named island size of the preset picker.
  struct LayoutPreset {
    std::string_view name;
    double width;
    double height;
  };
  static constexpr std::array<LayoutPreset, 3> kLayoutPresets = {{
      {"紧凑", 600, 300},
      {"标准", 680, 380},
      {"宽敞", 920, 580},
  }};
  // The name the preset takes after a manual size change.
  static constexpr std::string_view kCustomLayoutPreset = "自定义";
  static constexpr double kMinIslandWidth = 600, kMaxIslandWidth = 920;
  static constexpr double kMinIslandHeight = 300, kMaxIslandHeight = 580;

  // What the settings window offers for each text field, in its order. The
  // record itself takes any text, so a value stored by a later version stays.
  static constexpr std::array<std::string_view, 3> kLanguageOptions = {"跟随系统", "简体中文", "English"};
  static constexpr std::array<std::string_view, 3> kThemeOptions = {"跟随系统", "浅色", "深色"};
  static constexpr std::array<std::string_view, 3> kDisplayRoutingOptions = {"自动", "内建显示器", "主显示器"};
  static constexpr std::array<std::string_view, 2> kCalibratedDisplayOptions = {"内建视网膜显示器", "外接显示器"};
  static constexpr std::array<std::string_view, 4> kLayoutPresetOptions = {"紧凑", "标准", "宽敞", "自定义"};
  static constexpr std::array<std::string_view, 3> kTaskFontSizeOptions = {"紧凑", "标准", "大号"};
  static constexpr std::array<std::string_view, 2> kCursorOpenLocationOptions = {"IDE 窗口", "最近使用的窗口"};

  // Names the preset; one of the three preset names also sets its size.
  // Any other name, "自定义" included, keeps the size.
  void selectLayoutPreset(std::string_view name);
  // A slider's size: clamped to the bounds, and the preset becomes "自定义"
  // even when the size equals a preset's. A value that is not finite
  // changes nothing.
  void setIslandWidth(double width);
  void setIslandHeight(double height);

  Observable<std::string> language{"跟随系统"};
  Observable<bool> launchAtLogin{false};
  Observable<std::string> theme{"跟随系统"};
  Observable<std::string> displayRouting{"自动"};
  Observable<std::string> calibratedDisplay{"内建视网膜显示器"};
  Observable<std::string> layoutPreset{"标准"};
  Observable<double> islandWidth{680};
  Observable<double> islandHeight{380};
  Observable<std::string> taskFontSize{"标准"};
  Observable<bool> hideIslandWhenIdle{false};
  Observable<bool> showTaskSource{true};
  Observable<bool> showThinking{true};
  Observable<bool> showFlexibleInteractions{true};
  Observable<bool> showFlexibleAgents{true};
  Observable<bool> showFlexibleTools{true};
  Observable<bool> showSpeed{true};
  Observable<bool> showQuotaPlan{true};
  Observable<double> idleRetentionMinutes{15};  // 1 to 120
  Observable<bool> autoHideCompleted{true};
  Observable<double> completedRetentionMinutes{60};  // 1 to 1440
  Observable<bool> enterSubmitsAnswer{false};
  Observable<std::string> cursorOpenLocation{"IDE 窗口"};
  Observable<bool> disableTaskJump{false};
  Observable<bool> globalApprovalShortcuts{false};
  Observable<bool> soundEnabled{false};
  Observable<bool> codexDesktopIPCEnabled{false};
  Observable<std::optional<std::string>> notice{std::nullopt};
};

}  // namespace velmoran::state
