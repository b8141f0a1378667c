// The demo controls: resetting, starting and stepping the simulated card,
// auto-play and the reminder for the card's state.
#include "state/app_state.h"

namespace velmoran::state {

// Returns to a fresh initial card, or does nothing while live sessions own the card. No retention
// timer is armed here, so unlike a card from startScenario, a reset card gets no hiding deadline.
void AppState::reset() {
  if (isLiveMode_.get()) return;
  stopAutoPlayback();
  retentionTimer_.cancel();
  task_.set(adapter_.makeInitialTask());
  isDemoMode_.set(true);
  reminders_->dismiss();
  selectedScenario_.set(SimulationScenario::Normal);
  interactions_->setDraft("");
  isTaskVisible_.set(true);
  isTaskIgnored_.set(false);
  isPanelExpanded_.set(true);
  notice_.set("已重置为模拟任务");
}

// Builds the card for the chosen scenario and shows it as if newly arrived. Reminder and retention
// both read task_, so they come after the new card is stored.
void AppState::startScenario() {
  if (isLiveMode_.get()) {
    notice_.set("实时工具连接中，不能启动模拟演示");
    return;
  }
  stopAutoPlayback();
  retentionTimer_.cancel();
  interactions_->setDraft("");
  TaskCard card = adapter_.makeInitialTask();
  // The scenario is applied to a local card first, so task_ goes straight to the finished card and
  // observers do not see the plain initial one in between.
  adapter_.setScenario(selectedScenario_.get(), card);
  task_.set(std::move(card));
  isDemoMode_.set(true);
  isTaskVisible_.set(true);
  isTaskIgnored_.set(false);
  isPanelExpanded_.set(true);
  notice_.set("已切换到“" + std::string(SimulationScenarioInfo::rawValue(selectedScenario_.get())) + "”场景");
  presentReminderForCurrentTask();
  scheduleRetentionTimerIfNeeded();
}

// Moves the demo card on by one event, whether called by the user or by an auto-play step. A card
// that is not working is left alone and gets a notice.
void AppState::advanceSimulation() {
  if (!isDemoMode_.get() || task_->status != TaskStatus::Working) {
    notice_.set("当前状态不需要继续推进");
    return;
  }
  task_.mutate([this](TaskCard& card) { adapter_.advance(card); });
  notice_.set(task_->status == TaskStatus::Completed ? "模拟任务已完成" : "模拟事件已推进");
  presentReminderForCurrentTask();
  scheduleRetentionTimerIfNeeded();
  // Once a step ends the work, this clears isAutoPlaying_, which the auto-play callback checks
  // before it plans another step.
  if (task_->status != TaskStatus::Working) stopAutoPlayback();
}

void AppState::toggleAutoPlayback() {
  if (isAutoPlaying_.get()) {
    stopAutoPlayback();
    notice_.set("已停止自动推进模拟事件");
    return;
  }
  if (!isDemoMode_.get() || task_->status != TaskStatus::Working) {
    notice_.set("只有工作中的模拟任务可以自动推进");
    return;
  }
  isAutoPlaying_.set(true);
  notice_.set("已开始自动推进本地模拟事件");
  scheduleAutoPlaybackStep();
}

void AppState::scheduleAutoPlaybackStep() {
  // Cancelling first keeps at most one step pending, even if this is called again before the last
  // one ran.
  cancelTask(autoPlaybackTask_);
  autoPlaybackTask_ = scheduler_.schedule(kAutoPlaybackStepSeconds, guarded([this] {
    // The handle belongs to the step now running, so it is dropped before anything below can
    // cancel or replace it.
    autoPlaybackTask_.reset();
    if (!isAutoPlaying_.get()) return;
    // The card left the demo (live sessions arrived, demo mode was switched
    // off) or stopped working some other way: auto-play ends instead of
    // refusing a step every few seconds.
    if (!isDemoMode_.get() || task_->status != TaskStatus::Working) {
      stopAutoPlayback();
      return;
    }
    advanceSimulation();
    // advanceSimulation may have stopped auto-play, so the flag is read again. Each step plans its
    // successor, and there is no repeating timer to stop.
    if (isAutoPlaying_.get()) scheduleAutoPlaybackStep();
  }));
}

void AppState::stopAutoPlayback() {
  cancelTask(autoPlaybackTask_);
  isAutoPlaying_.set(false);
}

// Derives the reminder from the card's status. When none applies, the empty optional is still
// passed on to show. A failure needs just the general switch, while completion and questions each
// have a further one.
void AppState::presentReminderForCurrentTask() {
  const TaskCard& card = task_.get();
  std::optional<IslandReminder> next;
  if (preferences_.isReminderEnabled().get()) {
    if (card.status == TaskStatus::Failed) {
      next = IslandReminder{.kind = IslandReminderKind::Failure,
                               .title = "任务遇到问题",
                               .detail = card.failureReason.value_or(card.title)};
    } else if (card.status == TaskStatus::Completed && preferences_.notifyOnComplete().get()) {
      next = IslandReminder{.kind = IslandReminderKind::Completion, .title = "任务已完成", .detail = card.title};
    } else if (card.status == TaskStatus::Waiting && preferences_.notifyOnQuestion().get() && card.interaction) {
      // One switch governs questions, approvals and plans alike here.
      IslandReminder reminder{.kind = IslandReminderKind::Question,
                                 .title = "有问题等你回答",
                                 .detail = card.interaction->prompt};
      if (card.interaction->kind == InteractionKind::Approval) {
        reminder.kind = IslandReminderKind::Approval;
        reminder.title = "有一项审批等你处理";
      } else if (card.interaction->kind == InteractionKind::Plan) {
        reminder.kind = IslandReminderKind::Plan;
        reminder.title = "有一项计划等你处理";
      }
      next = std::move(reminder);
    }
  }
  reminders_->show(std::move(next));
}

}  // namespace velmoran::state
