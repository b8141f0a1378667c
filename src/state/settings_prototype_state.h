#pragma once

#include <optional>
#include <string>

#include "state/observable.h"

namespace velmoran::state {

// The settings that shape the island and its cards, bound to the controls of
// the settings window and read by the store's retention rules. Owned by
// PrototypeStore for its whole life; main thread. Every field notifies only
// on a real change.
class SettingsPrototypeState {
 public:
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
