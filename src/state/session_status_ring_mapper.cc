/*
 * Turns a session state into the values its status ring is drawn with. One switch gives the full
 * look, motion included, and the public entry then overrides the animation alone when motion is
 * reduced. Nothing is kept between calls.
 */
#include "state/session_status_ring_mapper.h"

namespace velmoran::state {
namespace {

using Animation = SessionStatusRingAnimation;
using Badge = SessionStatusRingBadge;
using ledger::AgentSessionState;

constexpr const char* kWhite = "#FFFFFF";
constexpr const char* kBlue = "#0A84FF";
constexpr const char* kOrange = "#FF9F0A";
constexpr const char* kGreen = "#30D158";
constexpr const char* kRed = "#FF453A";

SessionStatusRingStyle styleWithMotion(AgentSessionState state) {
  switch (state) {
    // The one state with an arc, over a track dimmed to 0.12.
    case AgentSessionState::Working: return {kWhite, kBlue, 0.12, Animation::Rotate, std::nullopt};
    case AgentSessionState::WaitingQuestion:
    case AgentSessionState::WaitingApproval:
    case AgentSessionState::WaitingPlan: return {kOrange, std::nullopt, 1.0, Animation::Breathe, std::nullopt};
    case AgentSessionState::Completed: return {kGreen, std::nullopt, 1.0, Animation::Pop, Badge::Checkmark};
    case AgentSessionState::Failed: return {kRed, std::nullopt, 1.0, Animation::Shake, Badge::Failure};
    case AgentSessionState::Detected:
    case AgentSessionState::Cancelled:
    case AgentSessionState::Closed: break;
  }
  // Reached by the states that break and by a value outside the enumerators, so a style is always
  // returned.
  return {kWhite, std::nullopt, 0.18, Animation::None, std::nullopt};
}

}  // namespace

SessionStatusRingStyle SessionStatusRingMapper::style(AgentSessionState state, bool reduceMotion) {
  SessionStatusRingStyle style = styleWithMotion(state);
  if (reduceMotion) style.animation = Animation::None;
  return style;
}

}  // namespace velmoran::state
