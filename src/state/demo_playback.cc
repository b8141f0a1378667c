// The demo controls: resetting, starting and stepping the simulated card,
// auto-play, the running clock, the simulated provider's outcomes of an
// answer and the reminder for the card's state.
#include "state/demo_playback.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "state/interactions.h"
#include "state/island_reminders.h"
#include "state/preferences.h"

namespace velmoran::state {
namespace {

// One tick adds one second in nextElapsedText, so this interval and that step have to change
// together.
constexpr double kElapsedTickSeconds = 1.0;
// 5999 seconds, shown as "99:59", the longest time that two-digit minutes can hold; the clock
// stays there.
constexpr int kMaxDemoElapsedSeconds = 99 * 60 + 59;

// "mm:ss" one second later, or none for any other form (a live card's "—").
std::optional<std::string> nextElapsedText(std::string_view elapsed) {
  std::vector<long> numbers;
  std::size_t start = 0;
  // The bound includes size() so that the piece after the last colon is read. For "05:59" the
  // pieces start at 0 and 3; start then becomes 6, past the size of 5, and the loop ends.
  while (start <= elapsed.size()) {
    const std::size_t end = std::min(elapsed.find(':', start), elapsed.size());
    const std::string_view piece = elapsed.substr(start, end - start);
    if (!piece.empty()) {
      long value = 0;
      bool digits = piece.size() <= 9;
      for (char c : piece) {
        if (c < '0' || c > '9') {
          digits = false;
          break;
        }
        value = value * 10 + (c - '0');
      }
      if (digits) numbers.push_back(value);
    }
    start = end + 1;
  }
  if (numbers.size() != 2) return std::nullopt;
  // "05:59" gives 5 * 60 + 59 + 1 = 360 and so "06:00". "99:59" gives 6000, is cut to 5999 and
  // comes back unchanged.
  const long next = std::min<long>(numbers[0] * 60 + numbers[1] + 1, kMaxDemoElapsedSeconds);
  char text[48];
  std::snprintf(text, sizeof text, "%02ld:%02ld", next / 60, next % 60);
  return std::string(text);
}

}  // namespace

// Shows the first card before the clock is armed, so a tick finds a card to read. Each tick
// schedules the next one, which makes this the only place the clock is started.
DemoPlayback::DemoPlayback(Scheduler& scheduler, Links links, SimulatorAdapter adapter)
    : scheduler_(scheduler), links_(std::move(links)), adapter_(std::move(adapter)) {
  links_.card.set(adapter_.makeInitialTask());
  elapsedTimer_ = scheduler_.schedule(kElapsedTickSeconds, lifetime_.guard([this] { tickElapsed(); }));
}

DemoPlayback::~DemoPlayback() {
  cancelTask(elapsedTimer_);
  cancelTask(autoPlaybackTask_);
}

// Takes the handle by reference and empties it, so a second call does nothing and no stale task ID
// is left behind.
void DemoPlayback::cancelTask(std::optional<Scheduler::TaskId>& handle) {
  if (handle) scheduler_.cancel(*handle);
  handle.reset();
}

void DemoPlayback::tickElapsed() {
  // Re-armed before the checks below: their early returns would otherwise stop the clock for good
  // the first time a card is not working.
  elapsedTimer_ = scheduler_.schedule(kElapsedTickSeconds, lifetime_.guard([this] { tickElapsed(); }));
  const TaskCard& card = links_.card.get();
  if (!links_.demoMode.get() || links_.liveMode.get() || card.status != TaskStatus::Working) return;
  // At "99:59" the text no longer changes, and the comparison spares observers of the card a
  // pointless update every second.
  if (auto next = nextElapsedText(card.elapsed); next && *next != card.elapsed) {
    links_.card.mutate([&](TaskCard& shown) { shown.elapsed = std::move(*next); });
  }
}


void DemoPlayback::reset() {
  if (links_.liveMode.get()) return;
  // Auto-play ends before the card is replaced; a step still pending would otherwise advance the
  // fresh card.
  stopAutoPlayback();
  links_.cancelRetention();
  links_.card.set(adapter_.makeInitialTask());
  links_.demoMode.set(true);
  links_.reminders.dismiss();
  // The card above comes straight from makeInitialTask without a scenario applied, so the
  // selection goes back to Normal to match what is shown.
  selectedScenario_.set(SimulationScenario::Normal);
  links_.interactions.setDraft("");
  links_.taskVisible.set(true);
  links_.taskIgnored.set(false);
  links_.panelExpanded.set(true);
  links_.notice.set("已重置为模拟任务");
}

void DemoPlayback::startScenario() {
  if (links_.liveMode.get()) {
    links_.notice.set("实时工具连接中，不能启动模拟演示");
    return;
  }
  stopAutoPlayback();
  links_.cancelRetention();
  links_.interactions.setDraft("");
  // The card is prepared locally and set once, so observers do not see the initial card before the
  // scenario has been applied to it.
  TaskCard card = adapter_.makeInitialTask();
  adapter_.setScenario(selectedScenario_.get(), card);
  links_.card.set(std::move(card));
  links_.demoMode.set(true);
  links_.taskVisible.set(true);
  links_.taskIgnored.set(false);
  links_.panelExpanded.set(true);
  links_.notice.set("已切换到“" + std::string(SimulationScenarioInfo::rawValue(selectedScenario_.get())) + "”场景");
  // Both calls work on the card's new state, so they come after the card and its flags are set.
  presentReminder();
  links_.replanRetention();
}

// Steps made by hand and by auto-play both run through here. The card must be a demo card in the
// Working state; any other state is reported and left unchanged.
void DemoPlayback::advanceSimulation() {
  if (!links_.demoMode.get() || links_.card->status != TaskStatus::Working) {
    links_.notice.set("当前状态不需要继续推进");
    return;
  }
  links_.card.mutate([this](TaskCard& card) { adapter_.advance(card); });
  links_.notice.set(links_.card->status == TaskStatus::Completed ? "模拟任务已完成" : "模拟事件已推进");
  presentReminder();
  links_.replanRetention();
  // A step can leave the card waiting, failed or completed. Auto-play ends then, and the timer
  // callback in scheduleAutoPlaybackStep sees the cleared flag and does not re-arm.
  if (links_.card->status != TaskStatus::Working) stopAutoPlayback();
}

void DemoPlayback::toggleAutoPlayback() {
  if (isAutoPlaying_.get()) {
    stopAutoPlayback();
    links_.notice.set("已停止自动推进模拟事件");
    return;
  }
  if (!links_.demoMode.get() || links_.card->status != TaskStatus::Working) {
    links_.notice.set("只有工作中的模拟任务可以自动推进");
    return;
  }
  isAutoPlaying_.set(true);
  links_.notice.set("已开始自动推进本地模拟事件");
  // The first step follows one full interval later, not at the moment of the switch.
  scheduleAutoPlaybackStep();
}

void DemoPlayback::scheduleAutoPlaybackStep() {
  // Drops a step that is still pending, so at most one is scheduled at a time.
  cancelTask(autoPlaybackTask_);
  autoPlaybackTask_ = scheduler_.schedule(kAutoPlaybackStepSeconds, lifetime_.guard([this] {
    // This task has already fired; clearing its handle keeps a later cancelTask from cancelling a
    // finished task.
    autoPlaybackTask_.reset();
    if (!isAutoPlaying_.get()) return;
    // The card left the demo (live sessions arrived, demo mode was switched
    // off) or stopped working some other way: auto-play ends instead of
    // refusing a step every few seconds.
    if (!links_.demoMode.get() || links_.card->status != TaskStatus::Working) {
      stopAutoPlayback();
      return;
    }
    advanceSimulation();
    if (isAutoPlaying_.get()) scheduleAutoPlaybackStep();
  }));
}

void DemoPlayback::stopAutoPlayback() {
  cancelTask(autoPlaybackTask_);
  isAutoPlaying_.set(false);
}

void DemoPlayback::confirmInteraction() {
  if (!links_.card->interaction || links_.card->interaction->delivery != DeliveryState::Submitted) return;
  const CardInteraction& answered = *links_.card->interaction;
  // Worked out before the mutation, because answered refers into the card that is about to change.
  // Only an approval answered with "拒绝" counts as denied; the same text chosen in a question lets
  // the task go on.
  const bool denied = answered.kind == InteractionKind::Approval && answered.selectedOption == "拒绝";
  links_.card.mutate([denied](TaskCard& card) {
    card.interaction->delivery = DeliveryState::Confirmed;
    if (denied) {
      card.status = TaskStatus::Failed;
      card.failureReason = "你拒绝了这次模拟审批；任务已停止";
    } else {
      card.status = TaskStatus::Working;
      card.failureReason.reset();
    }
  });
  if (denied) {
    links_.notice.set("模拟 provider 已确认收到拒绝选择");
    presentReminder();
  } else {
    links_.notice.set("模拟 provider 已确认送达");
    links_.reminders.dismiss();
  }
}

void DemoPlayback::markUnconfirmed() {
  if (!links_.card->interaction || links_.card->interaction->delivery != DeliveryState::Submitted) return;
  // Only the delivery changes; the card keeps its status, so the task is neither resumed nor
  // failed.
  links_.card.mutate([](TaskCard& card) { card.interaction->delivery = DeliveryState::Unconfirmed; });
  links_.notice.set("已演示未确认送达");
  links_.reminders.dismiss();
}

void DemoPlayback::expireInteraction() {
  if (!links_.card->interaction) return;
  const DeliveryState delivery = links_.card->interaction->delivery;
  // A request can expire before or after the answer is submitted, whereas rejection needs a
  // submitted one. Outcomes already settled stay as they are.
  if (delivery != DeliveryState::Idle && delivery != DeliveryState::Submitted) return;
  failInteraction(DeliveryState::Expired, "交互已过期，模拟任务未继续执行", "已演示过期状态");
}

void DemoPlayback::rejectInteraction() {
  if (!links_.card->interaction || links_.card->interaction->delivery != DeliveryState::Submitted) return;
  failInteraction(DeliveryState::Rejected, "用户拒绝了这次模拟请求", "已拒绝模拟请求");
}

// Callers have checked that the card has an interaction. The status and reason are written before
// presentReminder reads them, which is why the banner shows this failure.
void DemoPlayback::failInteraction(DeliveryState delivery, const char* reason, const char* notice) {
  links_.card.mutate([&](TaskCard& card) {
    card.interaction->delivery = delivery;
    card.status = TaskStatus::Failed;
    card.failureReason = reason;
  });
  links_.notice.set(notice);
  presentReminder();
}

void DemoPlayback::presentReminder() {
  const TaskCard& card = links_.card.get();
  std::optional<IslandReminder> next;
  if (links_.preferences.isReminderEnabled().get()) {
    // Failure depends on the main reminder switch alone, while completion and waiting also need
    // their own switches. A working card matches no branch, so show receives none.
    if (card.status == TaskStatus::Failed) {
      next = IslandReminder{.kind = IslandReminderKind::Failure,
                               .title = "任务遇到问题",
                               .detail = card.failureReason.value_or(card.title)};
    } else if (card.status == TaskStatus::Completed && links_.preferences.notifyOnComplete().get()) {
      next = IslandReminder{.kind = IslandReminderKind::Completion, .title = "任务已完成", .detail = card.title};
    } else if (card.status == TaskStatus::Waiting && links_.preferences.notifyOnQuestion().get() && card.interaction) {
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
  links_.reminders.show(std::move(next));
}

}  // namespace velmoran::state
