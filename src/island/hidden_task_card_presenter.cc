/*
 * Turns the task and the mode into the hidden card's texts, colour and progress.
 */
#include "island/hidden_task_card_presenter.h"

#include <algorithm>

#include "island/status_colors.h"

namespace velmoran::island {

HiddenTaskCardModel presentHiddenTaskCard(const state::TaskCard& task, bool isLiveMode) {
  HiddenTaskCardModel model;
  model.taskTitle = task.title;
  model.statusColor = StatusColors::of(task.status, Color::hex("#94A3B8"));
  model.statusTitle = std::string(state::TaskStatusInfo::title(task.status));
  model.showsProgress = !isLiveMode;
  // Bounds the bar's width: 1.2 becomes 1 and -0.1 becomes 0.
  model.progress = std::clamp(task.progress, 0.0, 1.0);
  return model;
}

}  // namespace velmoran::island
