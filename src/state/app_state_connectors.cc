// Launch at login, the global approval shortcuts, jump requests and the
// demo tool connections.
#include <algorithm>
#include <utility>
#include <vector>

#include "platform/clock.h"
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
constexpr std::string_view kShortcutApprovalJustShown = "刚出现新的一次性审批，请先看清楚再按一次";
constexpr std::string_view kShortcutApprovalNotWhole = "这张审批卡片没有完整显示，请直接点卡片上的按钮";
constexpr std::string_view kShortcutApprovalCovered = "审批卡片被其他窗口挡住了，请先移开那个窗口再按一次";
constexpr std::string_view kPickedCardHasNoApproval = "点选的卡片没有可以处理的一次性审批";

}  // namespace

void AppState::requestLaunchAtLogin(bool enabled) {
  host_->launchAtLoginChanged(enabled);
}

void AppState::setGlobalApprovalShortcuts(bool enabled) {
  preferences_.settings().globalApprovalShortcuts.set(enabled);
  host_->globalApprovalShortcutsChanged(enabled);
}

bool AppState::handleApprovalShortcut(bool allow, const IslandView& view, std::chrono::milliseconds pressedAt) {
  const std::string option(allow ? Interactions::kAllowOnceOption : Interactions::kDenyOnceOption);
  // A card's approval as the press finds it in the store: its session
  // (none: the demo card) and interaction.
  struct Held {
    std::optional<AgentSession> session;
    CardInteraction interaction;
  };
  const auto held = [this](std::string_view id) -> std::optional<Held> {
    if (id == IslandView::kDemoCard) {
      if (live_->isLiveMode().get() || !task_->interaction) return std::nullopt;
      return Held{std::nullopt, *task_->interaction};
    }
    const AgentSession* session = live_->find(id);
    const auto& pending = interactions_->live().get();
    const auto it = pending.find(std::string(id));
    if (session == nullptr || it == pending.end()) return std::nullopt;
    return Held{*session, it->second};
  };
  // What a press can do with an approval the island drew.
  enum class Fate { Answerable, JustShown, Covered, HandedOn, Gone };
  const auto fateOf = [&](const ShownApproval& shown) {
    const auto card = held(shown.session);
    if (!card || card->interaction.kind != InteractionKind::Approval) return Fate::Gone;
    const CardInteraction& interaction = card->interaction;
    if (interaction.delivery == DeliveryState::Submitted) return Fate::HandedOn;
    const bool waits =
        interaction.delivery == DeliveryState::Idle &&
        std::find(interaction.options.begin(), interaction.options.end(), option) != interaction.options.end() &&
        interactions_->canSubmit(card->session, InteractionKind::Approval);
    if (!waits) return Fate::Gone;
    // Drawn under another window, it may never have been seen at all.
    if (shown.covered) return Fate::Covered;
    // A request that replaced the one drawn has not been seen yet.
    if (interaction.requestID != shown.requestID || !shown.since) return Fate::JustShown;
    return pressedAt - *shown.since >= kApprovalSeenBeforeShortcut ? Fate::Answerable : Fate::JustShown;
  };
  const auto answer = [&](const ShownApproval& shown) {
    // Bound to the request drawn: answering brings the card forward, where
    // the submission reports its progress.
    const auto card = held(shown.session);
    interactions_->selectOption(option, card->session, shown.requestID);
    interactions_->submit(card->session, shown.requestID);
    return true;
  };
  const auto refuse = [this](std::string_view why) {
    shortcutNotice_.set(std::string(why));
    notice_.set(std::string(why));
    return false;
  };
  const auto find = [](const std::vector<ShownApproval>& list, std::string_view session) {
    const auto it = std::find_if(list.begin(), list.end(), [session](const auto& a) { return a.session == session; });
    return it == list.end() ? nullptr : &*it;
  };

  // A card the user clicked in binds the press, whatever else shows, while
  // the request it waited on at the click still waits (or, clicked with
  // none, while it has none to say so): once that request is answered or
  // the card is hidden or gone, the click is spent.
  const auto stillPicked = [&](std::string_view id) {
    if (id != IslandView::kDemoCard) {
      const AgentSession* session = live_->find(id);
      if (session == nullptr || session->isHidden || session->isIgnored) return false;
    }
    const auto card = held(id);
    const bool waits = card && card->interaction.delivery == DeliveryState::Idle;
    return (waits ? card->interaction.requestID : std::nullopt) == view.pickedRequest;
  };
  if (view.form == IslandForm::Expanded && view.picked && stillPicked(*view.picked)) {
    if (const ShownApproval* shown = find(view.approvals, *view.picked)) {
      switch (fateOf(*shown)) {
        case Fate::Answerable: return answer(*shown);
        case Fate::JustShown: return refuse(kShortcutApprovalJustShown);
        case Fate::Covered: return refuse(kShortcutApprovalCovered);
        case Fate::HandedOn: return refuse(kShortcutApprovalHandedOn);
        case Fate::Gone: return refuse(kPickedCardHasNoApproval);
      }
    }
    if (const ShownApproval* shown = find(view.partlyShown, *view.picked); shown && fateOf(*shown) == Fate::Covered) {
      return refuse(kShortcutApprovalCovered);
    }
    // Not whole on screen: its own buttons answer it, when it has a request.
    const auto card = held(*view.picked);
    if (card && card->interaction.kind == InteractionKind::Approval) {
      if (card->interaction.delivery == DeliveryState::Submitted) return refuse(kShortcutApprovalHandedOn);
      if (card->interaction.delivery == DeliveryState::Idle) return refuse(kShortcutApprovalNotWhole);
    }
    return refuse(kPickedCardHasNoApproval);
  }

  std::vector<const ShownApproval*> ready;
  bool justShown = false;
  bool partly = false;
  bool covered = false;
  bool handedOn = false;
  const auto weigh = [&](const ShownApproval& shown, bool whole) {
    switch (fateOf(shown)) {
      case Fate::Answerable:
        if (whole) {
          ready.push_back(&shown);
        } else {
          partly = true;
        }
        break;
      case Fate::JustShown: (whole ? justShown : partly) = true; break;
      case Fate::Covered: covered = true; break;
      case Fate::HandedOn: handedOn = true; break;
      case Fate::Gone: break;
    }
  };
  for (const ShownApproval& shown : view.approvals) weigh(shown, true);
  for (const ShownApproval& shown : view.partlyShown) weigh(shown, false);
  // Any request the user may not have read whole (under another window,
  // partly out of view, or come a moment ago) may be the one they react
  // to, whatever else shows.
  if (covered) return refuse(kShortcutApprovalCovered);
  if (partly) return refuse(kShortcutApprovalNotWhole);
  if (justShown) return refuse(kShortcutApprovalJustShown);
  if (ready.size() == 1) return answer(*ready.front());
  if (ready.size() > 1) {
    // The pill's session, as it would name one.
    if (live_->isLiveMode().get()) {
      const auto latest = CompactSessionSelector::latest(live_->rootSessions(), interactions_->answeredSessionIDs());
      if (latest) {
        for (const ShownApproval* shown : ready) {
          if (shown->session == latest->id()) return answer(*shown);
        }
      }
    }
    return refuse(kSeveralShortcutApprovals);
  }
  return refuse(handedOn ? kShortcutApprovalHandedOn : kNoShortcutApproval);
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
  const auto say = [this](std::string text) {
    jumpNotice_.set(text);
    notice_.set(std::move(text));
  };
  if (!target) {
    say("暂无可打开的进行中会话");
    return;
  }
  say("正在打开" + target->providerDisplayName() + "…");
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
