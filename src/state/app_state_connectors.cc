// Launch at login, the global approval shortcuts, jump requests and the
// demo tool connections.
#include <algorithm>

#include "ledger/session_reducer.h"
#include "state/app_state.h"
#include "state/compact_session_selector.h"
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

void AppState::handleApprovalShortcut(bool allow, IslandForm form) {
  const std::string option(allow ? Interactions::kAllowOnceOption : Interactions::kDenyOnceOption);
  const auto offers = [&option](const CardInteraction& interaction) {
    return interaction.kind == InteractionKind::Approval &&
           std::find(interaction.options.begin(), interaction.options.end(), option) != interaction.options.end();
  };
  // The shortcut answers the request the user sees. Collapsed, that is the
  // pill's: while it names a session that waits for the user, that session's
  // approval and nothing else, whichever card is selected; answering brings
  // the card forward, where the submission reports its progress. Expanded,
  // it is the selected card's: the pill's session may be another card,
  // scrolled out of view.
  const std::optional<AgentSession> named =
      form == IslandForm::Collapsed && live_->isLiveMode().get()
          ? CompactSessionSelector::latest(live_->rootSessions(), interactions_->answeredSessionIDs())
          : std::nullopt;
  if (named && ledger::SessionReducer::isWaiting(named->state)) {
    const auto& pending = interactions_->live().get();
    if (const auto it = pending.find(named->id());
        it != pending.end() && offers(it->second) && interactions_->canSubmit(named, InteractionKind::Approval)) {
      const std::optional<std::string> requestID = it->second.requestID;
      interactions_->selectOption(option, named, requestID);
      interactions_->submit(named, requestID);
      return;
    }
  } else if (const auto& shown = task_->interaction; interactions_->canSubmitShown() && shown && offers(*shown)) {
    interactions_->selectOption(option);
    interactions_->submit();
    return;
  }
  notice_.set(std::string(kNoShortcutApproval));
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
