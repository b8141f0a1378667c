/*
 * Turns states into colours through two overloads. The session one hands its four coloured groups
 * to the task one, so each of those hex values is written once; what has no colour of its own
 * breaks out of the switch to the return below it.
 */
#include "island/status_colors.h"

namespace velmoran::island {

using ledger::AgentSessionState;
using state::TaskStatus;

Color StatusColors::of(AgentSessionState state) {
  switch (state) {
    // The empty resting colour never shows: Working, Waiting, Completed and Failed each return
    // before it is used.
    case AgentSessionState::Working: return of(TaskStatus::Working, {});
    case AgentSessionState::WaitingQuestion:
    case AgentSessionState::WaitingApproval:
    case AgentSessionState::WaitingPlan: return of(TaskStatus::Waiting, {});
    case AgentSessionState::Completed: return of(TaskStatus::Completed, {});
    case AgentSessionState::Failed: return of(TaskStatus::Failed, {});
    case AgentSessionState::Detected:
    case AgentSessionState::Cancelled:
    case AgentSessionState::Closed: break;
  }
  return Color::hex("#64748B");
}

Color StatusColors::of(TaskStatus status, const Color& resting) {
  switch (status) {
    case TaskStatus::Working: return Color::hex("#38BDF8");
    case TaskStatus::Waiting: return Color::hex("#FBBF24");
    case TaskStatus::Completed: return Color::hex("#34D399");
    case TaskStatus::Failed: return Color::hex("#FB7185");
    case TaskStatus::Idle:
    case TaskStatus::Cancelled: break;
  }
  return resting;
}

}  // namespace velmoran::island
