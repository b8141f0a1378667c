// Launch at login, the global approval shortcuts, jump requests and the
// demo tool connections.
#include <algorithm>

#include "state/app_state.h"
#include "state/demo_tool_catalog.h"

namespace velmoran::state {

using ledger::AgentSession;

namespace {

constexpr std::string_view kNoShortcutApproval = "当前没有可以处理的一次性审批";

}  // namespace

void AppState::requestLaunchAtLogin(bool enabled) {
  host_->launchAtLoginChanged(enabled);
}

void AppState::setGlobalApprovalShortcuts(bool enabled) {
  preferences_.settings().globalApprovalShortcuts.set(enabled);
  host_->globalApprovalShortcutsChanged(enabled);
}

void AppState::handleApprovalShortcut(bool allow) {
  const auto& interaction = task_->interaction;
  const std::string option(allow ? Interactions::kAllowOnceOption : Interactions::kDenyOnceOption);
  if (!interactions_->canSubmitShown() || !interaction || interaction->kind != InteractionKind::Approval ||
      std::find(interaction->options.begin(), interaction->options.end(), option) == interaction->options.end()) {
    notice_.set(std::string(kNoShortcutApproval));
    return;
  }
  // The submission reports its own progress.
  interactions_->selectOption(option);
  interactions_->submit();
}

void AppState::requestJump(const std::optional<AgentSession>& session) {
  if (preferences_.settings().disableTaskJump.get()) {
    notice_.set("任务卡跳转已禁用；请在设置 → 界面中重新开启");
    return;
  }
  if (!live_->isLiveMode().get()) {
    notice_.set("已生成模拟跳转请求：Codex · " + preferences_.settings().cursorOpenLocation.get() + "；不会启动真实工具");
    return;
  }
  const std::optional<AgentSession> target = session ? session : live_->selectedSession();
  if (!target) {
    notice_.set("暂无可打开的进行中会话");
    return;
  }
  notice_.set("正在打开" + target->providerDisplayName() + "…");
  host_->jumpToSession(*target);
}

void AppState::connectAllToolsForDemo() {
  auto names = DemoToolCatalog::connectableNameSet();
  const std::size_t count = names.size();
  connectedTools_.set(std::move(names));
  notice_.set("已模拟配置 " + std::to_string(count) + " 个连接器；没有扫描本机应用或安装 Hook");
}

void AppState::connectCommonToolsForDemo() { connectedTools_.set(DemoToolCatalog::commonNameSet()); }

void AppState::setDemoToolConnected(std::string_view name, bool connected) {
  connectedTools_.set(DemoToolCatalog::toggled(name, connectedTools_.get(), connected));
}

}  // namespace velmoran::state
