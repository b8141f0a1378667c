/*
 * Checks the fixed vocabulary of island reminders: the raw value, symbol and tint of each kind,
 * and which session states ask for a reminder. It also pins down that reminders are compared by
 * identity and not by their text.
 */
#include "state/store_records.h"

#include <gtest/gtest.h>

namespace velmoran::state {
namespace {

using K = IslandReminderKind;
using S = ledger::AgentSessionState;

TEST(IslandReminderTest, KindsCarryTheirSymbolAndTint) {
  const struct {
    K kind;
    std::string_view raw, symbol, tint;
  } kCases[] = {
      {K::Question, "question", "questionmark.bubble.fill", "orange"},
      {K::Approval, "approval", "hand.raised.fill", "orange"},
      {K::Plan, "plan", "list.bullet.clipboard.fill", "orange"},
      {K::Completion, "completion", "checkmark.circle.fill", "green"},
      {K::Failure, "failure", "exclamationmark.triangle.fill", "red"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(IslandReminderKindInfo::rawValue(c.kind), c.raw);
    // The raw value has to survive the round trip, so a renamed kind fails in both directions.
    EXPECT_EQ(IslandReminderKindInfo::fromRawValue(c.raw), c.kind);
    EXPECT_EQ(IslandReminderKindInfo::symbol(c.kind), c.symbol);
    EXPECT_EQ(IslandReminderKindInfo::tint(c.kind), c.tint);
  }
  // Differs from "question" only by its capital letter, which is enough to give no kind.
  EXPECT_FALSE(IslandReminderKindInfo::fromRawValue("Question"));
}

TEST(IslandReminderTest, OnlyWaitingStatesRaiseAReminderKind) {
  for (const S state : ledger::kAllAgentSessionStates) {
    SCOPED_TRACE(ledger::rawValue(state));
    // Stays empty for every state not named below. Completed and Failed therefore give none here,
    // although the kinds Completion and Failure exist.
    std::optional<K> want;
    if (state == S::WaitingQuestion) want = K::Question;
    if (state == S::WaitingApproval) want = K::Approval;
    if (state == S::WaitingPlan) want = K::Plan;
    EXPECT_EQ(IslandReminderKindInfo::waitingState(state), want);
  }
}

TEST(IslandReminderTest, EveryReminderIsANewOne) {
  // Same kind, title and detail on purpose, so only the id can make the two differ. Showing the
  // same text twice counts as two reminders.
  const IslandReminder first{.kind = K::Completion, .title = "任务已完成", .detail = "整理"};
  const IslandReminder second{.kind = K::Completion, .title = "任务已完成", .detail = "整理"};
  EXPECT_NE(first.id, second.id);
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace velmoran::state
