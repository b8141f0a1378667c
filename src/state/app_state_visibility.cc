// Hiding and ignoring the shown card.
#include "state/app_state.h"

namespace velmoran::state {

using ledger::AgentSession;

// ---------------------------------------------------------------- ignoring and hiding

void AppState::ignoreTask() {
  if (!isLiveMode_.get()) {
    isTaskIgnored_.set(true);
    isTaskVisible_.set(false);
    isMoreMenuPresented_.set(false);
    reminder_.set(std::nullopt);
    notice_.set(std::nullopt);
    return;
  }
  const auto selected = selectedLiveSession();
  if (!selected) return;
  const std::string id = selected->id();
  mutateLiveSession(*indexOf(id), [](AgentSession& session) { session.isIgnored = true; });
  liveIgnoreOverrides_.mutate([&](auto& overrides) { overrides[id] = true; });
  if (openedIgnoredSessionID_ == id) openedIgnoredSessionID_.reset();
  host_->sessionIgnoredChanged(*findLiveSession(id), true);
  reminder_.set(std::nullopt);
  notice_.set(std::nullopt);
  isMoreMenuPresented_.set(false);
  // The shown roots are never hidden, so the first of them is the next card.
  if (const auto next = firstShownRootID()) {
    selectLiveSession(*next);
    return;
  }
  selectedLiveSessionID_.set(std::nullopt);
  isTaskIgnored_.set(false);
  isTaskVisible_.set(false);
  scheduleRetentionTimerIfNeeded();
}

void AppState::toggleVisibility() {
  const std::optional<AgentSession> selected = isLiveMode_.get() ? selectedLiveSession() : std::nullopt;
  if (isLiveMode_.get() && !selected) return;
  if (isTaskVisible_.get()) {
    isTaskVisible_.set(false);
    if (!selected) {
      notice_.set("任务已收起；状态仍在模拟数据中保留");
      return;
    }
    setLiveSessionHidden(selected->id(), true);
    // Named after the collapsed card, even when hiding moved the selection on.
    notice_.set("任务卡已收起；" + selected->providerDisplayName() + "任务仍会继续");
    return;
  }
  isTaskVisible_.set(true);
  isTaskIgnored_.set(false);
  if (selected) {
    const std::string id = selected->id();
    // The user's restore wins over auto-hiding for the rest of the run.
    liveAutoHiddenSessionIDs_.mutate([&](SessionKeySet& ids) { ids.erase(id); });
    liveAutoHideDismissedSessionIDs_.mutate([&](SessionKeySet& ids) { ids.insert(id); });
    setLiveSessionHidden(id, false);
  }
  notice_.set("任务已恢复显示");
}

}  // namespace velmoran::state
