/*
 * Compares the ring style of each session state with a fixed table, first with motion and then
 * with reduced motion, where only the animation may differ.
 */
#include "state/session_status_ring_mapper.h"

#include <gtest/gtest.h>

namespace velmoran::state {
namespace {

using A = SessionStatusRingAnimation;
using B = SessionStatusRingBadge;
using S = ledger::AgentSessionState;

TEST(SessionStatusRingMapperTest, EveryStateHasItsRing) {
  const struct {
    S state;
    SessionStatusRingStyle want;
  } kCases[] = {
      {S::Detected, {"#FFFFFF", std::nullopt, 0.18, A::None, std::nullopt}},
      {S::Working, {"#FFFFFF", "#0A84FF", 0.12, A::Rotate, std::nullopt}},
      {S::WaitingQuestion, {"#FF9F0A", std::nullopt, 1.0, A::Breathe, std::nullopt}},
      {S::WaitingApproval, {"#FF9F0A", std::nullopt, 1.0, A::Breathe, std::nullopt}},
      {S::WaitingPlan, {"#FF9F0A", std::nullopt, 1.0, A::Breathe, std::nullopt}},
      {S::Completed, {"#30D158", std::nullopt, 1.0, A::Pop, B::Checkmark}},
      {S::Failed, {"#FF453A", std::nullopt, 1.0, A::Shake, B::Failure}},
      {S::Cancelled, {"#FFFFFF", std::nullopt, 0.18, A::None, std::nullopt}},
      {S::Closed, {"#FFFFFF", std::nullopt, 0.18, A::None, std::nullopt}},
  };
  // Checked while compiling, so a state added to the ledger's list without a row here stops the
  // build.
  static_assert(std::size(kCases) == ledger::kAllAgentSessionStates.size());
  for (const auto& c : kCases) {
    SCOPED_TRACE(ledger::rawValue(c.state));
    const auto style = SessionStatusRingMapper::style(c.state, false);
    EXPECT_EQ(style, c.want);
    // Whether a style is animated must follow from its animation alone, so both colours and the
    // badge have no say in it.
    EXPECT_EQ(style.isAnimated(), c.want.animation != A::None);
    // Reduced motion stops the ring and keeps everything else, badges included.
    auto still = c.want;
    // For Completed, Pop becomes None while the colour and the Checkmark stay, so the state can
    // still be told without motion.
    still.animation = A::None;
    const auto reduced = SessionStatusRingMapper::style(c.state, true);
    EXPECT_EQ(reduced, still);
    EXPECT_FALSE(reduced.isAnimated());
  }
}

}  // namespace
}  // namespace velmoran::state
