#include "island/hidden_task_card_presenter.h"

#include <algorithm>

namespace velmoran::island {

using state::SimulationStatus;

Color simulationStatusColor(SimulationStatus status) {
  switch (status) {
    case SimulationStatus::Working: return Color::hex("#38BDF8");
    case SimulationStatus::Waiting: return Color::hex("#FBBF24");
    case SimulationStatus::Completed: return Color::hex("#34D399");
    case SimulationStatus::Failed: return Color::hex("#FB7185");
    case SimulationStatus::Idle:
    case SimulationStatus::Cancelled: break;
  }
  return Color::hex("#94A3B8");
}

HiddenTaskCardModel presentHiddenTaskCard(const state::SimulatedTask& task, bool isLiveMode) {
  HiddenTaskCardModel model;
  model.taskTitle = task.title;
  model.statusColor = simulationStatusColor(task.status);
  model.statusTitle = std::string(state::SimulationStatusInfo::title(task.status));
  model.showsProgress = !isLiveMode;
  model.progress = std::clamp(task.progress, 0.0, 1.0);
  return model;
}

}  // namespace velmoran::island
