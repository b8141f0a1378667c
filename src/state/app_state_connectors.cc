// Launch at login, the global approval shortcuts, jump requests and the
// demo tool connections.
#include <algorithm>
#include <utility>
#include <vector>

#include "ledger/session_reducer.h"
#include "state/app_state.h"
#include "state/compact_session_selector.h"
#include "state/demo_tool_catalog.h"

namespace velmoran::state {

using ledger::AgentSession;

namespace {

// Why a shortcut press answered nothing.
constexpr std::string_view kNoShortcutApproval = "当前没有可以处理的一次性审批";
constexpr std::string_view kShortcutApprovalHandedOn = "这条一次性审批已提交，正在等待工具确认";
constexpr std::string_view kSeveralShortcutApprovals = "面板上有多个一次性审批，请先点一下要处理的那张卡片";

}  // namespace

void AppState::requestLaunchAtLogin(bool enabled) {
  host_->launchAtLoginChanged(enabled);
}

void AppState::setGlobalApprovalShortcuts(bool enabled) {
  preferences_.settings().globalApprovalShortcuts.set(enabled);
  host_->globalApprovalShortcutsChanged(enabled);
}

bool AppState::handleApprovalShortcut(bool allow, const IslandView& view) {
  const std::string option(allow ? Interactions::kAllowOnceOption : Interactions::kDenyOnceOption);
  // A card's approval as the press finds it: its session (none: the demo
  // card) and interaction.
  struct Shown {
    std::optional<AgentSession> session;
    CardInteraction interaction;
  };
  const auto shown = [this](std::string_view id) -> std::optional<Shown> {
    if (id == IslandView::kDemoCard) {
      if (live_->isLiveMode().get() || !task_->interaction) return std::nullopt;
      return Shown{std::nullopt, *task_->interaction};
    }
    const AgentSession* session = live_->find(id);
    const auto& pending = interactions_->live().get();
    const auto it = pending.find(std::string(id));
    if (session == nullptr || it == pending.end()) return std::nullopt;
    return Shown{*session, it->second};
  };
  const auto waits = [&](const Shown& card) {
    const CardInteraction& interaction = card.interaction;
    return interaction.kind == InteractionKind::Approval && interaction.delivery == DeliveryState::Idle &&
           std::find(interaction.options.begin(), interaction.options.end(), option) != interaction.options.end() &&
           interactions_->canSubmit(card.session, InteractionKind::Approval);
  };
  const auto handedOn = [](const Shown& card) {
    return card.interaction.kind == InteractionKind::Approval && card.interaction.delivery == DeliveryState::Submitted;
  };
  // The pill's session while it waits for the user.
  std::optional<std::string> named;
  if (live_->isLiveMode().get()) {
    const auto latest = CompactSessionSelector::latest(live_->rootSessions(), interactions_->answeredSessionIDs());
    if (latest && ledger::SessionReducer::isWaiting(latest->state)) named = latest->id();
  } else {
    named = std::string(IslandView::kDemoCard);
  }

  // The shortcut answers only a request the user sees: collapsed, the
  // pill's; expanded, one whose choices show, as the user would click them.
  std::vector<std::pair<std::string, Shown>> candidates;
  bool submittedShown = false;
  if (view.form == IslandForm::Collapsed) {
    if (const auto card = named ? shown(*named) : std::nullopt) {
      if (waits(*card)) candidates.emplace_back(*named, *card);
      submittedShown = handedOn(*card);
    }
  } else {
    for (const std::string& id : view.choicesShown) {
      const auto card = shown(id);
      if (!card) continue;
      if (waits(*card)) candidates.emplace_back(id, *card);
      submittedShown = submittedShown || handedOn(*card);
    }
  }
  const auto among = [&candidates](const std::optional<std::string>& id) {
    return id ? std::find_if(candidates.begin(), candidates.end(), [&id](const auto& c) { return c.first == *id; })
              : candidates.end();
  };
  auto chosen = among(view.picked);
  if (chosen == candidates.end()) chosen = among(named);
  if (chosen == candidates.end() && candidates.size() == 1) chosen = candidates.begin();
  if (chosen != candidates.end()) {
    // Answering brings the card forward, where the submission reports its
    // progress.
    const Shown& card = chosen->second;
    interactions_->selectOption(option, card.session, card.interaction.requestID);
    interactions_->submit(card.session, card.interaction.requestID);
    return true;
  }
  const std::string_view why = candidates.size() > 1 ? kSeveralShortcutApprovals
                               : submittedShown      ? kShortcutApprovalHandedOn
                                                     : kNoShortcutApproval;
  shortcutNotice_.set(std::string(why));
  notice_.set(std::string(why));
  return false;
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
