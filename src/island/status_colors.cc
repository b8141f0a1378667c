#include "island/status_colors.h"

namespace velmoran::island {

using ledger::AgentSessionState;
using state::SimulationStatus;

Color StatusColors::of(AgentSessionState state) {
  switch (state) {
    case AgentSessionState::Working: return of(SimulationStatus::Working, {});
    case AgentSessionState::WaitingQuestion:
    case AgentSessionState::WaitingApproval:
    case AgentSessionState::WaitingPlan: return of(SimulationStatus::Waiting, {});
    case AgentSessionState::Completed: return of(SimulationStatus::Completed, {});
    case AgentSessionState::Failed: return of(SimulationStatus::Failed, {});
    case AgentSessionState::Detected:
    case AgentSessionState::Cancelled:
    case AgentSessionState::Closed: break;
  }
  return Color::hex("#64748B");
}

Color StatusColors::of(SimulationStatus status, const Color& resting) {
  switch (status) {
    case SimulationStatus::Working: return Color::hex("#38BDF8");
    case SimulationStatus::Waiting: return Color::hex("#FBBF24");
    case SimulationStatus::Completed: return Color::hex("#34D399");
    case SimulationStatus::Failed: return Color::hex("#FB7185");
    case SimulationStatus::Idle:
    case SimulationStatus::Cancelled: break;
  }
  return resting;
}

}  // namespace velmoran::island
