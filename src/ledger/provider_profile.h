#pragma once

#include <string_view>

namespace velmoran::ledger {

// A tool's health line by the state of its connector. "With session": one
// of the tool's sessions is held.
struct HookHealthTexts {
  std::string_view connecting;  // empty for a tool whose line shows no request
  std::string_view installedWithSession;
  std::string_view installedWithoutSession;
  std::string_view detachedWithSession;  // not installed
  std::string_view detachedWithoutSession;
};

// The notice of a finished connect or disconnect:
// lead + (changed: changed + the backup's file name, if one was made;
// otherwise unchanged) + tail, or failed + the error's description.
struct ConnectorNotice {
  std::string_view lead;
  std::string_view changed;
  std::string_view unchanged;
  std::string_view tail;
  std::string_view failed;
};

// One supported tool as the ledger, the hook helper, the state object and
// the connect actions know it. Plain constant data: each of them keeps its
// own behaviour per tool (projector, connector service) in a table keyed by
// `id`. A value; any thread.
struct ProviderProfile {
  std::string_view id;  // the provider of its events and sessions
  std::string_view displayName;
  std::string_view installedKey;   // user default of the installed flag
  std::string_view diagnosticKey;  // the installed flag in the diagnostics report
  // The state's health line follows a running request of the connector.
  // Without, the connecting flag is the connect action's alone.
  bool showsConnecting = false;
  // After a failed request the tool's files are read again for the
  // installed flag; without, the flag stays as it was.
  bool probesAfterFailure = false;
  HookHealthTexts health;
  ConnectorNotice connected;
  ConnectorNotice disconnected;

  // The row of that id exactly; none for any other text.
  static constexpr const ProviderProfile* find(std::string_view id);
};

inline constexpr std::string_view kNotConnected = "未连接";

// Constant-initialised: the hook helper links this library and must run no
// constructors at start-up. The order is the order of every per-tool list.
inline constexpr ProviderProfile kProviderProfiles[] = {
    {"codex",
     "Codex",
     "velmoran.codex.hooks.installed.v1",
     "codexHookInstalled",
     false,
     false,
     {"", "已有 Codex 会话事件记录；等待新事件", "等待审阅并信任 Hook，再发送新消息", kNotConnected, kNotConnected},
     {"Codex Hook 已写入本机配置，尚未收到事件。请在 Codex 的 Hook 管理入口审阅并信任当前定义；官方 CLI 可用 "
      "/hooks。之后发送新消息，历史事件不会回补。",
      "配置备份：", "本次未覆盖已有配置", "", "Codex 连接失败："},
     {"Codex Hook 已断开；仅移除了Velmoran自己的配置。", "设置已备份到 ", "没有找到本应用的 Hook 配置", "",
      "断开 Codex 失败："}},
    {"workbuddy",
     "WorkBuddy",
     "velmoran.workbuddy.hooks.installed.v1",
     "workBuddyHookInstalled",
     true,
     true,
     {"正在配置本地 Hook", "本地目录与 Hook 监听正常", "Hook 已就绪 + 本机会话监听中",
      "本机会话目录监听中（未启用工具级 Hook）", kNotConnected},
     {"WorkBuddy 本地 Hook 已配置（", "配置备份：", "已写入本地配置",
      "）。本机会话目录实时同步已同时启用；新会话或重启 WorkBuddy 后还将接收工具级细分事件。",
      "WorkBuddy 连接失败："},
     {"WorkBuddy 本地 Hook 已断开；仅移除了Velmoran自己的配置。", "配置备份：", "没有找到本应用的 Hook 配置", "",
      "断开 WorkBuddy 失败："}},
    {"antigravity",
     "Antigravity",
     "velmoran.antigravity.hooks.installed.v1",
     "antigravityHookInstalled",
     true,
     true,
     {"正在配置本地观察插件", "本地目录与 Hook 监听正常", "Hook 插件已就绪 + 本机会话监听中",
      "本机会话目录监听中（未启用工具级 Hook）", kNotConnected},
     {"Antigravity ", "已安装本地观察插件（~/.gemini/config/plugins/velmoran）", "本地观察插件已为最新配置",
      "。本机会话目录实时同步已同时启用；开启新轮次对话后可捕获工具调用动态。", "Antigravity 插件配置失败："},
     {"Antigravity 本地观察插件已断开并清理；未改动其他插件或全局配置。", "", "", "", "移除 Antigravity 插件失败："}},
    {"deepseek",
     "DeepSeek Harness",
     "velmoran.deepseek.hooks.installed.v1",
     "deepSeekHookInstalled",
     true,
     true,
     {"正在配置官方 Hooks bridge", "bundle 已安装；重启 dsh web 后生效", "bundle 已安装；重启 dsh web 后生效",
      kNotConnected, kNotConnected},
     {"DeepSeek Harness 官方 Hooks bridge 已配置。请重启 dsh web；本应用只接收脱敏会话/工具事件，不处理审批。", "", "",
      "", "DeepSeek Harness 连接失败："},
     {"DeepSeek Harness 本地 Hooks bridge 已断开；官方 bridge 包保留在 DSH profile 中。", "", "", "",
      "断开 DeepSeek Harness 失败："}},
};

constexpr const ProviderProfile* ProviderProfile::find(std::string_view id) {
  for (const ProviderProfile& row : kProviderProfiles) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

}  // namespace velmoran::ledger
