// The demo provider's outcomes of a submitted demo answer, and hiding and
// ignoring the shown card.
#include "state/app_state.h"

namespace velmoran::state {

using ledger::AgentSession;

// ---------------------------------------------------------------- demo outcomes

void AppState::confirmInteraction() {
  // Only a submitted answer can be confirmed, so a repeated call finds Confirmed and does nothing.
  if (!task_->interaction || task_->interaction->delivery != DeliveryState::Submitted) return;
  const CardInteraction& answered = *task_->interaction;
  // Worked out before the mutation, since `answered` refers into the card about to change. The
  // option "拒绝" denies only an approval; the same text given to another kind of request lets the
  // task carry on.
  const bool denied = answered.kind == InteractionKind::Approval && answered.selectedOption == "拒绝";
  task_.mutate([denied](TaskCard& card) {
    card.interaction->delivery = DeliveryState::Confirmed;
    if (denied) {
      card.status = TaskStatus::Failed;
      card.failureReason = "你拒绝了这次模拟审批；任务已停止";
    } else {
      card.status = TaskStatus::Working;
      card.failureReason.reset();
    }
  });
  // The reminder follows the mutation, so that it is raised for a card already marked Failed. An
  // answer that was not a denial has nothing left to remind of.
  if (denied) {
    notice_.set("模拟 provider 已确认收到拒绝选择");
    presentReminderForCurrentTask();
  } else {
    notice_.set("模拟 provider 已确认送达");
    reminders_->dismiss();
  }
}

// Only the delivery changes; the card's status and failure reason stay as they were.
void AppState::markUnconfirmed() {
  if (!task_->interaction || task_->interaction->delivery != DeliveryState::Submitted) return;
  task_.mutate([](TaskCard& card) { card.interaction->delivery = DeliveryState::Unconfirmed; });
  notice_.set("已演示未确认送达");
  reminders_->dismiss();
}

// Expiry also reaches a request not yet answered (Idle), while rejection needs a submitted answer.
// Outcomes already settled stay.
void AppState::expireInteraction() {
  if (!task_->interaction) return;
  const DeliveryState delivery = task_->interaction->delivery;
  if (delivery != DeliveryState::Idle && delivery != DeliveryState::Submitted) return;
  failDemoInteraction(DeliveryState::Expired, "交互已过期，模拟任务未继续执行", "已演示过期状态");
}

void AppState::rejectInteraction() {
  if (!task_->interaction || task_->interaction->delivery != DeliveryState::Submitted) return;
  failDemoInteraction(DeliveryState::Rejected, "用户拒绝了这次模拟请求", "已拒绝模拟请求");
}

// The caller must have checked that the card has an interaction, as it is dereferenced here
// unchecked. The card is failed before its reminder is presented.
void AppState::failDemoInteraction(DeliveryState delivery, const char* reason, const char* notice) {
  task_.mutate([&](TaskCard& card) {
    card.interaction->delivery = delivery;
    card.status = TaskStatus::Failed;
    card.failureReason = reason;
  });
  notice_.set(notice);
  presentReminderForCurrentTask();
}

// ---------------------------------------------------------------- ignoring and hiding

void AppState::ignoreTask() {
  // The demo has a single card, so flags are enough: no session is marked, no other card takes
  // over and the host is not told.
  if (!isLiveMode_.get()) {
    isTaskIgnored_.set(true);
    isTaskVisible_.set(false);
    isMoreMenuPresented_.set(false);
    reminders_->dismiss();
    notice_.set(std::nullopt);
    return;
  }
  const auto selected = selectedLiveSession();
  if (!selected) return;
  const std::string id = selected->id();
  // The index is dereferenced unchecked, which relies on the selected session being in the live
  // list. Ignoring marks the session and does not remove it, so it can be looked up again below.
  mutateLiveSession(*indexOf(id), [](AgentSession& session) { session.isIgnored = true; });
  liveIgnoreOverrides_.mutate([&](auto& overrides) { overrides[id] = true; });
  if (openedIgnoredSessionID_ == id) openedIgnoredSessionID_.reset();
  // Looked up afresh after the change, so the host receives the session with its ignored flag
  // already set.
  host_->sessionIgnoredChanged(*findLiveSession(id), true);
  reminders_->dismiss();
  notice_.set(std::nullopt);
  isMoreMenuPresented_.set(false);
  // The shown roots are never hidden, so the first of them is the next card.
  if (const auto next = firstShownRootID()) {
    selectLiveSession(*next);
    return;
  }
  // No card is left to show. The ignored flag describes the shown card, so it is cleared along
  // with the selection.
  selectedLiveSessionID_.set(std::nullopt);
  isTaskIgnored_.set(false);
  isTaskVisible_.set(false);
  scheduleRetentionTimerIfNeeded();
}

void AppState::toggleVisibility() {
  // Empty throughout in demo mode. Once the next line has turned away live mode without a
  // selection, an empty `selected` below means the demo.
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
  // Showing the card also lifts the demo's ignored flag, so this undoes ignoreTask there as well
  // as a plain collapse.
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
