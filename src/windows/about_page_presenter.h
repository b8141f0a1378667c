#pragma once

#include <optional>
#include <string>

#include "windows/settings_window_presenter.h"

namespace velmoran::windows {

class SettingsStore;

// How the application is running, as the about page's "运行方式" says it:
// live events name the selected session's tool ("AI 工具" with none), then
// the demo data, then the wait for live events.
std::string presentRunMode(bool isLiveMode, bool isDemoMode, const std::optional<ledger::AgentSession>& selected);

// Whether our hooks (the Antigravity plug-in) are installed, by tool.
struct InstalledConnectors {
  bool codex = false;
  bool workBuddy = false;
  bool antigravity = false;
  bool deepSeek = false;
};
// The active connectors joined with "、", "未连接" when none. A tool whose
// sessions arrive without our hook is still read from its own folders; for
// Codex that reading is not a connector, so only its hook counts.
std::string presentConnectorSummary(const InstalledConnectors& installed, const ReceivedProviders& received);

// The about page's rows and its help buttons' states. Pure; main thread.
struct AboutPageModel {
  std::string version;     // "版本"
  std::string runMode;     // "运行方式"
  std::string connectors;  // "连接器"
  std::string demoButton;  // "退出本地演示" while demo mode is on, else "进入本地演示"
  bool wantsDemoMode = true;           // what the demo button asks for
  bool canAdvanceSimulation = false;   // "刷新模拟状态": demo mode without live mode

  friend bool operator==(const AboutPageModel&, const AboutPageModel&) = default;
};
AboutPageModel presentAboutPage(const SettingsStore& store);

// What "快速上手" shows in the window's notice alert.
inline constexpr const char* kQuickHelpNotice = "点击顶部胶囊展开任务卡；通过“更多”菜单可打开演示控制。";

}  // namespace velmoran::windows
