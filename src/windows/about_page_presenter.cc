/*
 * Builds the about page's texts and button states from the settings store. presentAboutPage reads
 * the store's current values and leaves the wording to two helpers that see only plain values. The
 * model is a snapshot, so it has to be built again after the store changes.
 */
#include "windows/about_page_presenter.h"

#include <vector>

#include "ledger/agent_session.h"
#include "windows/settings_store.h"

namespace velmoran::windows {

std::string presentRunMode(bool isLiveMode, bool isDemoMode, const std::optional<ledger::AgentSession>& selected) {
  // Live mode is tested first and wins when demo mode is on too.
  if (isLiveMode) return (selected ? selected->providerDisplayName() : std::string("AI 工具")) + " 实时事件 + 本机 SQLite";
  if (isDemoMode) return "本机模拟数据";
  return "等待实时事件 + 本机 SQLite";
}

std::string presentConnectorSummary(const InstalledConnectors& installed, const ReceivedProviders& received) {
  std::vector<const char*> parts;
  if (installed.codex) parts.push_back("Codex Hook");
  if (installed.workBuddy) {
    parts.push_back("WorkBuddy Hook + 目录同步");
  } else if (received.workBuddy) {
    // Sessions that arrive without a hook count as folder sync only; an installed hook already
    // names both, so one tool never appears twice.
    parts.push_back("WorkBuddy 目录同步");
  }
  if (installed.antigravity) {
    parts.push_back("Antigravity 插件 + 目录同步");
  } else if (received.antigravity) {
    parts.push_back("Antigravity 目录同步");
  }
  if (installed.deepSeek) parts.push_back("DeepSeek Harness Hooks bridge");
  if (parts.empty()) return "未连接";
  std::string joined;
  for (const char* part : parts) {
    if (!joined.empty()) joined += "、";
    joined += part;
  }
  return joined;
}

AboutPageModel presentAboutPage(const SettingsStore& store) {
  const bool live = store.isLiveMode().get();
  const bool demo = store.isDemoMode().get();
  // The fields are filled by position and are all bool, so this order must match
  // InstalledConnectors: a swap would still compile.
  const InstalledConnectors installed{store.hookInstalled("codex").get(), store.hookInstalled("workbuddy").get(),
                                      store.hookInstalled("antigravity").get(), store.hookInstalled("deepseek").get()};
  AboutPageModel model;
  model.version = "0.1.0 · 本地版";
  // The selected session is looked up only in live mode, the one case where presentRunMode uses
  // it.
  model.runMode = presentRunMode(live, demo, live ? store.selectedLiveSession() : std::nullopt);
  model.connectors = presentConnectorSummary(installed, presentReceivedProviders(store.liveSessions().get()));
  model.demoButton = demo ? "退出本地演示" : "进入本地演示";
  model.wantsDemoMode = !demo;
  model.canAdvanceSimulation = demo && !live;
  return model;
}

}  // namespace velmoran::windows
