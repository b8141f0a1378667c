/*
 * Checks the top bar's presenter in parts and then as a whole. The active count, the quota label
 * and the chip colour are tested as functions of their own, and presentIslandTopBar is then asked
 * for the pill, the provider and the two chips. Inputs are plain values, and later checks in a
 * test reuse the same input with a field changed.
 */
#include "island/island_top_bar_presenter.h"

#include <gtest/gtest.h>

namespace velmoran::island {
namespace {

using ledger::AgentSession;
using ledger::AgentSessionState;

// The sessions share the id "s": the count goes by state and the hidden flag, so entries with the
// same id still count one by one.
AgentSession session(AgentSessionState state, bool hidden = false) {
  AgentSession made;
  made.provider = "codex";
  made.sessionID = "s";
  made.state = state;
  made.isHidden = hidden;
  return made;
}

TEST(IslandTopBarPresenterTest, CountsShownSessionsThatWorkOrWait) {
  EXPECT_EQ(islandActiveCount({session(AgentSessionState::Working), session(AgentSessionState::WaitingApproval),
                               session(AgentSessionState::Completed)}),
            2);
  EXPECT_EQ(islandActiveCount({session(AgentSessionState::Working, true), session(AgentSessionState::WaitingApproval),
                               session(AgentSessionState::Completed)}),
            1);
  EXPECT_EQ(islandActiveCount({session(AgentSessionState::Detected), session(AgentSessionState::Failed),
                               session(AgentSessionState::Cancelled), session(AgentSessionState::Closed)}),
            0);
  EXPECT_EQ(islandActiveCount({session(AgentSessionState::WaitingQuestion), session(AgentSessionState::WaitingPlan)}), 2);
}

TEST(IslandTopBarPresenterTest, ActivePillOnlyInLiveModeWithActiveSessions) {
  IslandTopBarInput input;
  // One of the three counts, as the second is hidden and the third completed; hence "1 活跃" once
  // live mode is on.
  input.liveRootSessions = {session(AgentSessionState::Working), session(AgentSessionState::Working, true),
                            session(AgentSessionState::Completed)};
  EXPECT_FALSE(presentIslandTopBar(input).activePill) << "demo mode shows no pill";
  input.isLiveMode = true;
  EXPECT_EQ(presentIslandTopBar(input).activePill, "1 活跃");
  input.liveRootSessions = {session(AgentSessionState::Completed)};
  EXPECT_FALSE(presentIslandTopBar(input).activePill);
}

TEST(IslandTopBarPresenterTest, QuotaLabelsShowRemainingOrUsed) {
  // The used view shows 100 minus the remaining share, so 72 left reads as 28 used; without a
  // reading both views show a dash.
  struct Case {
    std::optional<int> remaining;
    bool showRemaining;
    std::string want;
  } const kCases[] = {
      {72, true, "余 72%"}, {72, false, "用 28%"}, {0, false, "用 100%"},
      {100, false, "用 0%"}, {56, true, "余 56%"}, {std::nullopt, true, "—"}, {std::nullopt, false, "—"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quotaLabel(c.remaining, c.showRemaining), c.want);
  }
}

TEST(IslandTopBarPresenterTest, ChipColourFollowsTheRemainingShareAtItsBoundaries) {
  // Values sit on both sides of each step: red up to 15, amber from 16 to 35, light from 36. A
  // share below zero stays red, and no reading is slate.
  const std::pair<std::optional<int>, const char*> kCases[] = {
      {std::nullopt, "#64748B"}, {-3, "#FB7185"}, {0, "#FB7185"}, {15, "#FB7185"}, {16, "#FBBF24"},
      {35, "#FBBF24"},           {36, "#E2E8F0"}, {100, "#E2E8F0"},
  };
  for (const auto& [remaining, hex] : kCases) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(quotaChipColor(remaining), Color::hex(hex));
  }
}

TEST(IslandTopBarPresenterTest, ChipsCarryTheWindowsAndColourByRemainingInTheUsedView) {
  IslandTopBarInput input;
  input.showRemaining = false;
  input.quota = {"codex", 15, std::nullopt};
  const IslandTopBarModel model = presentIslandTopBar(input);
  EXPECT_EQ(model.quotaProvider, "codex");
  // The label says 85 % used, but the colour comes from the 15 % remaining, the highest value that
  // is still red.
  EXPECT_EQ(model.chips[0], (QuotaChip{"5h", "用 85%", Color::hex("#FB7185")}));
  EXPECT_EQ(model.chips[1], (QuotaChip{"7d", "—", Color::hex("#64748B")}));

  // Quota switched off: the provider icon stays, the chips give way.
  input.quotaEnabled = false;
  EXPECT_FALSE(presentIslandTopBar(input).quotaEnabled);
  EXPECT_EQ(presentIslandTopBar(input).quotaProvider, "codex");
}

}  // namespace
}  // namespace velmoran::island
