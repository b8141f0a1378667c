/*
 * Works out what the header shows, apart from any widget. from() copies the needed values out of
 * the store, and presentIslandTopBar() derives the model from that copy alone, so the same input
 * gives the same header.
 */
#include "island/island_top_bar_presenter.h"

#include "state/app_state.h"

namespace velmoran::island {

using ledger::AgentSessionState;

IslandTopBarInput IslandTopBarInput::from(const state::AppState& store) {
  return {.isLiveMode = store.live().isLiveMode().get(),
          .liveRootSessions = store.live().rootSessions(),
          .quotaEnabled = store.quota().enabled().get(),
          .showRemaining = store.quota().chips()->showRemaining,
          .quota = store.quota().topDisplay()};
}

int islandActiveCount(const std::vector<ledger::AgentSession>& liveRootSessions) {
  int count = 0;
  for (const ledger::AgentSession& session : liveRootSessions) {
    if (session.isHidden) continue;
    // Working and the three waiting states count as active; a state added later falls to the
    // default and is not counted.
    switch (session.state) {
      case AgentSessionState::Working:
      case AgentSessionState::WaitingQuestion:
      case AgentSessionState::WaitingApproval:
      case AgentSessionState::WaitingPlan: ++count; break;
      default: break;
    }
  }
  return count;
}

// `remaining` is the percentage left: 30 reads "余 30%", or "用 70%" when usage is shown. A missing
// value gives a dash.
std::string quotaLabel(std::optional<int> remaining, bool showRemaining) {
  if (!remaining) return "—";
  if (showRemaining) return "余 " + std::to_string(*remaining) + "%";
  return "用 " + std::to_string(100 - *remaining) + "%";
}

// The colour follows what is left even where the label shows usage: 15 is red, 16 to 35 amber, 36
// and up light.
Color quotaChipColor(std::optional<int> remaining) {
  if (!remaining) return Color::hex("#64748B");
  if (*remaining < 16) return Color::hex("#FB7185");
  if (*remaining <= 35) return Color::hex("#FBBF24");
  return Color::hex("#E2E8F0");
}

IslandTopBarModel presentIslandTopBar(const IslandTopBarInput& input) {
  IslandTopBarModel model;
  model.activeCount = islandActiveCount(input.liveRootSessions);
  // The count is kept in the model in every mode, but the pill needs live mode and at least one
  // active session.
  if (input.isLiveMode && model.activeCount != 0) model.activePill = std::to_string(model.activeCount) + " 活跃";
  model.quotaProvider = input.quota.provider;
  model.quotaEnabled = input.quotaEnabled;
  model.chips = {QuotaChip{"5h", quotaLabel(input.quota.fiveHour, input.showRemaining),
                           quotaChipColor(input.quota.fiveHour)},
                 QuotaChip{"7d", quotaLabel(input.quota.sevenDay, input.showRemaining),
                           quotaChipColor(input.quota.sevenDay)}};
  return model;
}

}  // namespace velmoran::island
