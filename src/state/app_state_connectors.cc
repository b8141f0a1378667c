// Tool connections, provider health and the global approval shortcuts.
#include <algorithm>

#include "state/app_state.h"

namespace velmoran::state {

// The health line of one tool by its state. `provider` is the tool's
// provider identifier, whose sessions count as "a session exists".
struct HookHealthTexts {
  std::string_view provider;
  std::string_view connecting;
  std::string_view installedWithSession;
  std::string_view installedWithoutSession;
  std::string_view detachedWithSession;  // not installed
  std::string_view detachedWithoutSession;
};

namespace {

constexpr std::string_view kNotConnected = "未连接";

const HookHealthTexts kCodexHealth{"codex",
                                                   "",  // Codex has no connecting state here
                                                   "已有 Codex 会话事件记录；等待新事件",
                                                   "等待审阅并信任 Hook，再发送新消息",
                                                   kNotConnected,
                                                   kNotConnected};
const HookHealthTexts kWorkBuddyHealth{"workbuddy",
                                                       "正在配置本地 Hook",
                                                       "本地目录与 Hook 监听正常",
                                                       "Hook 已就绪 + 本机会话监听中",
                                                       "本机会话目录监听中（未启用工具级 Hook）",
                                                       kNotConnected};
const HookHealthTexts kAntigravityHealth{"antigravity",
                                                         "正在配置本地观察插件",
                                                         "本地目录与 Hook 监听正常",
                                                         "Hook 插件已就绪 + 本机会话监听中",
                                                         "本机会话目录监听中（未启用工具级 Hook）",
                                                         kNotConnected};
const HookHealthTexts kDeepSeekHealth{"deepseek",
                                                      "正在配置官方 Hooks bridge",
                                                      "bundle 已安装；重启 dsh web 后生效",
                                                      "bundle 已安装；重启 dsh web 后生效",
                                                      kNotConnected,
                                                      kNotConnected};

constexpr std::string_view kNoShortcutApproval = "当前没有可以处理的一次性审批";

}  // namespace

void AppState::connectCodex() { host_->connectTool("codex"); }
void AppState::disconnectCodex() { host_->disconnectTool("codex"); }
void AppState::connectWorkBuddy() { host_->connectTool("workbuddy"); }
void AppState::disconnectWorkBuddy() { host_->disconnectTool("workbuddy"); }
void AppState::connectAntigravity() { host_->connectTool("antigravity"); }
void AppState::disconnectAntigravity() { host_->disconnectTool("antigravity"); }
void AppState::connectDeepSeek() { host_->connectTool("deepseek"); }
void AppState::disconnectDeepSeek() { host_->disconnectTool("deepseek"); }

void AppState::requestLaunchAtLogin(bool enabled) {
  host_->launchAtLoginChanged(enabled);
}

void AppState::setGlobalApprovalShortcuts(bool enabled) {
  settings_->globalApprovalShortcuts.set(enabled);
  host_->globalApprovalShortcutsChanged(enabled);
}

void AppState::setHookInstalled(Observable<bool>& installedFlag, Observable<bool>* connectingFlag,
                                      bool installed, bool connecting, std::string_view key,
                                      const HookHealthTexts& texts, std::optional<std::string> message) {
  installedFlag.set(installed);
  if (connectingFlag) connectingFlag->set(connecting);
  std::string_view health;
  if (connecting) {
    health = texts.connecting;
  } else {
    const std::string_view withSession = installed ? texts.installedWithSession : texts.detachedWithSession;
    const std::string_view withoutSession = installed ? texts.installedWithoutSession : texts.detachedWithoutSession;
    // The scan matters only where the two texts differ.
    const bool sessionExists =
        withSession != withoutSession &&
        std::any_of(liveSessions_->begin(), liveSessions_->end(),
                    [&](const ledger::AgentSession& session) { return session.provider == texts.provider; });
    health = sessionExists ? withSession : withoutSession;
  }
  setProviderHealth(std::string(texts.provider), std::string(health));
  userDefaults_.setBool(key, installed);
  if (message) setBackendNotice(std::move(message));
}

void AppState::setCodexHookInstalled(bool installed, std::optional<std::string> message) {
  // Codex's connecting flag belongs to the application's own install action.
  setHookInstalled(codexHookInstalled_, nullptr, installed, false, kCodexHookInstalledKey, kCodexHealth,
                   std::move(message));
}

void AppState::setWorkBuddyHookInstalled(bool installed, bool connecting, std::optional<std::string> message) {
  setHookInstalled(workBuddyHookInstalled_, &workBuddyHookConnecting_, installed, connecting,
                   kWorkBuddyHookInstalledKey, kWorkBuddyHealth, std::move(message));
}

void AppState::setAntigravityHookInstalled(bool installed, bool connecting, std::optional<std::string> message) {
  setHookInstalled(antigravityHookInstalled_, &antigravityHookConnecting_, installed, connecting,
                   kAntigravityHookInstalledKey, kAntigravityHealth, std::move(message));
}

void AppState::setDeepSeekHookInstalled(bool installed, bool connecting, std::optional<std::string> message) {
  setHookInstalled(deepSeekHookInstalled_, &deepSeekHookConnecting_, installed, connecting, kDeepSeekHookInstalledKey,
                   kDeepSeekHealth, std::move(message));
}

void AppState::setProviderHealth(const std::string& provider, std::string text) {
  const auto& health = providerHealth_.get();
  if (const auto it = health.find(provider); it != health.end() && it->second == text) return;
  providerHealth_.mutate([&](SessionKeyMap<std::string>& map) { map[provider] = std::move(text); });
}

void AppState::handleApprovalShortcut(bool allow) {
  const auto& interaction = task_->interaction;
  const std::string option(allow ? kAllowOnceOption : kDenyOnceOption);
  if (!canSubmitIslandInteraction() || !interaction || interaction->kind != InteractionKind::Approval ||
      std::find(interaction->options.begin(), interaction->options.end(), option) == interaction->options.end()) {
    notice_.set(std::string(kNoShortcutApproval));
    return;
  }
  // The submission reports its own progress.
  selectInteractionOption(option);
  submitSelectedInteraction();
}

}  // namespace velmoran::state
